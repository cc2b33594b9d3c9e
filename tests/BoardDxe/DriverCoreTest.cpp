// The driver entry, start-up order, PCD accessor, indirect register access
// and the board hook protocol with its ready-to-boot notification.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/BoardDxe.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
using ::testing::ElementsAre;

// Keeps the trace entries after From that begin with "bs." or "indirect.", in their order. rfind
// with position 0 is a prefix test, so a later "bs." inside an entry does not match. MMIO, notify
// and other entries drop out, which lets the tests below look at neighbouring service calls.
std::vector<std::string> DriverCalls(const Trace &Log, size_t From) {
  std::vector<std::string> Calls;
  for (const auto &Entry : Log.Since(From)) {
    if (Entry.rfind("bs.", 0) == 0 || Entry.rfind("indirect.", 0) == 0) Calls.push_back(Entry);
  }
  return Calls;
}

// The four globals are compared with what the core handed to the entry point, then the order of
// two service calls is checked: the event must be the very next call after the hook is installed.
TEST(DriverEntry, StoresGlobalsAndInstallsHookBeforeReadyToBootEvent) {
  HostBoard B;
  DxeCore &Dxe = B.StartDxe();
  // The mark is set after StartDxe, so what the core logs while it starts is not counted as a call
  // of the driver.
  size_t Mark = B.Target.Log.Mark();
  EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(mSystemTable), Dxe.SystemTable());
  EXPECT_EQ(reinterpret_cast<uint64_t>(mImageHandle), Dxe.ImageHandle());
  EXPECT_EQ(mBootServices, mSystemTable->BootServices);
  EXPECT_EQ(mRuntimeServices, mSystemTable->RuntimeServices);
  std::vector<std::string> Calls = DriverCalls(B.Target.Log, Mark);
  // The driver main starts after the library chain's calls.
  auto Install = std::find(Calls.begin(), Calls.end(),
                           "bs.InstallProtocolInterface BoardHookProtocol on a new handle -> EFI_SUCCESS");
  ASSERT_NE(Install, Calls.end());
  // Guards the Install[1] below: an install that was the last recorded call would have no next
  // element to read.
  ASSERT_NE(Install + 1, Calls.end());
  EXPECT_THAT(Install[1], ::testing::StartsWith("bs.CreateEventEx type=0x200 tpl=8 group=EventReadyToBoot"));
  EXPECT_EQ(Dxe.CountProtocol(BOARD_HOOK_PROTOCOL_GUID), 1u);
}

// The trace serves as the lookup counter: a cached answer adds no "bs.LocateProtocol" entry, a
// fresh search adds one.
TEST(GetPcdInterface, CachesTheProtocolAndRetriesAfterAFailedLookup) {
  HostBoard B;
  DxeCore &Dxe = B.StartDxe();
  B.RunDxeEntry();
  // The entry run may already have filled the cache. Clearing it makes the first call below
  // search.
  mPcdProtocol = nullptr;
  size_t Mark = B.Target.Log.Mark();
  PCD_PROTOCOL *First = GetPcdInterface();
  PCD_PROTOCOL *Second = GetPcdInterface();
  EXPECT_NE(First, nullptr);
  EXPECT_EQ(First, Second);
  // Two calls and just one entry: the second pointer came from mPcdProtocol.
  EXPECT_EQ(DriverCalls(B.Target.Log, Mark),
            (std::vector<std::string>{"bs.LocateProtocol PcdProtocol -> EFI_SUCCESS"}));
  EXPECT_EQ(reinterpret_cast<uint64_t>(First), *Dxe.FindProtocol(PCD_PROTOCOL_GUID));

  // A failed lookup leaves the cache empty, so the next call looks again.
  mPcdProtocol = nullptr;
  // The GUID is a global that later tests in this process use too, so it is saved here and put
  // back before the last check. The checks in between are EXPECTs, which do not leave the test
  // early.
  EFI_GUID Saved = gPcdProtocolGuid;
  // Flipping one bit gives a GUID under which the lookup finds nothing.
  gPcdProtocolGuid.Data1 ^= 1;
  Mark = B.Target.Log.Mark();
  EXPECT_EQ(GetPcdInterface(), nullptr);
  EXPECT_EQ(GetPcdInterface(), nullptr);
  gPcdProtocolGuid = Saved;
  EXPECT_EQ(DriverCalls(B.Target.Log, Mark).size(), 2u);
}

// The register number goes to 0xE00000C4 and the data passes through 0xE00000C8. The write sets
// the index again although the read has just selected the same register. Of the eight expected
// entries six are MMIO accesses; the two "indirect." entries are the bridge's own record of them.
TEST(IndirectRegister, ReadThenWriteIsSixAccessesRewritingTheIndex) {
  HostBoard B("indirect-registers: {0x1C0A4: 0x7F400000}");
  B.RunDxeEntry();
  size_t Mark = B.Target.Log.Mark();
  uint32_t Value = IndirectRegisterRead(0x1C0A4);
  IndirectRegisterWrite(0x1C0A4, 0x12345678);
  EXPECT_EQ(Value, 0x7F400000u);
  EXPECT_THAT(B.Target.Log.Since(Mark),
              ElementsAre("mmio.w32 0xE00000C0 <- 0x0", "mmio.w32 0xE00000C4 <- 0x1C0A4",
                          "indirect.r 0x1C0A4 -> 0x7F400000", "mmio.r32 0xE00000C8 -> 0x7F400000",
                          "mmio.w32 0xE00000C0 <- 0x0", "mmio.w32 0xE00000C4 <- 0x1C0A4",
                          "mmio.w32 0xE00000C8 <- 0x12345678", "indirect.w 0x1C0A4 <- 0x12345678"));
  EXPECT_EQ(B.Target.Bridge.Register(0x1C0A4), 0x12345678u);
}

// Scenarios that reach the driver only through its interfaces run on both
// builds: the host build and the real image.
class OnEachBuild : public ::testing::TestWithParam<Build> {};

TEST_P(OnEachBuild, ConstantHookSlotsAnswerTheSameWhateverTheCaller) {
  ModuleBoard B(GetParam());
  B.RunDxeEntry();
  Platform &P = B.DxePlatform();
  uint64_t Hook = *B.Target.Dxe().FindProtocol(BOARD_HOOK_PROTOCOL_GUID);
  // The hook is read as an array of pointers through the platform, with its pointer size, so the
  // same code serves both builds.
  auto Slot = [&](unsigned Index) { return P.LoadPointer(Hook + Index * P.PointerSize()); };
  size_t Mark = B.Target.Log.Mark();
  // Slots 0, 2 and 5 are compared in their low byte only, since a BOOLEAN result fills one byte
  // and the rest of the returned value means nothing. Slot 1 is compared whole.
  for (uint64_t Junk : {0ull, 1ull, ~0ull}) {
    // The constant slots read no argument, so any passed value is ignored.
    EXPECT_EQ(P.Call(Slot(0), {Junk, Junk}) & 0xFF, FALSE);
    EXPECT_EQ(P.Call(Slot(1), {Junk}), 0u);
    EXPECT_EQ(P.Call(Slot(2), {Junk}) & 0xFF, FALSE);
    EXPECT_EQ(P.Call(Slot(5), {Junk}) & 0xFF, TRUE);
  }
  // Twelve calls, four slots with three values each, must leave no trace entry at all.
  EXPECT_TRUE(B.Target.Log.Since(Mark).empty());
  for (unsigned Index : {3u, 6u, 7u, 8u, 9u, 10u, 11u})
    EXPECT_EQ(Slot(Index), 0u) << "slot " << Index;
}

TEST_P(OnEachBuild, ReadyToBootNotificationRunsOnceAndClosesItsEvent) {
  ModuleBoard B(GetParam());
  B.StartDxe();
  // Taken before the entry runs, because the event's name has to be found among the entry's own
  // calls.
  size_t Start = B.Target.Log.Mark();
  B.RunDxeEntry();
  DxeCore &Dxe = B.Target.Dxe();
  // The driver main's ready-to-boot event is the one created after the hook.
  std::vector<std::string> Calls = DriverCalls(B.Target.Log, Start);
  auto Install = std::find(Calls.begin(), Calls.end(),
                           "bs.InstallProtocolInterface BoardHookProtocol on a new handle -> EFI_SUCCESS");
  ASSERT_NE(Install, Calls.end());
  ASSERT_NE(Install + 1, Calls.end());
  // The event's name is the last word of the CreateEventEx entry: the text after its final space.
  std::string Event = Install[1].substr(Install[1].rfind(' ') + 1);
  size_t Mark = B.Target.Log.Mark();
  // The second signal shows that the event is gone: were it still open, its notification would be
  // counted twice below.
  Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
  Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
  std::vector<std::string> Since = B.Target.Log.Since(Mark);
  EXPECT_EQ(std::count(Since.begin(), Since.end(), "notify " + Event + " begin"), 1);
  EXPECT_EQ(std::count(Since.begin(), Since.end(), "bs.CloseEvent " + Event + " -> EFI_SUCCESS"), 1);
}

INSTANTIATE_TEST_SUITE_P(Builds, OnEachBuild, ::testing::Values(Build::Host, Build::Images), BuildName);

// An empty board description is enough here; the traces of the two builds are compared over the
// entry and both signals.
TEST(DriverCore, EntryAndReadyToBootLeaveTheSameTraceOnBothBuilds) {
  ExpectSameTraceOnBothBuilds("", [](ModuleBoard &B) {
    B.RunDxeEntry();
    B.Target.Dxe().SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
    B.Target.Dxe().SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
  });
}

// The shipped driver (debug printing off) has a budget of 8 KiB, and carries
// nothing that only printing uses: no write path of a channel, no format
// engine, no message text.
TEST(BoardDxeImage, FitsItsSizeBudgetWithoutThePrintingCode) {
  const std::filesystem::path Image = std::filesystem::path(BOARD_IMAGE_DIR) / "BoardDxe.efi";
  // The skip has to come before the size check, which a debug image need not meet.
  if (DEBUG_PRINT_ENABLED_VALUE) GTEST_SKIP() << "the debug variant has no size budget";
  EXPECT_LE(std::filesystem::file_size(Image), 8u * 1024);

  // The image is opened in binary mode so that no byte is translated. The map is expected beside
  // it, with the extension .map.
  std::ifstream ImageFile(Image, std::ios::binary), MapFile(std::filesystem::path(Image).replace_extension(".map"));
  const std::string Bytes((std::istreambuf_iterator<char>(ImageFile)), std::istreambuf_iterator<char>());
  const std::string Map((std::istreambuf_iterator<char>(MapFile)), std::istreambuf_iterator<char>());
  // This also proves that the map was read. A missing file would give an empty string, and every
  // "not found" check below would then pass for nothing.
  ASSERT_NE(Map.find("MailboxInit"), std::string::npos) << "start-up still arms the mailbox";
  // The search is for plain text, so a longer symbol that contains one of these names fails the
  // test as well.
  for (const char *Symbol : {"PortRedirectWrite", "MailboxWrite", "SerialWrite", "FifoSerialWrite", "FormatCore",
                             "DebugDispatch", "KeepFilter", "MailboxCustomizeFilter"}) {
    EXPECT_EQ(Map.find(Symbol), std::string::npos) << Symbol;
  }
  EXPECT_EQ(Bytes.find("OrvS3"), std::string::npos) << "a message text";
}
} // namespace
