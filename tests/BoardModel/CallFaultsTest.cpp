// Failures of chosen calls of the firmware: every call is counted, and the
// Nth call of any service fails as an error, a warning or an absent answer,
// alike on the host build and on the images.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "ModuleBoard.h"

namespace {
using ::testing::Contains;
using ::testing::HasSubstr;

// Picks the trace lines that stand for one counted service call. The comparison is case-sensitive
// and "pei.notify " has to be ruled out first: it also begins with "pei.", so the run of a
// notification would pass as a call, while "pei.NotifyPpi" is one and stays. Lines such as "fault:
// ..." or "notify event#3 begin" match no prefix and drop out.
bool IsServiceEntry(const std::string &Line) {
  if (Line.starts_with("pei.notify ")) return false;
  for (const char *Prefix : {"bs.", "pei.", "pcd.", "bus.", "chan.", "smm.", "setup-question."}) {
    if (Line.starts_with(Prefix)) return true;
  }
  return false;
}

TEST(CallFaults, CountsEveryServiceCallOfABootInOrder) {
  // The lambda runs once per build and hands back its trace, so a difference between the builds
  // shows even where every check inside passes.
  ExpectSameTraceOnBothBuilds([](Build Which) {
    ModuleBoard B(Which);
    B.BootAll();
    std::vector<std::string> Entries;
    // copy_if keeps the order of the trace, which lets the two lists be compared index by index
    // below.
    std::copy_if(B.TraceEntries().begin(), B.TraceEntries().end(), std::back_inserter(Entries), IsServiceEntry);
    const std::vector<CallRecord> &Calls = B.Target.Faults.Calls();
    EXPECT_EQ(Calls.size(), Entries.size());
    // EXPECT_EQ does not stop the test, so the shorter length bounds the loop when the sizes
    // differ. The description is only the start of the trace line, which may go on with the
    // outcome.
    for (size_t Index = 0; Index < std::min(Calls.size(), Entries.size()); Index++)
      EXPECT_TRUE(Entries[Index].starts_with(Calls[Index].Description)) << Entries[Index];
    // Calls are numbered per service from the start of the boot.
    EXPECT_EQ(Calls.front().Site, (CallSite{"pei.NotifyPpi", 1}));
    // Counts one service on its own: the first bs.LocateProtocol must carry 1 and the next 2,
    // however many calls of other services lie between them.
    unsigned Locates = 0;
    for (const CallRecord &Call : Calls) {
      if (Call.Site.Service == "bs.LocateProtocol") {
        EXPECT_EQ(Call.Site.Call, ++Locates);
      }
    }
    // Calls are recorded even though no failure is asked for; the two counts are separate.
    EXPECT_EQ(B.Target.Faults.FiredCount(), 0u);
    return B.TraceEntries();
  });
}

TEST(CallFaults, EachModeFailsTheChosenCallOnBothBuilds) {
  // One boot with a single failure. Failure is one YAML map that is placed in a call-failures
  // list, and Section, Key and Value name the report line that shows how the firmware coped.
  struct Case {
    const char *Name, *Failure;
    const char *Section, *Key, *Value; // a fact of the boot's report
    const char *Entry;                 // a trace entry the failure leaves
    // Compared as a whole list, so an empty one demands a boot without traps.
    std::vector<uint32_t> Traps;
  };
  // An item without mode or status fails with an error, as bus.ReadByte does with
  // EFI_DEVICE_ERROR. A warning status lets the call do its work first, which is why the
  // CloseEvent case ends with 0 open events, whereas the event that never fires is never closed
  // and leaves 1.
  const Case kCases[] = {
      {"a locate finds nothing",
       "{service: pei.LocatePpi, call: 1, mode: absent}",
       "BoardPei",
       "PcdBoardIdentifier (584)",
       "0x0 (build default, not written)",
       "fault: pei.LocatePpi #1 absent: NULL -> EFI_NOT_FOUND",
       {}},
      // The read is not done: the module selects the channel and reads again.
      {"a failed bus read is retried",
       "{service: bus.ReadByte, call: 1}",
       "BoardPei",
       "PcdBoardIdentifier (584)",
       "0x80025",
       "fault: bus.ReadByte #1 fails -> EFI_DEVICE_ERROR",
       {}},
      {"a notification that never runs",
       "{service: pei.NotifyPpi, call: 2, mode: absent}",
       "BoardPei",
       "device 0x33 identifier, PcdDeviceIdentifier (571)",
       "0x0 (build default, not written)",
       "fault: pei.NotifyPpi #2 absent: accepted, never notifies -> EFI_SUCCESS",
       {}},
      {"an allocation gives NULL",
       "{service: bs.AllocatePool, call: 1, mode: absent}",
       "BoardDxe",
       "entry point",
       "EFI_SUCCESS",
       "fault: bs.AllocatePool #1 absent: NULL -> EFI_OUT_OF_RESOURCES",
       {0x70180}},
      // The ready-to-boot notification closes its event with a warning: closed all the same.
      {"a close with a warning",
       "{service: bs.CloseEvent, call: 4, status: EFI_WARN_DELETE_FAILURE}",
       "End of boot",
       "events still open",
       "0",
       "fault: bs.CloseEvent #4 does its work, then -> EFI_WARN_DELETE_FAILURE",
       {}},
      {"an event whose group never fires",
       "{service: bs.CreateEventEx, call: 2, mode: absent}",
       "End of boot",
       "events still open",
       "1",
       "fault: bs.CreateEventEx #2 absent: the event joins no group and never fires",
       {}},
      {"a PCD read gives 0",
       "{service: dxe-pcd.Get64, call: 2, mode: absent}",
       "S3 save",
       "SMM messages received",
       "0",
       "fault: dxe-pcd.Get64 #2 absent: reads 0",
       {0x90821}},
      {"SMM refuses the message",
       "{service: smm.Communicate, call: 1}",
       "S3 save",
       "TableClosed",
       "1",
       "fault: smm.Communicate #1 fails -> EFI_ACCESS_DENIED",
       {}},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    // For the first case the text becomes "call-failures: [{service: pei.LocatePpi, call: 1, mode:
    // absent}]". The std::string starts the concatenation because two char pointers cannot be
    // added.
    ExpectSameTraceOnBothBuilds(DefaultBoardWith(std::string("call-failures: [") + C.Failure + "]\n"),
                                [&](ModuleBoard &B) {
                                  // The boot has to finish before the checks: the trace, the traps
                                  // and the fired count are all filled while it runs.
                                  Report Out = B.BootAll();
                                  EXPECT_EQ(Out.Find(C.Section, C.Key), C.Value);
                                  EXPECT_THAT(B.TraceEntries(), Contains(C.Entry));
                                  EXPECT_EQ(B.Target.PostCodes.Traps(), C.Traps);
                                  // A failure hits the numbered call and no later one. The
                                  // repeated bus read is call 2, goes through, and the report
                                  // still shows 0x80025.
                                  EXPECT_EQ(B.Target.Faults.FiredCount(), 1u);
                                });
  }
}

// The counterpart of the warning case above: with an error status the close is not done, so
// event#3 stays alive and is notified at the next signal too. That second run closes it with a
// later call number, which "call: 4" no longer matches.
TEST(CallFaults, AFailedCloseLeavesTheEventToFireAgain) {
  ExpectSameTraceOnBothBuilds(
      DefaultBoardWith("call-failures: [{service: bs.CloseEvent, call: 4}]\n"), [](ModuleBoard &B) {
        B.BootAll();
        // Both ready-to-boot signals reach the notification; the second close succeeds.
        EXPECT_EQ(std::count(B.TraceEntries().begin(), B.TraceEntries().end(), "notify event#3 begin"), 2);
        EXPECT_THAT(B.TraceEntries(), Contains("bs.CloseEvent event#3 -> EFI_SUCCESS"));
        // Proves that the late close really released the event and that the failed one left
        // nothing behind.
        EXPECT_EQ(B.Target.Dxe().LiveEventCount(), 0u);
      });
}

TEST(CallFaults, DxeFailuresTakeAnyBootServiceAndAMode) {
  // Boots the host build alone, since the two spellings are compared with each other and not
  // across builds. The return type is deduced as a value, so the trace outlives the board it came
  // from.
  auto Trace = [](const std::string &Yaml) {
    ModuleBoard B(Build::Host, DefaultBoardWith(Yaml));
    B.BootAll();
    return B.TraceEntries();
  };
  // Under dxe-failures the service is written without "bs."; both spellings must end in the same
  // trace, line for line.
  std::vector<std::string> ByDxeFailures =
      Trace("dxe-failures: {services: [{service: LocateProtocol, call: 4, mode: absent}]}\n");
  EXPECT_EQ(ByDxeFailures, Trace("call-failures: [{service: bs.LocateProtocol, call: 4, mode: absent}]\n"));
  // Needed beside the comparison: if both spellings were ignored, two undisturbed boots would be
  // equal as well.
  EXPECT_THAT(ByDxeFailures, Contains("fault: bs.LocateProtocol #4 absent: NULL -> EFI_NOT_FOUND"));
}

TEST(CallFaults, BoardFileErrorsNameTheItem) {
  // The column points at the smallest piece at fault. In the first case "fs.Read" starts at column
  // 27; a mode that does not suit its service is a fault of the whole item, so that error points
  // at the brace in column 17.
  const struct {
    const char *Yaml, *Error;
  } kCases[] = {
      {"call-failures: [{service: fs.Read}]\n", "b.yaml:1:27: expected a service such as bs.CloseEvent"},
      {"call-failures: [{service: bs.CloseEvent, mode: sometimes}]\n",
       "b.yaml:1:48: expected error, warning or absent, found 'sometimes'"},
      {"call-failures: [{service: dxe-pcd.Get64, mode: error}]\n",
       "b.yaml:1:17: dxe-pcd.Get64 cannot fail in mode error"},
      {"call-failures: [{service: bs.Stall, call: 0}]\n", "b.yaml:1:43: calls are counted from 1"},
      {"call-failures: [{service: bs.Stall, status: EFI_NOPE}]\n", "b.yaml:1:45: unknown status 'EFI_NOPE'"},
      {"dxe-failures: {services: [{service: RaiseTPL}]}\n", "b.yaml:1:37: expected a boot service such as"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Yaml);
    std::string Message;
    try {
      // A new board for each case, so that settings applied before an error cannot reach the next
      // one.
      Board Target;
      ApplyBoardFile(ParseBoardFile(C.Yaml, "b.yaml"), Target);
    } catch (const BoardError &Error) {
      Message = Error.what();
    }
    // Message stays empty when nothing is thrown, and then this check fails. The expected texts
    // may stop early, for example before the list of services that follows "such as".
    EXPECT_THAT(Message, HasSubstr(C.Error));
  }
}
} // namespace
