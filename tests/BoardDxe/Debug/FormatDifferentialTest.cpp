// The format engine against its frozen earlier copy (FormatOracle.cpp) on
// random formats, arguments, format alignments and buffer sizes: both must
// return the same length and leave every byte of the buffer the same.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FormatOracle.h"
#include "FormatSlots.h"

namespace {
const CHAR16 kWide[] = {0x4161, 0x0062, 0x2163, 0x000A, 0x0064, 0};
const EFI_GUID kGuid = {0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}};
const EFI_TIME kTime = {2024, 3, 5, 7, 9, 59, 0, 0, 0, 0, 0};
const EFI_TIME kOddTime = {65535, 255, 0, 99, 100, 0, 0, 0, 0, 0, 0};
const char *const kStrings[] = {"", "a", "abc", "PcdLan1BridgeLocation", "line\nend\r", "%d%s", "\xE9t\xE9"};

// A random format with the argument slots it takes.
struct RandomFormat {
  std::string Text;
  std::vector<uint64_t> Slots;
};

class FormatGenerator {
public:
  explicit FormatGenerator(uint64_t Seed) : Random(Seed) {}

  RandomFormat Next() {
    RandomFormat F;
    const int Items = Pick(12);
    for (int Item = 0; Item < Items && F.Slots.size() + 3 <= kMaxFormatSlots; Item++) {
      if (Pick(3) == 0) {
        Literal(F.Text);
      } else {
        Directive(F);
      }
    }
    // A format ending inside a directive prints only its width.
    if (Pick(10) == 0) F.Text += Pick(2) ? "%" : "%-7";
    return F;
  }

private:
  uint64_t Pick(uint64_t Bound) { return Random() % Bound; }

  void Literal(std::string &Text) {
    static const char kChars[] = "abcdefghij XYZ.:=-,\t\n\r\n\r\x7F\xC3\xA9";
    const size_t Length = Pick(4) == 0 ? Pick(300) : Pick(12);
    for (size_t Index = 0; Index < Length; Index++)
      Text += kChars[Pick(sizeof kChars - 1)];
  }

  uint64_t Number() {
    switch (Pick(8)) {
    case 0: return 0;
    case 1: return Pick(10);
    case 2: return uint64_t(-int64_t(Pick(1000)));
    case 3: return Random() >> Pick(64);
    case 4: return uint64_t(1) << 63;
    case 5: return ~uint64_t(0);
    case 6: return 0xFFFFFFFFull + Pick(3) - 1;
    default: return Random();
    }
  }

  uint64_t WidthValue() {
    switch (Pick(6)) {
    case 0: return ~uint64_t(0) - Pick(3);
    case 1: return Pick(600);
    default: return Pick(30);
    }
  }

  void Directive(RandomFormat &F) {
    static const char kFlags[] = "-+ ,lL0";
    static const char kConversions[] = "dduuxxXXppaasScgtr%\n\rqi";
    std::string &Text = F.Text;
    Text += '%';
    for (int Flags = int(Pick(4)); Flags > 0; Flags--)
      Text += kFlags[Pick(sizeof kFlags - 1)];
    if (Pick(3) == 0) {
      if (Pick(4) == 0) {
        Text += '*';
        F.Slots.push_back(WidthValue());
      } else {
        Text += std::to_string(Pick(4) == 0 ? Pick(600) : Pick(25));
      }
    }
    if (Pick(3) == 0) {
      Text += '.';
      if (Pick(4) == 0) {
        Text += '*';
        F.Slots.push_back(WidthValue());
      } else if (Pick(4) != 0) {
        Text += std::to_string(Pick(25));
      }
    }
    const char Conversion = kConversions[Pick(sizeof kConversions - 1)];
    Text += Conversion;
    switch (Conversion) {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p': F.Slots.push_back(Number()); break;
    case 'c': F.Slots.push_back(Pick(2) ? 0x20 + Pick(95) + (Pick(2) << 12) : Pick(256)); break;
    case 'a': F.Slots.push_back(Pick(8) == 0 ? 0 : Slot(kStrings[Pick(std::size(kStrings))])); break;
    case 's':
    case 'S': F.Slots.push_back(Pick(6) == 0 ? 0 : Slot(kWide + Pick(std::size(kWide)))); break;
    case 'g': F.Slots.push_back(Pick(5) == 0 ? 0 : Slot(&kGuid)); break;
    case 't': F.Slots.push_back(Pick(5) == 0 ? 0 : Slot(Pick(2) ? &kTime : &kOddTime)); break;
    case 'r': {
      const uint64_t Code = Pick(4) == 0 ? Random() : Pick(40);
      F.Slots.push_back(Pick(2) ? Code : Code | uint64_t(1) << 63);
      break;
    }
    default: break;
    }
  }

  std::mt19937_64 Random;
};

UINTN OracleSlots(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, std::span<const uint64_t> Slots) {
  uint64_t S[kMaxFormatSlots] = {};
  std::copy(Slots.begin(), Slots.end(), S);
  return FormatOracle::FormatInto(Buffer, BufferSize, Format, S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], S[8],
                                  S[9], S[10], S[11], S[12], S[13], S[14], S[15]);
}

std::string Printable(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    if (C >= 0x20 && C < 0x7F) {
      Out += char(C);
    } else {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    }
  }
  return Out;
}

TEST(FormatDifferential, RandomFormatsMatchTheFrozenEngineAtEveryBufferSize) {
  FormatGenerator Generator(0x5EED14);
  for (int Round = 0; Round < 20000; Round++) {
    const RandomFormat F = Generator.Next();
    // The format at every alignment, so that word-wise scans meet every phase.
    std::vector<char> Storage(F.Text.size() + 16);
    char *Format = Storage.data() + Round % 8;
    std::memcpy(Format, F.Text.c_str(), F.Text.size() + 1);
    const size_t Sizes[] = {1, 2, size_t(1 + Round % 40), size_t(1 + (Round * 7) % 300), 512, 2048};
    for (size_t Size : Sizes) {
      std::vector<char> Engine(Size + 8, '\xA5'), Oracle(Size + 8, '\xA5');
      const UINTN EngineLength = FormatSlots(Engine.data(), Size, Format, F.Slots);
      const UINTN OracleLength = OracleSlots(Oracle.data(), Size, Format, F.Slots);
      ASSERT_EQ(EngineLength, OracleLength) << "round " << Round << ", size " << Size << ": " << Printable(F.Text);
      ASSERT_EQ(std::string(Engine.begin(), Engine.end()), std::string(Oracle.begin(), Oracle.end()))
          << "round " << Round << ", size " << Size << ": " << Printable(F.Text);
    }
  }
}

TEST(FormatDifferential, RefusalsAndLengthLimitsMatchTheFrozenEngine) {
  std::string Long(FORMAT_MAX_LENGTH + 1, 'x');
  for (size_t Length : {size_t(FORMAT_MAX_LENGTH - 1), size_t(FORMAT_MAX_LENGTH), size_t(FORMAT_MAX_LENGTH + 1)}) {
    for (size_t Offset = 0; Offset < 8; Offset++) {
      std::string Text(Offset, 'y');
      Text += Long.substr(0, Length - Offset);
      EXPECT_EQ(AsciiLengthBounded(Text.c_str()), FormatOracle::AsciiLengthBounded(Text.c_str())) << Length;
      char Engine[64], Oracle[64];
      std::memset(Engine, 0xA5, sizeof Engine);
      std::memset(Oracle, 0xA5, sizeof Oracle);
      EXPECT_EQ(FormatInto(Engine, sizeof Engine, Text.c_str()), FormatOracle::FormatInto(Oracle, 64, Text.c_str()));
      EXPECT_EQ(std::memcmp(Engine, Oracle, sizeof Engine), 0) << Length;
    }
  }
}
} // namespace
