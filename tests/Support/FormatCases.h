// Cases for the format engine that every build of it can run, wherever its
// memory lies. A case is a format and its argument slots; a slot that points
// at a string, a GUID or a time holds an offset into an arena of such
// objects, which each build places in its own memory. Cases come from a
// random generator and from a sweep of string arguments over every length,
// alignment and precision. Every build is judged against the frozen engine
// (FormatOracle.cpp) byte for byte.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FormatSlots.h"
#include "tests/BoardDxe/Debug/FormatOracle.h"

// Argument objects laid out for copying into any memory: every object starts
// at an offset of a chosen remainder modulo 16, so that an arena placed at a
// 16-byte aligned address gives its objects that alignment.
class FormatArena {
public:
  static constexpr size_t kAlignment = 16;
  uint64_t Add(const void *Data, size_t Size, size_t Phase = 0) {
    while (Bytes.size() % kAlignment != Phase % kAlignment)
      Bytes.push_back(0xEE);
    const uint64_t Offset = Bytes.size();
    const auto *From = static_cast<const uint8_t *>(Data);
    Bytes.insert(Bytes.end(), From, From + Size);
    return Offset;
  }
  std::vector<uint8_t> Bytes;
};

struct FormatArgument {
  uint64_t Value;
  bool InArena = false; // Value is an offset into the arena
};

struct FormatCase {
  std::string Text;
  std::vector<FormatArgument> Args;
};

inline std::vector<uint64_t> SlotsAt(const FormatCase &Case, uint64_t ArenaBase) {
  std::vector<uint64_t> Slots;
  for (const FormatArgument &A : Case.Args)
    Slots.push_back(A.InArena ? ArenaBase + A.Value : A.Value);
  return Slots;
}

inline std::string Printable(const std::string &Text) {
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

// Random formats over every directive, flag, width and precision, with
// literal runs of every length, line ends and bytes above 0x7F.
class FormatGenerator {
public:
  static constexpr size_t kMaxSlots = 16;

  FormatGenerator(uint64_t Seed, FormatArena &Arena) : Random(Seed) {
    const char *const Strings[] = {"",
                                   "a",
                                   "abc",
                                   "PcdLan1BridgeLocation",
                                   "line\nend\r",
                                   "%d%s",
                                   "\xE9t\xE9",
                                   "the boot script table was sent to System Management Mode and closed; later writes "
                                   "go to a new table"};
    for (const char *S : Strings)
      StringOffsets.push_back(Arena.Add(S, std::strlen(S) + 1, StringOffsets.size()));
    const CHAR16 Wide[] = {0x4161, 0x0062, 0x2163, 0x000A, 0x0064, 0};
    WideOffset = Arena.Add(Wide, sizeof Wide, 2);
    const EFI_GUID Guid = {0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}};
    GuidOffset = Arena.Add(&Guid, sizeof Guid, 4);
    const EFI_TIME Times[] = {{2024, 3, 5, 7, 9, 59, 0, 0, 0, 0, 0}, {65535, 255, 0, 99, 100, 0, 0, 0, 0, 0, 0}};
    for (const EFI_TIME &T : Times)
      TimeOffsets.push_back(Arena.Add(&T, sizeof T, alignof(EFI_TIME)));
  }

  FormatCase Next() {
    FormatCase F;
    const int Items = int(Pick(12));
    for (int Item = 0; Item < Items && F.Args.size() + 3 <= kMaxSlots; Item++) {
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
    constexpr size_t kPlainChars = 19; // those before the tab
    // Now and then a long run of plain text, as most messages have.
    const bool Plain = Pick(5) == 0;
    const size_t Length = Pick(4) == 0 ? Pick(300) : Pick(12);
    for (size_t Index = 0; Index < Length; Index++)
      Text += kChars[Pick(Plain ? kPlainChars : sizeof kChars - 1)];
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

  // NULL one time in Rarity, else the object at Offset.
  FormatArgument Pointer(uint64_t Rarity, uint64_t Offset) {
    if (Pick(Rarity) == 0) return {0};
    return {Offset, true};
  }

  void Directive(FormatCase &F) {
    static const char kFlags[] = "-+ ,lL0";
    static const char kConversions[] = "dduuxxXXppaasScgtr%\n\rqi";
    std::string &Text = F.Text;
    Text += '%';
    for (int Flags = int(Pick(4)); Flags > 0; Flags--)
      Text += kFlags[Pick(sizeof kFlags - 1)];
    if (Pick(3) == 0) {
      if (Pick(4) == 0) {
        Text += '*';
        F.Args.push_back({WidthValue()});
      } else {
        Text += std::to_string(Pick(4) == 0 ? Pick(600) : Pick(25));
      }
    }
    if (Pick(3) == 0) {
      Text += '.';
      if (Pick(4) == 0) {
        Text += '*';
        F.Args.push_back({WidthValue()});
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
    case 'p': F.Args.push_back({Number()}); break;
    case 'c': F.Args.push_back({Pick(2) ? 0x20 + Pick(95) + (Pick(2) << 12) : Pick(256)}); break;
    case 'a': F.Args.push_back(Pointer(8, StringOffsets[Pick(StringOffsets.size())])); break;
    case 's':
    case 'S': F.Args.push_back(Pointer(6, WideOffset + 2 * Pick(6))); break;
    case 'g': F.Args.push_back(Pointer(5, GuidOffset)); break;
    case 't': F.Args.push_back(Pointer(5, TimeOffsets[Pick(2)])); break;
    case 'r': {
      const uint64_t Code = Pick(4) == 0 ? Random() : Pick(40);
      F.Args.push_back({Pick(2) ? Code : Code | uint64_t(1) << 63});
      break;
    }
    default: break;
    }
  }

  std::mt19937_64 Random;
  std::vector<uint64_t> StringOffsets, TimeOffsets;
  uint64_t WideOffset = 0, GuidOffset = 0;
};

// Count random cases, their objects added to Arena.
inline std::vector<FormatCase> RandomFormatCases(uint64_t Seed, size_t Count, FormatArena &Arena) {
  FormatGenerator Generator(Seed, Arena);
  std::vector<FormatCase> Cases;
  for (size_t Index = 0; Index < Count; Index++)
    Cases.push_back(Generator.Next());
  return Cases;
}

// Longest string and precision of the sweeps, and the alignments they take.
constexpr size_t kSweepLength = 24;
constexpr size_t kSweepAlignments = 16;

// The directives that take one string of Length characters at every
// precision from 0 to Precisions - 1, then with widths, alignment and none.
inline std::string StringSweepFormat(size_t Precisions, bool Plain) {
  std::string Text;
  for (size_t Precision = 0; Precision < Precisions; Precision++)
    Text += "%." + std::to_string(Precision) + "a|";
  if (Plain) Text += "%a|%30a|%-30a|%.30a|%1.2a|%a";
  return Text;
}

// 1-byte and 2-byte strings of every length from 0 to kSweepLength at every
// alignment, each through every precision.
inline std::vector<FormatCase> StringSweepCases(FormatArena &Arena) {
  std::vector<FormatCase> Cases;
  const std::string Letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const size_t Directives = kSweepLength + 1 + 6;
  for (size_t Length = 0; Length <= kSweepLength; Length++) {
    for (size_t Phase = 0; Phase < kSweepAlignments; Phase++) {
      const std::string Text = Letters.substr(0, Length);
      const uint64_t Narrow = Arena.Add(Text.c_str(), Length + 1, Phase);
      Cases.push_back(
          {StringSweepFormat(kSweepLength + 1, true), std::vector<FormatArgument>(Directives, {Narrow, true})});
      std::vector<CHAR16> Wide(Text.begin(), Text.end());
      Wide.push_back(0);
      const uint64_t WideAt = Arena.Add(Wide.data(), Wide.size() * sizeof(CHAR16), Phase & ~size_t(1));
      std::string WideFormat = StringSweepFormat(kSweepLength + 1, true);
      for (char &C : WideFormat)
        if (C == 'a') C = 's';
      Cases.push_back({WideFormat, std::vector<FormatArgument>(Directives, {WideAt, true})});
    }
  }
  return Cases;
}

// What one build wrote for a case: its result and the bytes of the buffer
// with the 8 after it.
struct FormatRun {
  UINTN Length;
  std::string Bytes;
  bool operator==(const FormatRun &) const = default;
};
constexpr size_t kBufferGuard = 8;

// A build of the engine with a case placed in its memory.
class FormatBuild {
public:
  virtual ~FormatBuild() = default;
  // The arena's bytes copied into the build's memory; its address.
  virtual uint64_t PlaceArena(const std::vector<uint8_t> &Bytes) = 0;
  // Runs Format (at an address of Phase modulo 16) with Slots into a buffer of
  // BufferSize bytes that is followed by kBufferGuard bytes of 0xA5.
  virtual FormatRun Run(const std::string &Format, size_t Phase, std::span<const uint64_t> Slots,
                        size_t BufferSize) = 0;
};

// A build whose code runs in this process: the host build, the engine
// compiled as the image compiles it, and the frozen engine.
class InProcessBuild final : public FormatBuild {
public:
  explicit InProcessBuild(FORMAT_VA Engine) : Engine(Engine) {}
  uint64_t PlaceArena(const std::vector<uint8_t> &Bytes) override {
    Arena.assign(Bytes.size() + FormatArena::kAlignment, 0);
    uint8_t *Base = Arena.data() + (-reinterpret_cast<uintptr_t>(Arena.data()) & (FormatArena::kAlignment - 1));
    std::memcpy(Base, Bytes.data(), Bytes.size());
    return reinterpret_cast<uint64_t>(Base);
  }
  FormatRun Run(const std::string &Format, size_t Phase, std::span<const uint64_t> Slots, size_t BufferSize) override {
    std::vector<char> Storage(Format.size() + 1 + 2 * FormatArena::kAlignment);
    char *At = Storage.data() + (-reinterpret_cast<uintptr_t>(Storage.data()) & (FormatArena::kAlignment - 1)) + Phase;
    std::memcpy(At, Format.c_str(), Format.size() + 1);
    std::string Buffer(BufferSize + kBufferGuard, '\xA5');
    const UINTN Length = FormatSlotsWith(Engine, Buffer.data(), BufferSize, At, Slots);
    return {Length, Buffer};
  }

private:
  FORMAT_VA Engine;
  std::vector<uint8_t> Arena;
};

// The buffer sizes case N runs at: the smallest, every size up to 40 and
// up to 300 over the cases, and sizes no text of the cases fills.
inline std::vector<size_t> BufferSizesOf(size_t Index) {
  return {1, 2, 1 + Index % 40, 1 + (Index * 7) % 300, 512, 2048};
}

// Runs every case at its buffer sizes on Build and on the frozen engine; both
// must write the same bytes and return the same length. The format of case N
// lies at alignment N modulo 16.
inline void ExpectSameAsFrozenEngine(FormatBuild &Build, const std::vector<FormatCase> &Cases,
                                     const FormatArena &Arena) {
  InProcessBuild Oracle(FormatOracle::FormatVa);
  const uint64_t BuildArena = Build.PlaceArena(Arena.Bytes), OracleArena = Oracle.PlaceArena(Arena.Bytes);
  for (size_t Index = 0; Index < Cases.size(); Index++) {
    const FormatCase &Case = Cases[Index];
    const size_t Phase = Index % FormatArena::kAlignment;
    for (size_t Size : BufferSizesOf(Index)) {
      const FormatRun Got = Build.Run(Case.Text, Phase, SlotsAt(Case, BuildArena), Size);
      const FormatRun Want = Oracle.Run(Case.Text, Phase, SlotsAt(Case, OracleArena), Size);
      ASSERT_EQ(Got.Length, Want.Length) << "case " << Index << ", size " << Size << ": " << Printable(Case.Text);
      if (Got.Bytes != Want.Bytes) {
        ASSERT_EQ(Printable(Got.Bytes), Printable(Want.Bytes))
            << "case " << Index << ", size " << Size << ": " << Printable(Case.Text);
      }
    }
  }
}
