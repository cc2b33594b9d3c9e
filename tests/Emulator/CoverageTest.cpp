// boardemu --coverage on the default board: what ran of each image, as an
// lcov tracefile through the debug companions and as a per-function report.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RunCommand.h"

namespace {
TEST(Coverage, TracefileAndReportTellWhatRan) {
  const std::string Path = testing::TempDir() + "boot.info";
  CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " --coverage " + Path);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  const std::string Info = Text.str();
  for (const char *Expected : {
           "TN:BoardPei\nSF:" BOARD_SOURCE_DIR "/BoardPei/BoardIdNotify.cpp\n",
           "TN:BoardDxe\nSF:" BOARD_SOURCE_DIR "/BoardDxe/LanMac.cpp\n",
           "FN:164,GetLanMacAddresses\nFNDA:1,GetLanMacAddresses\n", // the consumer calls it once
           "FNDA:0,ErrorTrap\n",                                     // nothing fails on the default board
           "FNDA:3,GetPcdPpi\n",
       })
    EXPECT_NE(Info.find(Expected), std::string::npos) << Expected;
  // Every record is closed, and every block is on a line of its file.
  EXPECT_EQ(Info.find("BRDA:0,"), std::string::npos);
  EXPECT_TRUE(Info.ends_with("end_of_record\n"));

  EXPECT_NE(Run.Output.find("Coverage of BoardDxe.efi\n  functions run: "), std::string::npos) << Run.Output;
  EXPECT_NE(Run.Output.find("  GetLanMacAddresses: blocks "), std::string::npos) << Run.Output;
  EXPECT_NE(Run.Output.find("  ErrorTrap: blocks 0 of "), std::string::npos) << Run.Output;
}
} // namespace
