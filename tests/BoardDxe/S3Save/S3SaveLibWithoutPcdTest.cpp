// The S3 save library when the PCD protocol cannot be located at load: it
// cannot find or publish the shared record, so it stays idle instead of
// calling through a NULL protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/BoardDxe.h"
#include "BoardDxe/S3Save/S3SaveLib.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
using ::testing::Contains;

TEST(S3SaveLibWithoutPcd, ConstructorChecksTheWindowThenCreatesNothing) {
  const struct {
    const char *Name, *Yaml;
    std::vector<uint32_t> Traps;
  } kCases[] = {
      {"lookup fails", "call-failures: [{service: bs.LocateProtocol, call: 1}]\n", {}},
      {"lookup gives NULL", "call-failures: [{service: bs.LocateProtocol, call: 1, mode: absent}]\n", {}},
      {"lookup fails, window off",
       "call-failures: [{service: bs.LocateProtocol, call: 1}]\nprocessor: {msr: {0xC0010058: 0}}\n",
       {0x90869}},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    HostBoard B(std::string("hob-list: []\n") + C.Yaml);
    DxeCore &Dxe = B.StartDxe();
    mSystemTable = reinterpret_cast<EFI_SYSTEM_TABLE *>(Dxe.SystemTable());
    mBootServices = mSystemTable->BootServices;
    EXPECT_EQ(S3SaveLibConstructor(nullptr, mSystemTable), EFI_NOT_FOUND);
    EXPECT_EQ(mOrvS3LibPrivateData, nullptr);
    EXPECT_EQ(mPcdProtocol, nullptr);
    EXPECT_EQ(Dxe.LiveEventCount(), 0u);
    EXPECT_EQ(B.Target.DxePcd.WasSet(PCD_S3_LIB_PRIVATE_DATA_PTR), false);
    EXPECT_EQ(B.Target.PostCodes.Traps(), C.Traps);
    size_t Mark = B.Target.Log.Mark();
    RunLibraryDestructors(nullptr, mSystemTable);
    EXPECT_TRUE(B.Target.Log.Since(Mark).empty());
  }
}

TEST(S3SaveLibWithoutPcd, TheBootGoesOnWithoutTheRecordOnBothBuilds) {
  // The driver's second locate is the S3 save library's PCD lookup; the LAN
  // operation later locates the protocol anew and finds it.
  for (const char *Mode : {"error", "absent"}) {
    SCOPED_TRACE(Mode);
    BoardFile File =
        DefaultBoardWith(std::string("call-failures: [{service: bs.LocateProtocol, call: 2, mode: ") + Mode + "}]\n");
    ExpectSameTraceOnBothBuilds(File, [](ModuleBoard &B) {
      Report Out = B.BootAll();
      EXPECT_EQ(Out.Find("BoardDxe", "entry point"), "EFI_SUCCESS");
      EXPECT_EQ(Out.Find("S3 save", "shared record"), "none");
      EXPECT_EQ(Out.Find("S3 save", "SMM messages received"), "0");
      EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "LAN 1"), "02-4C-41-4E-01-10");
      EXPECT_EQ(Out.Find("End of boot", "events still open"), "0");
      EXPECT_THAT(B.TraceEntries(), Contains("platform S3 table creator finds no shared record and creates no table"));
      EXPECT_TRUE(B.Target.PostCodes.Traps().empty());
    });
  }
}
} // namespace
