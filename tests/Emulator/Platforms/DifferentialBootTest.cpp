// The default board's boot on both builds: the host build and the real
// images must leave the same trace.
#include <gtest/gtest.h>

#include "ModuleBoard.h"

namespace {
TEST(Differential, DefaultBoardBootsTheSameOnBothBuilds) {
  ExpectSameTraceOnBothBuilds("", [](ModuleBoard &B) {
    // These checks run inside each build's boot, so two boots that fail alike cannot pass on equal
    // traces.
    Report Out = B.BootAll();
    EXPECT_EQ(Out.Find("BoardDxe", "entry point"), "EFI_SUCCESS");
    EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "GetLanMacAddresses"), "EFI_SUCCESS");
  });
}

TEST(SameTrace, ShowsTheFirstDifferenceWithItsNeighbours) {
  // Entries count from 0: the lists part at index 3, d against x, and the shared entry 2 must
  // appear unmarked as context.
  std::vector<std::string> Host = {"a", "b", "c", "d", "e"}, Images = {"a", "b", "c", "x", "e"};
  ::testing::AssertionResult Result = SameTrace(Host, Images);
  ASSERT_FALSE(Result);
  std::string Text = Result.message();
  EXPECT_NE(Text.find("differ first at entry 3"), std::string::npos) << Text;
  EXPECT_NE(Text.find("  > 3: d"), std::string::npos) << Text;
  EXPECT_NE(Text.find("  > 3: x"), std::string::npos) << Text;
  EXPECT_NE(Text.find("    2: c"), std::string::npos) << Text;
  // One list is a prefix of the other, so only the missing entry 1 can give a message.
  EXPECT_NE(SameTrace({"a"}, {"a", "b"}).message(), std::string());
  EXPECT_TRUE(SameTrace(Host, Host));
}
} // namespace
