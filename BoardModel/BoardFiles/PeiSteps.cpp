#include "BoardFiles/PeiSteps.h"

#include "Base/BoardError.h"
#include "Guid/BoardGuids.h"
#include "Ppi/BoardHook.h"

namespace {
const char *const kSection = "BoardPei";
constexpr uint64_t kPcdBoardIdentifier = 584;
constexpr uint64_t kPcdDeviceIdentifier = 571;

Platform &PeiPlatform(ScriptContext &C) {
  if (C.Modules.Pei == nullptr) throw BoardError("no platform runs BoardPei");
  return *C.Modules.Pei;
}

std::string PcdFact(PcdDatabase &Pcd, uint64_t Token) {
  if (!Pcd.Has(Token)) return "not in the PEI PCD database";
  return Hex(Pcd.Peek(Token)) + (Pcd.WasSet(Token) ? "" : " (build default, not written)");
}
} // namespace

void DispatchBoardPei(ScriptContext &C, const ScriptStep &) {
  Platform &P = PeiPlatform(C);
  PeiCore &Pei = C.Target.Pei();
  if (C.Modules.PeiWaitsFor) {
    if (std::optional<std::string> Missing = C.Modules.PeiWaitsFor(C.Target)) {
      C.Target.Log.Add("platform PEI dispatcher leaves BoardPei: its dependency expression is not satisfied");
      C.Out.Add(kSection, "entry point", "not dispatched: its dependency expression waits for " + *Missing);
      return;
    }
  }
  C.Target.Log.Add("platform PEI dispatcher starts BoardPei");
  uint64_t Status = P.FromModuleStatus(P.Call(C.Modules.PeiEntry, {0, Pei.Services()}));
  C.Target.Log.Add("platform BoardPei returns " + StatusText(Status));
  C.Out.Add(kSection, "entry point", StatusText(Status));
}

void InstallBusAccessPpi(ScriptContext &C, const ScriptStep &) { C.Target.PeiPpis().InstallBusAccess(); }
void InstallChannelRecordPpi(ScriptContext &C, const ScriptStep &) { C.Target.PeiPpis().InstallChannelRecord(); }
void InstallChannelApplyPpi(ScriptContext &C, const ScriptStep &) { C.Target.PeiPpis().InstallChannelApply(); }

void PeiConsumerCallsBoardHook(ScriptContext &C, const ScriptStep &) {
  Platform &P = PeiPlatform(C);
  const unsigned Size = P.PointerSize();
  C.Target.Log.Add("platform consumer locates BoardHookPpi");
  std::optional<uint64_t> Ppi = C.Target.Pei().FindPpi(BOARD_HOOK_PPI_GUID);
  if (!Ppi) {
    C.Out.Add(kSection, "BOARD_HOOK_PPI consumer", "not located");
    return;
  }
  std::string NullSlots;
  for (unsigned Slot = 0; Slot < sizeof(BOARD_HOOK_PPI) / sizeof(VOID *); Slot++) {
    if (P.LoadPointer(*Ppi + Slot * Size) == 0) NullSlots += (NullSlots.empty() ? "" : ", ") + std::to_string(Slot);
  }
  C.Out.Add(kSection, "BOARD_HOOK_PPI NULL slots", NullSlots);
  if (uint64_t GetBoardValue = P.LoadPointer(*Ppi + 2 * Size)) {
    uint64_t Answers = P.AllocateRegion("BOARD_HOOK_PPI consumer's answers", 8);
    C.Target.Log.Add("platform consumer calls GetBoardValue");
    uint64_t Status = P.FromModuleStatus(P.Call(GetBoardValue, {0, 0, Answers, Answers + 4}));
    C.Out.Add(kSection, "BOARD_HOOK_PPI GetBoardValue",
              StatusText(Status) + ", value " + Hex(P.Mem().Load<uint32_t>(Answers)) + ", " +
                  (P.Mem().Load<uint8_t>(Answers + 4) ? "TRUE" : "FALSE"));
  }
  if (uint64_t GetBoardFlag = P.LoadPointer(*Ppi + 3 * Size)) {
    C.Target.Log.Add("platform consumer calls GetBoardFlag");
    C.Out.Add(kSection, "BOARD_HOOK_PPI GetBoardFlag",
              (P.Call(GetBoardFlag, std::span<const uint64_t>{}) & 0xFF) ? "TRUE" : "FALSE");
  }
}

void ReportPeiPhase(ScriptContext &C) {
  Board &B = C.Target;
  PeiCore &Pei = B.Pei();
  C.Out.Add(kSection, "BOARD_HOOK_PPI installed", Pei.CountPpi(BOARD_HOOK_PPI_GUID) ? "yes" : "no");

  std::optional<uint8_t> IdentifierByte;
  std::string Programming;
  for (const BusAccess &A : B.PeiBus.History()) {
    if ((A.Status >> 63) != 0 || A.Bus != DeviceBus::kBoardBus) continue;
    if (!A.Write && A.Address == DeviceBus::kBoardIdentifier && A.Register == 0) IdentifierByte = A.Value;
    if (A.Write && A.Address == DeviceBus::kSetupDevice)
      Programming += (Programming.empty() ? "(" : ", (") + std::to_string(A.Register) + ", " + Hex(A.Value) + ")";
  }
  C.Out.Add(kSection, "board identifier byte", IdentifierByte ? Hex(*IdentifierByte) : "not read");
  C.Out.Add(kSection, "PcdBoardIdentifier (584)", PcdFact(B.PeiPcd, kPcdBoardIdentifier));
  C.Out.Add(kSection, "device 0x33 identifier, PcdDeviceIdentifier (571)", PcdFact(B.PeiPcd, kPcdDeviceIdentifier));
  C.Out.Add(kSection, "device 0x33 programming writes", Programming.empty() ? "none" : Programming);

  std::string Channels, Applied;
  for (const auto &Ch : B.PeiPpis().Channels())
    Channels += (Channels.empty() ? "" : ", ") + Hex(Ch.Mask) + " as " + std::to_string(Ch.Number);
  for (const auto &A : B.PeiPpis().AppliedRecords())
    Applied += (Applied.empty() ? "" : ", ") + A.Record + " to " + Hex(A.Mask);
  C.Out.Add(kSection, "channels registered", Channels.empty() ? "none" : Channels);
  C.Out.Add(kSection, "channel records applied", Applied.empty() ? "none" : Applied);
}
