// The S3 save library: the shared record, the ready-to-lock and close-table
// notifications, the table checks and the message to SMM; and the library
// chain that runs it.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/BoardDxe.h"
#include "BoardDxe/Debug/DebugChannel.h"
#include "BoardDxe/S3Save/S3SaveLib.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The driver's calls to boot services, PCD, MSRs and its notifications.
std::vector<std::string> Calls(const Trace &Log, size_t From) {
  std::vector<std::string> Out;
  for (const auto &Line : Log.Since(From)) {
    for (const char *Prefix : {"bs.", "pcd.", "msr.", "notify ", "smm."})
      if (Line.rfind(Prefix, 0) == 0) Out.push_back(Line);
  }
  return Out;
}

// The module globals as the entry point sets them, for calling the library
// directly.
void SetGlobals(HostBoard &B) {
  DxeCore &Dxe = B.Target.DxeStarted() ? B.Target.Dxe() : B.StartDxe();
  mImageHandle = reinterpret_cast<EFI_HANDLE>(Dxe.ImageHandle());
  mSystemTable = reinterpret_cast<EFI_SYSTEM_TABLE *>(Dxe.SystemTable());
  mBootServices = mSystemTable->BootServices;
  mRuntimeServices = mSystemTable->RuntimeServices;
}

// The shared record as another driver reads it, through the firmware's memory.
ORV_S3_LIB_PRIVATE_DATA Record(ModuleBoard &B) {
  return B.DxePlatform().Mem().Load<ORV_S3_LIB_PRIVATE_DATA>(B.Target.DxePcd.Peek(PCD_S3_LIB_PRIVATE_DATA_PTR));
}

constexpr char kNoHeapBuffers[] = "hob-list: []\n";

TEST(S3SaveLibConstructor, CreatesTheRecordThenTheLockAndCloseTableEvents) {
  HostBoard B(kNoHeapBuffers);
  SetGlobals(B);
  size_t Mark = B.Target.Log.Mark();
  EXPECT_EQ(S3SaveLibConstructor(mImageHandle, mSystemTable), EFI_SUCCESS);
  EXPECT_THAT(Calls(B.Target.Log, Mark),
              ElementsAre("bs.LocateProtocol PcdProtocol -> EFI_SUCCESS", "pcd.Get64 584 -> 0x0",
                          "msr.r 0xC0010058 -> 0xE0000021",
                          "bs.AllocatePool RuntimeServicesData 16 -> EFI_SUCCESS pool#2", "pcd.Set64 584 <- pool#2",
                          "bs.CreateEvent type=0x200 tpl=8 -> EFI_SUCCESS event#1",
                          "bs.RegisterProtocolNotify DxeSmmReadyToLockProtocol event#1 -> EFI_SUCCESS",
                          "bs.SignalEvent event#1 -> EFI_SUCCESS", "notify event#1 begin",
                          "bs.LocateProtocol DxeSmmReadyToLockProtocol -> EFI_NOT_FOUND", "notify event#1 end",
                          "bs.CreateEventEx type=0x200 tpl=8 group=EventReadyToBoot -> EFI_SUCCESS event#2"));
  ASSERT_EQ(reinterpret_cast<uint64_t>(mOrvS3LibPrivateData), B.Target.DxePcd.Peek(PCD_S3_LIB_PRIVATE_DATA_PTR));
  const uint8_t Zero[16] = {};
  EXPECT_EQ(std::memcmp(mOrvS3LibPrivateData, Zero, 16), 0);
  EXPECT_NE(mBootScriptLockEvent, nullptr);
  EXPECT_NE(mCloseTableEvent, nullptr);
  EXPECT_THAT(B.Target.PostCodes.Traps(), IsEmpty());

  // The protocol appears later: the lock notification marks the record and
  // closes its own event, so the destructor leaves it alone.
  B.Target.S3.InstallReadyToLock(B.Target.Dxe());
  EXPECT_EQ(mOrvS3LibPrivateData->BootScriptLocked, 1);
  EXPECT_EQ(mBootScriptLockEvent, nullptr);
  Mark = B.Target.Log.Mark();
  RunLibraryDestructors(mImageHandle, mSystemTable);
  EXPECT_THAT(Calls(B.Target.Log, Mark), ElementsAre("bs.CloseEvent event#2 -> EFI_SUCCESS"));
}

TEST(S3SaveLibConstructor, HandlesAnExistingRecordTheProtocolAndFailuresAsGiven) {
  struct Case {
    const char *Name, *Yaml;
    EFI_STATUS Status;
    std::vector<uint32_t> Traps;
    size_t Events;      // events the constructor leaves open
    bool Locked;        // BootScriptLocked when it returns
    bool RecordCreated; // whether it allocated a record
  };
  const Case kCases[] = {
      {"existing record", "s3-save: {record-before-load: true}", EFI_SUCCESS, {}, 0, false, false},
      {"existing record, window off",
       "s3-save: {record-before-load: true}\nprocessor: {msr: {0xC0010058: 0}}",
       EFI_SUCCESS,
       {0x90869},
       0,
       false,
       false},
      {"protocol already installed", "s3-save: {ready-to-lock-at-load: true}", EFI_SUCCESS, {}, 1, true, true},
      {"record allocation fails", "dxe-failures: {pool: [1]}", EFI_OUT_OF_RESOURCES, {0x90875}, 0, false, false},
      {"no lock event",
       "dxe-failures: {services: [{service: CreateEvent, status: EFI_OUT_OF_RESOURCES}]}",
       EFI_UNSUPPORTED,
       {0x90898},
       0,
       false,
       true},
      {"close-table event error",
       "dxe-failures: {services: [{service: CreateEventEx, status: EFI_OUT_OF_RESOURCES}]}",
       EFI_UNSUPPORTED,
       {0x90915},
       1,
       false,
       true},
      {"close-table event warning",
       "dxe-failures: {services: [{service: CreateEventEx, status: 4}]}",
       EFI_SUCCESS,
       {0x90915},
       2,
       false,
       true},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    HostBoard B(std::string(kNoHeapBuffers) + C.Yaml + "\n");
    SetGlobals(B);
    uint64_t Before = B.Target.DxePcd.Peek(PCD_S3_LIB_PRIVATE_DATA_PTR);
    size_t Mark = B.Target.Log.Mark();
    EXPECT_EQ(S3SaveLibConstructor(mImageHandle, mSystemTable), C.Status);
    EXPECT_EQ(B.Target.PostCodes.Traps(), C.Traps);
    EXPECT_EQ(B.Target.Dxe().LiveEventCount(), C.Events);
    std::vector<std::string> Seen = Calls(B.Target.Log, Mark);
    bool Allocated = std::count_if(Seen.begin(), Seen.end(), [](const std::string &L) {
                       return L.rfind("bs.AllocatePool RuntimeServicesData 16 -> EFI_SUCCESS", 0) == 0;
                     }) == 1;
    EXPECT_EQ(Allocated, C.RecordCreated);
    if (Before != 0) {
      EXPECT_EQ(reinterpret_cast<uint64_t>(mOrvS3LibPrivateData), Before);
    }
    if (mOrvS3LibPrivateData != nullptr) {
      EXPECT_EQ(mOrvS3LibPrivateData->BootScriptLocked, C.Locked);
    }
    // The destructor closes exactly the events this instance still holds.
    Mark = B.Target.Log.Mark();
    S3SaveLibDestructor(mImageHandle, mSystemTable);
    EXPECT_EQ(B.Target.Dxe().LiveEventCount(), 0u);
    EXPECT_EQ(B.Target.PostCodes.Traps(), C.Traps);
  }
}

// A close that fails raises its own trap and the destructor goes on to the
// next event; a warning is not success either.
TEST(S3SaveLibDestructor, TrapsForEachEventItCannotCloseAndGoesOn) {
  const struct {
    const char *Name, *Failures;
    std::vector<uint32_t> Traps;
    std::vector<std::string> Closes;
  } kCases[] = {
      {"both closes fail",
       "[{service: CloseEvent, status: EFI_INVALID_PARAMETER, call: 1}, "
       "{service: CloseEvent, status: EFI_INVALID_PARAMETER, call: 2}]",
       {0x90941, 0x90946},
       {"bs.CloseEvent event#1 -> EFI_INVALID_PARAMETER (injected)",
        "bs.CloseEvent event#2 -> EFI_INVALID_PARAMETER (injected)"}},
      {"the second close warns",
       "[{service: CloseEvent, status: 2, call: 2}]",
       {0x90946},
       {"bs.CloseEvent event#1 -> EFI_SUCCESS", "bs.CloseEvent event#2 -> EFI_WARN_DELETE_FAILURE (injected)"}},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    HostBoard B(std::string(kNoHeapBuffers) + "dxe-failures: {services: " + C.Failures + "}\n");
    SetGlobals(B);
    ASSERT_EQ(S3SaveLibConstructor(mImageHandle, mSystemTable), EFI_SUCCESS);
    size_t Mark = B.Target.Log.Mark();
    S3SaveLibDestructor(mImageHandle, mSystemTable);
    EXPECT_EQ(B.Target.PostCodes.Traps(), C.Traps);
    std::vector<std::string> Closes;
    for (const auto &Line : Calls(B.Target.Log, Mark))
      if (Line.rfind("bs.CloseEvent", 0) == 0) Closes.push_back(Line);
    EXPECT_EQ(Closes, C.Closes);
  }
}

// Whatever the S3 constructor does, the chain goes on and the driver main runs.
TEST(LibraryChain, RunsInOrderAndTheDriverMainRunsAfterAFailedS3Constructor) {
  for (const char *Yaml : {"", "dxe-failures: {pool: [1]}\n"}) {
    SCOPED_TRACE(Yaml);
    ExpectSameTraceOnBothBuilds(std::string(kNoHeapBuffers) + Yaml, [](ModuleBoard &B) {
      B.StartDxe();
      size_t Mark = B.Target.Log.Mark();
      EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
      // The debug output's start shows in the mailbox channel, twice: with
      // printing off it reads DR2 (any channel enabled? then before its Init);
      // with printing on the channel is enabled and its Init reads the MSR
      // to check, then to set, the enable bit.
      const char *const DebugMarker = DEBUG_PRINT_ENABLED ? "msr.r 0xC001100A" : "cpu.r dr2";
      std::vector<std::string> Steps;
      for (const auto &Line : B.Target.Log.Since(Mark)) {
        for (const char *Marker : {"bs.LocateProtocol HeapListProtocol", "bs.InstallProtocolInterface HeapListProtocol",
                                   DebugMarker, "pcd.Get64 584", "bs.InstallProtocolInterface BoardHookProtocol"})
          if (Line.rfind(Marker, 0) == 0) Steps.push_back(Marker);
      }
      const std::vector<std::string> Expected = {"bs.LocateProtocol HeapListProtocol",
                                                 "bs.InstallProtocolInterface HeapListProtocol",
                                                 DebugMarker,
                                                 DebugMarker,
                                                 "pcd.Get64 584",
                                                 "bs.InstallProtocolInterface BoardHookProtocol"};
      EXPECT_EQ(Steps, Expected);
    });
  }
}

struct CloseCase {
  const char *Name, *Yaml;
  bool CreateTable;
  std::vector<uint32_t> Traps;
  size_t Messages;
  bool EndMarkerWritten, Freed;
};

TEST(OrvS3SaveCloseTableCallBack, ChecksClosesSendsAndFreesTheTableOnce) {
  const CloseCase kCases[] = {
      {"no table", "", false, {}, 0, false, false},
      {"bad signature", "s3-save: {table: {signature: OS3X}}", true, {0x90672}, 0, false, false},
      {"bad boundary", "s3-save: {table: {boundary-marker: 0x01558845}}", true, {0x90677}, 0, false, false},
      {"no message buffer", "s3-save: {comm-buffer: false}", true, {0x90821}, 0, true, false},
      {"no SMM communication", "s3-save: {smm-communication: false}", true, {0x90835}, 0, true, false},
      {"all there", "", true, {}, 1, true, true},
  };
  for (const CloseCase &C : kCases) {
    SCOPED_TRACE(C.Name);
    ExpectSameTraceOnBothBuilds(std::string(kNoHeapBuffers) + C.Yaml + "\n", [&](ModuleBoard &B) {
      DxeCore &Dxe = B.StartDxe();
      B.RunDxeEntry();
      uint64_t Table = 0;
      if (C.CreateTable) Table = B.Target.S3.CreateTable(Dxe, B.Target.DxePcd, B.DxePlatform(), B.Target.S3.Table);
      size_t Open = Dxe.LiveEventCount();
      Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
      Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
      EXPECT_EQ(B.Target.PostCodes.Traps(), C.Traps);
      EXPECT_EQ(B.Target.S3.Messages().size(), C.Messages);
      EXPECT_EQ(Record(B).TableClosed, C.Freed ? 1 : 0);
      EXPECT_EQ(Record(B).Table, Table);
      // Both ready-to-boot notifications ran once and closed their events.
      EXPECT_EQ(Dxe.LiveEventCount(), Open - 2);
      if (Table != 0) {
        EXPECT_EQ(Dxe.Heap().Find(Table)->Freed, C.Freed);
        // A freed table is poisoned; what SMM saw is checked on its own.
        if (!C.Freed) {
          uint16_t End = B.DxePlatform().Mem().Load<uint16_t>(Table + B.Target.S3.Table.EndOffset);
          EXPECT_EQ(End == 0xFFFF, C.EndMarkerWritten);
        }
      }
    });
  }
}

// Catches a callback that counts on CloseEvent to run it once: when its event
// will not close, the second ready-to-boot must not read the freed table.
TEST(OrvS3SaveCloseTableCallBack, DoesItsWorkOnceWhenItsEventWillNotClose) {
  const std::string Yaml = "dxe-failures: {services: [{service: CloseEvent, status: EFI_DEVICE_ERROR, call: 3}]}\n";
  ExpectSameTraceOnBothBuilds(DefaultBoardWith(Yaml), [](ModuleBoard &B) {
    B.BootAll();
    EXPECT_THAT(B.Target.PostCodes.Traps(), IsEmpty());
    EXPECT_EQ(B.Target.S3.Messages().size(), 1u);
    EXPECT_EQ(Record(B).TableClosed, 1);
    size_t Frees = 0;
    for (const auto &Line : B.TraceEntries())
      Frees += Line.rfind("bs.FreePool", 0) == 0;
    EXPECT_EQ(Frees, 1u);
    // The second run closes the event that the first could not.
    EXPECT_EQ(B.Target.Dxe().LiveEventCount(), 0u);
  });
}

// Catches a close that keeps the table when Communicate fails: its status is
// ignored, the table is freed and marked closed all the same.
TEST(OrvS3SaveCloseTableCallBack, FreesAndMarksTheTableWhenCommunicateFails) {
  const struct {
    const char *Failure;
    size_t Received; // messages the SMM handler got
  } kCases[] = {
      {"{service: smm.Communicate, status: EFI_DEVICE_ERROR}", 0},
      {"{service: smm.Communicate, mode: warning}", 1},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Failure);
    ExpectSameTraceOnBothBuilds(
        std::string(kNoHeapBuffers) + "call-failures: [" + C.Failure + "]\n", [&](ModuleBoard &B) {
          DxeCore &Dxe = B.StartDxe();
          B.RunDxeEntry();
          uint64_t Table = B.Target.S3.CreateTable(Dxe, B.Target.DxePcd, B.DxePlatform(), B.Target.S3.Table);
          Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "boot manager");
          EXPECT_EQ(B.Target.Faults.FiredCount(), 1u);
          EXPECT_EQ(B.Target.S3.Messages().size(), C.Received);
          EXPECT_THAT(B.Target.PostCodes.Traps(), IsEmpty());
          EXPECT_TRUE(Dxe.Heap().Find(Table)->Freed);
          EXPECT_EQ(Record(B).TableClosed, 1);
        });
  }
}

// A failed record allocation (the third from BoardDxe's load on the default
// board) shows the constructor's trap; the rest of the boot (the table
// creator among it) goes on, with no table to close.
TEST(S3SaveLibConstructor, AFailedRecordAllocationShowsItsTrapAndTheBootGoesOn) {
  ExpectSameTraceOnBothBuilds(DefaultBoardWith("dxe-failures: {pool: [3]}\n"), [](ModuleBoard &B) {
    Report Out = B.BootAll();
    EXPECT_EQ(Out.Find("End of boot", "error trap 0x90875"), "returned under the simulator");
    EXPECT_EQ(Out.Find("S3 save", "shared record"), "none");
    EXPECT_EQ(Out.Find("S3 save", "SMM messages received"), "0");
  });
}

TEST(OrvS3SaveCloseTableCallBack, SendsTheExactFortyByteMessage) {
  ExpectSameTraceOnBothBuilds(
      std::string(kNoHeapBuffers) + "s3-save: {table: {end-offset: 100, size: 128}}\n", [](ModuleBoard &B) {
        DxeCore &Dxe = B.StartDxe();
        B.RunDxeEntry();
        B.Target.S3.CreateTable(Dxe, B.Target.DxePcd, B.DxePlatform(), B.Target.S3.Table);
        B.Target.S3.InstallReadyToLock(Dxe);
        size_t Mark = B.Target.Log.Mark();
        Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "boot manager");
        ASSERT_EQ(B.Target.S3.Messages().size(), 1u);
        const SmmMessage &M = B.Target.S3.Messages()[0];
        std::vector<uint8_t> Expected(40, 0);
        const EFI_GUID Guid = S3_SAVE_SMM_COMMUNICATE_GUID;
        std::memcpy(Expected.data(), &Guid, 16);
        Expected[16] = 16;
        Expected[24] = 1;
        uint64_t RecordAddress = B.Target.DxePcd.Peek(PCD_S3_LIB_PRIVATE_DATA_PTR);
        std::memcpy(Expected.data() + 32, &RecordAddress, 8);
        EXPECT_EQ(M.Bytes, Expected);
        EXPECT_EQ(M.Size, 40u);
        // What the handler could see before the table was freed.
        EXPECT_EQ(M.BootScriptLocked, 1);
        EXPECT_EQ(M.TableClosed, 0);
        EXPECT_EQ(M.EndMarker, 0xFFFF);
        EXPECT_EQ(M.Table.find("(freed)"), std::string::npos);
        std::vector<std::string> Seen = Calls(B.Target.Log, Mark);
        auto Sent =
            std::find_if(Seen.begin(), Seen.end(), [](const std::string &L) { return L.rfind("smm.", 0) == 0; });
        ASSERT_NE(Sent, Seen.end());
        ASSERT_NE(Sent + 1, Seen.end());
        EXPECT_THAT(Sent[1], ::testing::StartsWith("bs.FreePool pool#"));
        EXPECT_EQ(Record(B).TableClosed, 1);
      });
}

// The check's result as a caller of S3SaveTableCheck sees it: 0 for a sound
// table, 7 for a failed signature or boundary check.
TEST(S3SaveTableCheck, ReturnsZeroOrSeven) {
  const struct {
    const char *Name;
    uint32_t Signature, Marker;
    uint32_t Expected;
  } kCases[] = {
      {"sound", S3_SAVE_TABLE_SIGNATURE, S3_SAVE_BOUNDARY_MARKER, 0},
      {"signature", S3_SAVE_TABLE_SIGNATURE + 1, S3_SAVE_BOUNDARY_MARKER, 7},
      {"boundary marker", S3_SAVE_TABLE_SIGNATURE, S3_SAVE_BOUNDARY_MARKER ^ 0x80000000u, 7},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    HostBoard B(kNoHeapBuffers);
    SetGlobals(B);
    alignas(8) UINT8 Table[0x50] = {};
    S3_SAVE_TABLE_HEADER Header = {};
    Header.Signature = C.Signature;
    Header.BoundaryOffset = 0x44;
    Header.EndOffset = 0x48;
    std::memcpy(Table, &Header, sizeof(Header));
    std::memcpy(Table + 0x44, &C.Marker, sizeof(C.Marker));
    ORV_S3_LIB_PRIVATE_DATA Shared = {};
    Shared.Table = reinterpret_cast<uint64_t>(Table);
    mOrvS3LibPrivateData = &Shared;
    EXPECT_EQ(S3SaveTableCheck(), C.Expected);
    mOrvS3LibPrivateData = nullptr;
  }
}

// Each check traps on the first mismatch and then reads the field again: a
// table mended while the trap held the processor (as a debugger would) is
// still closed and sent.
TEST(S3SaveTableCheck, ReadsAgainAfterTheTrap) {
  const struct {
    const char *Name, *Yaml;
    uint32_t Trap;
    uint64_t Offset;
    uint32_t Mended;
  } kCases[] = {
      {"signature", "s3-save: {table: {signature: OS3X}}", 0x90672, 0, 0x5433534F},
      {"boundary marker", "s3-save: {table: {boundary-marker: 0x01558845}}", 0x90677, 0x40, 0x01558844},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    ExpectSameTraceOnBothBuilds(std::string(kNoHeapBuffers) + C.Yaml + "\n", [&](ModuleBoard &B) {
      DxeCore &Dxe = B.StartDxe();
      B.RunDxeEntry();
      uint64_t Table = B.Target.S3.CreateTable(Dxe, B.Target.DxePcd, B.DxePlatform(), B.Target.S3.Table);
      B.Target.PostCodes.OnTrap = [&](uint32_t Code) {
        if (Code == C.Trap) B.DxePlatform().Mem().Store<uint32_t>(Table + C.Offset, C.Mended);
      };
      Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
      EXPECT_EQ(B.Target.PostCodes.Traps(), std::vector<uint32_t>{C.Trap});
      EXPECT_EQ(B.Target.S3.Messages().size(), 1u);
      EXPECT_EQ(Record(B).TableClosed, 1);
    });
  }
}
} // namespace
