#include "BoardFiles/Scenario.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "Base/BoardError.h"
#include "Base/GuidNames.h"
#include "BoardFiles/BoardHookConsumer.h"
#include "BoardFiles/DebugOutputReport.h"
#include "BoardFiles/PeiSteps.h"
#include "BoardFiles/S3BoardFile.h"
#include "BoardFiles/SetupQuestionSteps.h"
#include "Guid/BoardGuids.h"
#include "Protocol/BoardHook.h"
#include "Text/Hex.h"

namespace {
using StepFunction = std::function<void(ScriptContext &, const ScriptStep &)>;
using StepCheck = void (*)(const BoardFileReader &, const ScriptStep &, const Board &);

struct Step {
  const char *Name;
  StepFunction Run;
  // Checks the step's arguments as the board file is applied; a step
  // without one takes none.
  StepCheck Check = nullptr;
};

// Puts a hyphen before each byte except the first, so 0x00 0x12 0x34 gives 00-12-34. A Count of
// zero gives an empty string.
std::string Bytes(const uint8_t *Data, size_t Count) {
  std::string Out;
  for (size_t Index = 0; Index < Count; Index++)
    Out += (Index ? "-" : "") + HexDigits(Data[Index], 2);
  return Out;
}

// A consumer driver locates BOARD_HOOK_PROTOCOL, asks the constant slots and
// collects the LAN MAC addresses.
void ConsumerCallsBoardHook(ScriptContext &C, const ScriptStep &) {
  const std::string Section = "BOARD_HOOK_PROTOCOL consumer";
  Platform &P = *C.Modules.Dxe;
  C.Target.Log.Add("platform consumer locates BoardHookProtocol");
  // An empty result means the protocol could not be found. A slot that is there but NULL comes
  // back as the value 0 and is sorted out in the loop below.
  if (!BoardHookSlot(C.Target, P, 0)) {
    C.Out.AddFlag(Section, "located", false);
    return;
  }
  C.Out.AddFlag(Section, "located", true);
  // May dereference without a test because the lookup of slot 0 has already succeeded. The slot is
  // looked up afresh at each use rather than kept.
  auto SlotAddress = [&](unsigned Slot) { return *BoardHookSlot(C.Target, P, Slot); };
  // Names for slots 0 to 5 only; a non-NULL slot from 6 to 11 is reported under the plain word
  // "slot" and its number.
  const char *const kAnswers[] = {"Hook0", "Hook1", "Hook2", "Hook3", "GetLanMacAddresses", "Hook5"};
  std::vector<uint64_t> NullSlots;
  for (unsigned Slot = 0; Slot < 12; Slot++) {
    uint64_t Function = SlotAddress(Slot);
    if (Function == 0) {
      NullSlots.push_back(Slot);
      continue;
    }
    // Slot 4 needs buffers and its own way of calling, so it is called after the loop. The skip
    // comes after the NULL test, so an empty slot 4 still appears among the NULL slots.
    if (Slot == 4) continue;
    C.Target.Log.Add([&] { return "platform consumer calls slot " + std::to_string(Slot); });
    uint64_t Result = P.Call(Function, {0, 0});
    // Slot 1 answers with a number and is reported in full. The others answer with a BOOLEAN,
    // which is one byte wide, so only the low byte counts: 0x1200 reads as FALSE and 0x1201 as
    // TRUE.
    if (Slot == 1) {
      C.Out.AddNumber(Section, std::string(kAnswers[Slot]) + " (slot 1)", Result);
    } else {
      C.Out.AddFlag(Section, std::string(Slot < 6 ? kAnswers[Slot] : "slot") + " (slot " + std::to_string(Slot) + ")",
                    (Result & 0xFF) != 0, "TRUE", "FALSE");
    }
  }
  C.Out.AddNumbers(Section, "NULL slots", NullSlots);

  if (uint64_t GetLan = SlotAddress(4)) {
    LanMacAnswer Answer = CallGetLanMacAddresses(C.Target, P, GetLan);
    C.Out.Add(Section, "GetLanMacAddresses", StatusText(Answer.Status));
    // Points into Answer.Buffer, so it is valid only while Answer lives.
    const uint8_t *List1 = Answer.Buffer.data() + LAN_MAC_LIST1_OFFSET;
    // A first byte of zero means the list is empty. Otherwise the six bytes after it are printed,
    // and whatever follows them is not reported.
    for (auto [Name, List] :
         {std::pair{"LAN 1", List1}, std::pair{"LAN 2", static_cast<const uint8_t *>(Answer.List2.data())}})
      C.Out.Add(Section, Name, List[0] == 0 ? "no address" : Bytes(List + 1, 6));
  }
}

void ReadyToBoot(ScriptContext &C, const ScriptStep &) {
  C.Target.Dxe().SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "boot manager");
}

// Built once, on first use. A new row makes a step known, listed, checked and runnable together;
// IsPeiStep, not this table, decides in which phase it runs. Names must be unique, because the
// loops do not stop at the first match and a second row with the same name would run too.
const std::vector<Step> &Steps() {
  static const std::vector<Step> kSteps = {
      {"consumer-calls-board-hook", ConsumerCallsBoardHook},
      {"ready-to-boot", ReadyToBoot},
      {"install-setup-question-service", InstallSetupQuestionServiceStep},
      {"install-setup-trigger", InstallSetupTriggerStep},
      {"smm-ready-to-lock", SmmReadyToLockStep},
      {"create-s3-table", CreateS3TableStep, CheckCreateS3TableStep},
      {kDispatchBoardPeiStep, DispatchBoardPei},
      {"pei-install-bus-access-ppi", InstallBusAccessPpi},
      {"pei-install-channel-record-ppi", InstallChannelRecordPpi},
      {"pei-install-channel-apply-ppi", InstallChannelApplyPpi},
      {"pei-consumer-calls-board-hook", PeiConsumerCallsBoardHook},
  };
  return kSteps;
}
} // namespace

bool IsKnownScriptStep(const std::string &Name) {
  for (const auto &S : Steps()) {
    if (Name == S.Name) return true;
  }
  return false;
}

void CheckScript(const BoardFile &File, const Board &Target) {
  BoardFileReader R(File.Path);
  for (const auto &Item : File.Script) {
    for (const auto &S : Steps()) {
      if (Item.Name != S.Name) continue;
      if (S.Check != nullptr) {
        S.Check(R, Item, Target);
      } else if (Item.Arguments && !Item.Arguments.IsNull()) {
        R.Fail(Item.Arguments, "the script step " + Item.Name + " takes no arguments");
      }
    }
  }
}

std::string KnownScriptSteps() {
  std::string List;
  for (const auto &S : Steps())
    List += (List.empty() ? "" : ", ") + std::string(S.Name);
  return List;
}

Report Boot(Board &Target, const BoardFile &File, BootTarget Modules) {
  Report Out;
  Boot(Target, File, Modules, Out);
  return Out;
}

void Boot(Board &Target, const BoardFile &File, BootTarget Modules, Report &Out) {
  Out.Add("Board", "name", File.Name.empty() ? File.Path : File.Name);
  if (Modules.Dxe == nullptr || Modules.DxeEntry == 0) throw BoardError("no BoardDxe to boot");
  ScriptContext Context{Target, Modules, Out, File};

  // The PEI phase: the script's PEI steps in order, with BoardPei dispatched
  // where the script says, or first when it does not say.
  if (Modules.Pei != nullptr && Modules.PeiEntry != 0) {
    Target.StartPei(*Modules.Pei);
    if (std::none_of(File.Script.begin(), File.Script.end(),
                     [](const ScriptStep &Item) { return Item.Name == kDispatchBoardPeiStep; }))
      DispatchBoardPei(Context, {});
    for (const auto &Item : File.Script) {
      for (const auto &S : Steps()) {
        if (Item.Name == S.Name && IsPeiStep(Item.Name)) S.Run(Context, Item);
      }
    }
    ReportPeiPhase(Context);
  }

  DxeCore &Dxe = Target.StartDxe(*Modules.Dxe);
  if (Modules.DxeWaitsFor) {
    if (std::optional<std::string> Missing = Modules.DxeWaitsFor(Target)) {
      // A dispatcher never runs the driver: nothing of the script can reach it.
      Target.Log.Add("platform DXE dispatcher leaves BoardDxe: its dependency expression is not satisfied");
      Out.Add("BoardDxe", "entry point", "not dispatched: its dependency expression waits for " + *Missing);
      return;
    }
  }
  Target.Log.Add("platform DXE dispatcher starts BoardDxe");
  RegisterValues RegistersBefore = ProgrammedRegisterValues(Target);
  uint64_t Status = Modules.Dxe->Call(Modules.DxeEntry, {Dxe.ImageHandle(), Dxe.SystemTable()});
  Target.Log.Add([&] { return "platform BoardDxe returns " + StatusText(Status); });
  Out.Add("BoardDxe", "entry point", StatusText(Status));
  Out.AddFlag("BoardDxe", "BOARD_HOOK_PROTOCOL installed", Dxe.CountProtocol(BOARD_HOOK_PROTOCOL_GUID) != 0);
  ReportProgrammedRegisters(RegistersBefore, Target, Out);

  for (const auto &Item : File.Script) {
    for (const auto &S : Steps()) {
      if (Item.Name == S.Name && !IsPeiStep(Item.Name)) {
        Out.AddEntry("Script", "steps", Item.Name);
        S.Run(Context, Item);
      }
    }
  }
  ReportDebugOutput(Context);
  ReportS3Save(Context);
  Out.AddNumber("End of boot", "events still open", Dxe.LiveEventCount());
  Out.AddNumber("End of boot", "virtual time (us)", Dxe.Clock());
  Out.AddNumber("End of boot", "trace entries", Target.Log.Size());
  for (uint32_t Code : Target.PostCodes.Traps())
    Out.Add("End of boot", "error trap " + Hex(Code), "returned under the simulator");
}
