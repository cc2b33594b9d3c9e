// The format engine inside BoardDxeDebugPrint.efi, called under the emulator
// through the image's own FormatVa with its argument slots in guest memory,
// against the frozen engine: random formats at every format alignment and
// many buffer sizes, strings of every length, alignment and precision, and
// the refusals.
#include <gtest/gtest.h>

#include "FormatCases.h"
#include "FormatOnBoard.h"

namespace {
// The image's engine with the format, slots and buffer in a scratch region of
// the guest, the format at the alignment asked for.
class ImageEngine final : public FormatBuild {
public:
  ImageEngine() : Board(Build::Images) { Scratch = Board.P().AllocateRegion("format scratch", kScratchSize); }
  uint64_t PlaceArena(const std::vector<uint8_t> &Bytes) override {
    const uint64_t At = Board.P().AllocateRegion("format arena", Bytes.size());
    Board.Mem().Write(At, Bytes.data(), Bytes.size());
    return At;
  }
  FormatRun Run(const std::string &Format, size_t Phase, std::span<const uint64_t> Slots, size_t BufferSize) override {
    if (Format.size() + 1 + Phase > kSlotsAt || Slots.size_bytes() > kBufferAt - kSlotsAt ||
        BufferSize + kBufferGuard > kScratchSize - kBufferAt)
      throw std::invalid_argument("a format case larger than the guest's scratch");
    Board.Mem().Write(Scratch + Phase, Format.c_str(), Format.size() + 1);
    Board.WriteSlots(Scratch + kSlotsAt, Slots);
    const std::string Fill(BufferSize + kBufferGuard, '\xA5');
    Board.Mem().Write(Scratch + kBufferAt, Fill.data(), Fill.size());
    const UINTN Length = Board.Call(Scratch + kBufferAt, BufferSize, Scratch + Phase, Scratch + kSlotsAt);
    return {Length, Board.Read(Scratch + kBufferAt, BufferSize + kBufferGuard)};
  }
  FormatOnBoard Board;

private:
  static constexpr size_t kSlotsAt = 0x2000, kBufferAt = 0x3000, kScratchSize = 0x4000;
  uint64_t Scratch = 0;
};

TEST(ImageFormatEngine, RandomFormatsMatchTheFrozenEngineAtEveryBufferSize) {
  FormatArena Arena;
  const std::vector<FormatCase> Cases = RandomFormatCases(0x1A6E, 2000, Arena);
  ImageEngine Image;
  ExpectSameAsFrozenEngine(Image, Cases, Arena);
}

TEST(ImageFormatEngine, StringsOfEveryLengthAlignmentAndPrecisionMatchTheFrozenEngine) {
  FormatArena Arena;
  const std::vector<FormatCase> Cases = StringSweepCases(Arena);
  ImageEngine Image;
  ExpectSameAsFrozenEngine(Image, Cases, Arena);
}

TEST(ImageFormatEngine, RefusesWhatTheFrozenEngineRefuses) {
  ImageEngine Image;
  FormatOnBoard &B = Image.Board;
  const uint64_t Buffer = B.Block(std::string(16, '\xA5'));
  const uint64_t Short = B.Block(std::string("abc", 4));
  // The longest format the engine takes and one character more, the buffer
  // large enough for either.
  const std::string Longest(FORMAT_MAX_LENGTH, 'f');
  const uint64_t Long = B.P().AllocateRegion("long format", FORMAT_MAX_LENGTH + 2);
  B.Mem().Write(Long, Longest.c_str(), Longest.size() + 1);
  const uint64_t Output = B.P().AllocateRegion("long output", FORMAT_MAX_LENGTH);
  EXPECT_EQ(B.Call(Output, FORMAT_MAX_LENGTH, Long, 0), FORMAT_MAX_LENGTH - 1);
  EXPECT_EQ(B.Read(Output + FORMAT_MAX_LENGTH - 2, 2), std::string("f\0", 2));
  B.Mem().Write(Long + FORMAT_MAX_LENGTH, "g", 2);
  struct Refusal {
    const char *What;
    uint64_t Buffer, Size, Format;
  } Refusals[] = {
      {"buffer size 1,000,001", Buffer, FORMAT_MAX_LENGTH + 1, Short},
      {"format of 1,000,001 characters", Buffer, 16, Long},
      {"NULL buffer", 0, 16, Short},
      {"NULL buffer of size 1", 0, 1, Short},
      {"NULL format", Buffer, 16, 0},
      {"buffer size 0", Buffer, 0, Short},
  };
  for (const auto &R : Refusals) {
    EXPECT_EQ(B.Call(R.Buffer, R.Size, R.Format, 0), 0u) << R.What;
    EXPECT_EQ(B.Read(Buffer, 16), std::string(16, '\xA5')) << R.What;
  }
}
} // namespace
