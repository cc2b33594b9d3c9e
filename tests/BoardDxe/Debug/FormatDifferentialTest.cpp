// Builds of the format engine against its frozen earlier copy
// (FormatOracle.cpp): the host build, and the engine compiled as the image
// compiles it (clang, the image's flags, freestanding; linked in under other
// names). Random formats at every format alignment and many buffer sizes,
// and strings of every length, alignment and precision: each build must
// return the same length and leave every byte of the buffer the same.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "FormatCases.h"

// The engine as the image builds it.
UINTN EFIAPI ShippedFormatVa(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments);
UINTN ShippedAsciiLengthBounded(CONST CHAR8 *String);

namespace {
struct EngineBuild {
  const char *Name;
  FORMAT_VA Format;
  UINTN (*Length)(CONST CHAR8 *String);
};

class FormatDifferential : public testing::TestWithParam<EngineBuild> {};

TEST_P(FormatDifferential, RandomFormatsMatchTheFrozenEngineAtEveryBufferSize) {
  FormatArena Arena;
  const std::vector<FormatCase> Cases = RandomFormatCases(0x5EED14, 20000, Arena);
  InProcessBuild Engine(GetParam().Format);
  ExpectSameAsFrozenEngine(Engine, Cases, Arena);
}

TEST_P(FormatDifferential, StringsOfEveryLengthAlignmentAndPrecisionMatchTheFrozenEngine) {
  FormatArena Arena;
  const std::vector<FormatCase> Cases = StringSweepCases(Arena);
  InProcessBuild Engine(GetParam().Format);
  ExpectSameAsFrozenEngine(Engine, Cases, Arena);
}

TEST_P(FormatDifferential, RefusalsAndLengthLimitsMatchTheFrozenEngine) {
  std::string Long(FORMAT_MAX_LENGTH + 1, 'x');
  for (size_t Length : {size_t(FORMAT_MAX_LENGTH - 1), size_t(FORMAT_MAX_LENGTH), size_t(FORMAT_MAX_LENGTH + 1)}) {
    for (size_t Offset = 0; Offset < 8; Offset++) {
      std::string Text(Offset, 'y');
      Text += Long.substr(0, Length - Offset);
      EXPECT_EQ(GetParam().Length(Text.c_str()), FormatOracle::AsciiLengthBounded(Text.c_str())) << Length;
      char Engine[64], Oracle[64];
      std::memset(Engine, 0xA5, sizeof Engine);
      std::memset(Oracle, 0xA5, sizeof Oracle);
      EXPECT_EQ(FormatSlotsWith(GetParam().Format, Engine, sizeof Engine, Text.c_str(), {}),
                FormatSlotsWith(FormatOracle::FormatVa, Oracle, sizeof Oracle, Text.c_str(), {}));
      EXPECT_EQ(std::memcmp(Engine, Oracle, sizeof Engine), 0) << Length;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, FormatDifferential,
                         testing::Values(EngineBuild{"Host", FormatVa, AsciiLengthBounded},
                                         EngineBuild{"Shipped", ShippedFormatVa, ShippedAsciiLengthBounded}),
                         [](const auto &Info) { return std::string(Info.param.Name); });
} // namespace
