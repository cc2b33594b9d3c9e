// A platform whose PEI and DXE phases share one PCD database: BoardPei's
// token 584 (PcdBoardIdentifier, 32-bit) is then BoardDxe's token 584
// (PcdS3LibPrivateDataPtr, 64-bit). This shows what the unchanged modules do
// there, on both builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModuleBoard.h"

namespace {
TEST(SharedPcdDatabase, DxeTakesTheBoardIdentifierForTheS3Record) {
  ExpectSameTraceOnBothBuilds(DefaultBoardWith("pcd-database: shared\n"), [](ModuleBoard &B) {
    // The table's creator follows PcdS3LibPrivateDataPtr and stores its table
    // at 0x80025 + 8, outside any record: the boot ends there.
    try {
      B.BootAll();
      ADD_FAILURE() << "the boot completed";
    } catch (const BoardError &Error) {
      EXPECT_NE(std::string(Error.what()).find("0x8002D"), std::string::npos) << Error.what();
    }
    const auto &Trace = B.TraceEntries();
    auto Has = [&](const std::string &Line) { return std::find(Trace.begin(), Trace.end(), Line) != Trace.end(); };
    EXPECT_TRUE(Has("pcd.Set32 584 <- 0x80025 (64-bit entry)"));
    // The S3 constructor finds a non-zero "record" and adopts it: no record
    // allocated, no lock or close-table event.
    EXPECT_TRUE(Has("pcd.Get64 584 -> 0x80025"));
    for (const auto &Line : Trace) {
      EXPECT_EQ(Line.find("bs.AllocatePool RuntimeServicesData 16"), std::string::npos) << Line;
      EXPECT_EQ(Line.find("DxeSmmReadyToLockProtocol event#"), std::string::npos) << Line;
    }
    EXPECT_TRUE(B.Target.S3.Messages().empty());
    EXPECT_THAT(B.Target.PostCodes.Traps(), ::testing::IsEmpty());
  });
}
} // namespace
