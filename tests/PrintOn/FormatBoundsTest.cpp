// The format engine reads only the bytes it is given, on the host build and
// in the image: a string from its first byte to its NUL or to the last byte
// its precision takes, a format to its NUL (or its 1,000,001st byte when
// none comes before), and nothing before either. Every length from 0 to 24 at
// every alignment, 1- and 2-byte strings with and without a NUL, each at the
// very end of a pool block that holds nothing after it: the emulator faults
// on any byte outside the block, the address sanitizer does on the host
// build. The image must not read the block's bytes before the text either; on
// the host build the text also lies against an inaccessible page at its end
// and at its start.
#include <sys/mman.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "Engine/SplitAccesses.h"
#include "FormatCases.h"
#include "FormatOnBoard.h"

namespace {
constexpr size_t kBufferSize = 1024;
const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Prefixes of this format and of the letters are the formats placed:
// literals, line ends, a directive of each kind that takes a slot, and the
// cuts of each.
const std::string kFormatText = "ab\ncd%%e\r\nf%3c|%-3ag\r%d.";

// Pages that hold at least Size bytes between two inaccessible ones.
class GuardedPages {
public:
  explicit GuardedPages(size_t Size = kPage) : Open((Size + kPage - 1) / kPage * kPage) {
    void *Map = mmap(nullptr, Open + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Map == MAP_FAILED) throw std::runtime_error("cannot map guarded pages");
    Base = static_cast<char *>(Map);
    if (mprotect(Base + kPage, Open, PROT_READ | PROT_WRITE) != 0)
      throw std::runtime_error("cannot open the middle guarded pages");
  }
  ~GuardedPages() { munmap(Base, Open + 2 * kPage); }
  GuardedPages(const GuardedPages &) = delete;
  GuardedPages &operator=(const GuardedPages &) = delete;
  // Bytes placed against the inaccessible page after them, or before them.
  uint64_t AtEnd(const std::string &Bytes) { return Place(Base + kPage + Open - Bytes.size(), Bytes); }
  uint64_t AtStart(const std::string &Bytes) { return Place(Base + kPage, Bytes); }

private:
  static constexpr size_t kPage = 4096;
  uint64_t Place(char *At, const std::string &Bytes) {
    std::memcpy(At, Bytes.data(), Bytes.size());
    return reinterpret_cast<uint64_t>(At);
  }
  size_t Open;
  char *Base = nullptr;
};

// Watches the image's reads for ones that touch a fenced range of bytes.
class ReadFence {
public:
  explicit ReadFence(EmulatedPlatform &P) : Uc(P.Processor()) {
    if (uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&OnRead), this, 1, 0) != UC_ERR_OK)
      throw std::runtime_error("cannot hook the image's reads");
    // Code translated before the hook would not see it.
    uc_ctl_remove_cache(Uc, P.Image().MapStart, P.Image().MapStart + P.Image().Bytes.size());
  }
  ~ReadFence() { uc_hook_del(Uc, Hook); }
  ReadFence(const ReadFence &) = delete;
  ReadFence &operator=(const ReadFence &) = delete;
  // Fences Count bytes at each of Starts, in place of what was fenced before.
  void Fence(std::vector<uint64_t> Starts, uint64_t Count) {
    Fenced = std::move(Starts);
    Length = Count;
    Touched.reset();
  }
  // The offset in its range of the first fenced byte read.
  std::optional<uint64_t> Touched;

private:
  static void OnRead(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
    auto *F = static_cast<ReadFence *>(User);
    if (F->Reads.Repeats(Address, Size) || F->Touched) return;
    for (uint64_t Start : F->Fenced)
      if (Address < Start + F->Length && Address + uint64_t(Size) > Start)
        F->Touched = Address > Start ? Address - Start : 0;
  }
  uc_engine *Uc;
  uc_hook Hook = 0;
  std::vector<uint64_t> Fenced;
  uint64_t Length = 0;
  SplitAccesses Reads;
};

class FormatBounds : public testing::TestWithParam<Build> {
protected:
  FormatBounds() : Board(GetParam()) {
    Buffer = Board.Block(std::string(kBufferSize, '\xA5'));
    Slots = Board.Block(std::string(8 * (kSweepLength + 8), '\0'));
    if (GetParam() == Build::Images) Fence = std::make_unique<ReadFence>(dynamic_cast<EmulatedPlatform &>(Board.P()));
  }

  // Formats Format (its bytes, with their NUL) at Phase bytes into a pool
  // block of exactly Filler + Format bytes, with Slots; the text must be what
  // the frozen engine writes of Text (Format with a NUL) and Slots. Slots equal
  // to kStringSlot become the address of String, placed the same way.
  void Expect(const std::string &Format, const std::string &String, size_t Phase, std::vector<uint64_t> SlotValues,
              const std::string &What) {
    SCOPED_TRACE(What + ", alignment " + std::to_string(Phase));
    const std::string Want = FrozenText(Format, String, SlotValues);
    const std::string Filler(Phase, 'z');
    const uint64_t FormatBlock = Board.Block(Filler + Format), StringBlock = Board.Block(Filler + String);
    Check(FormatBlock + Phase, StringBlock + Phase, SlotValues, Want, {FormatBlock, StringBlock}, Phase);
    if (GetParam() == Build::Host) {
      GuardedPages FormatPages, StringPages;
      Check(FormatPages.AtEnd(Format), StringPages.AtEnd(String), SlotValues, Want, {}, 0);
      Check(FormatPages.AtStart(Format), StringPages.AtStart(String), SlotValues, Want, {}, 0);
    }
  }

  static constexpr uint64_t kStringSlot = 0x5717;

  FormatOnBoard Board;
  std::unique_ptr<ReadFence> Fence; // on the images
  uint64_t Buffer = 0, Slots = 0;

private:
  static std::string FrozenText(std::string Format, std::string String, std::vector<uint64_t> SlotValues) {
    Format.resize(std::strlen(Format.c_str()));
    String += '\0';
    for (uint64_t &S : SlotValues)
      if (S == kStringSlot) S = Slot(String.c_str());
    std::string Out(kBufferSize, '\0');
    Out.resize(FormatSlotsWith(FormatOracle::FormatVa, Out.data(), Out.size(), Format.c_str(), SlotValues));
    return Out;
  }

  void Check(uint64_t Format, uint64_t String, std::vector<uint64_t> SlotValues, const std::string &Want,
             std::vector<uint64_t> Fenced, size_t Phase) {
    for (uint64_t &S : SlotValues)
      if (S == kStringSlot) S = String;
    Board.WriteSlots(Slots, SlotValues);
    if (Fence) Fence->Fence(std::move(Fenced), Phase);
    UINTN Length = 0;
    ASSERT_NO_THROW(Length = Board.Call(Buffer, kBufferSize, Format, Slots));
    EXPECT_EQ(Printable(Board.Read(Buffer, Length)), Printable(Want));
    if (Fence) {
      EXPECT_EQ(Fence->Touched, std::nullopt) << "read a byte before the text, at its offset " << Phase;
    }
  }
};

TEST_P(FormatBounds, StringsAreReadToTheirNulOrTheLastByteTheirPrecisionTakes) {
  for (size_t Length = 0; Length <= kSweepLength; Length++) {
    const std::string Text = kLetters.substr(0, Length);
    for (size_t Phase = 0; Phase < kSweepAlignments; Phase++) {
      // With its NUL: every precision, none, and widths.
      const std::string Terminated = StringSweepFormat(kSweepLength + 1, true);
      Expect(Terminated + '\0', Text + '\0', Phase, std::vector<uint64_t>(kSweepLength + 7, kStringSlot),
             "string of " + std::to_string(Length) + " with its NUL");
      // Without: only the precisions that end within it.
      const std::string Cut = StringSweepFormat(Length + 1, false);
      Expect(Cut + '\0', Text, Phase, std::vector<uint64_t>(Length + 1, kStringSlot),
             "string of " + std::to_string(Length) + " without a NUL");
    }
  }
}

TEST_P(FormatBounds, TwoByteStringsAreReadToTheirNulOrTheLastCharacterTheirPrecisionTakes) {
  const auto TwoByte = [](std::string Format) {
    for (char &C : Format)
      if (C == 'a') C = 's';
    return Format;
  };
  for (size_t Length = 0; Length <= kSweepLength; Length++) {
    std::string Text;
    for (char C : kLetters.substr(0, Length))
      Text += std::string{C, '\0'};
    for (size_t Phase = 0; Phase < kSweepAlignments; Phase += 2) {
      Expect(TwoByte(StringSweepFormat(kSweepLength + 1, true)) + '\0', Text + std::string(2, '\0'), Phase,
             std::vector<uint64_t>(kSweepLength + 7, kStringSlot),
             "2-byte string of " + std::to_string(Length) + " with its NUL");
      Expect(TwoByte(StringSweepFormat(Length + 1, false)) + '\0', Text, Phase,
             std::vector<uint64_t>(Length + 1, kStringSlot),
             "2-byte string of " + std::to_string(Length) + " without a NUL");
    }
  }
}

TEST_P(FormatBounds, FormatsAreReadToTheirNul) {
  // Directives and line ends, and plain text that runs up to the NUL.
  for (const std::string &Text : {kFormatText, kLetters}) {
    for (size_t Length = 0; Length <= kSweepLength; Length++) {
      const std::string Format = Text.substr(0, Length) + '\0';
      for (size_t Phase = 0; Phase < kSweepAlignments; Phase++)
        Expect(Format, std::string("xy", 3), Phase, {0x41, kStringSlot, 42},
               "format '" + Format.substr(0, Length) + "'");
    }
  }
}

// A format longer than the engine takes is refused once its first
// FORMAT_MAX_LENGTH + 1 bytes hold no NUL, whether it is plain text throughout
// or a control character or a directive ends its first run of text: nothing
// after those bytes is read, and the buffer is left as it was.
TEST_P(FormatBounds, AFormatWithNoNulWithinTheLimitIsRefusedUnreadBeyondIt) {
  const std::string Plain(FORMAT_MAX_LENGTH + 1, 'f');
  // Plain, or cut by a control byte or a directive in the first eight bytes
  // or later.
  const std::string Formats[] = {Plain, "f\x01" + Plain.substr(2), "ff%d" + Plain.substr(4),
                                 Plain.substr(0, 19) + "%d" + Plain.substr(21)};
  for (const std::string &TooLong : Formats) {
    SCOPED_TRACE(Printable(TooLong.substr(0, 24)));
    std::optional<GuardedPages> Pages;
    uint64_t Format = 0;
    if (GetParam() == Build::Host) {
      Pages.emplace(TooLong.size());
      Format = Pages->AtEnd(TooLong);
      EXPECT_EQ(AsciiLengthBounded(reinterpret_cast<const CHAR8 *>(Format)), FORMAT_MAX_LENGTH + 1);
    } else {
      Format = Board.Block(TooLong);
    }
    UINTN Length = 1;
    ASSERT_NO_THROW(Length = Board.Call(Buffer, kBufferSize, Format, Slots));
    EXPECT_EQ(Length, 0u);
    EXPECT_EQ(Board.Read(Buffer, kBufferSize), std::string(kBufferSize, '\xA5'));
  }
}

INSTANTIATE_TEST_SUITE_P(, FormatBounds, testing::Values(Build::Host, Build::Images), BuildName);
} // namespace
