/*
 * Plays the platform's side of the PEI phase around BoardPei. One step starts the module's entry
 * point, three install PPIs, and one acts as another module that finds and calls BOARD_HOOK_PPI.
 * They act on the shared board in the script context, and results go to its report. ReportPeiPhase
 * then reads what is left in the bus history, the PCD database and the PPI records, so it has to
 * run after the steps it describes.
 */
#include "BoardFiles/PeiSteps.h"

#include "Base/BoardError.h"
#include "Guid/BoardGuids.h"
#include "Ppi/BoardHook.h"

namespace {
const char *const kSection = "BoardPei";
constexpr uint64_t kPcdBoardIdentifier = 584;
constexpr uint64_t kPcdDeviceIdentifier = 571;

// Gives the platform that runs BoardPei, or throws if there is none, so the steps that call into
// the module need no null check of their own.
Platform &PeiPlatform(ScriptContext &C) {
  if (C.Modules.Pei == nullptr) throw BoardError("no platform runs BoardPei");
  return *C.Modules.Pei;
}

// A PCD's value and whether the firmware wrote it; JSON null when absent.
void AddPcdFact(Report &Out, const std::string &Key, PcdDatabase &Pcd, uint64_t Token) {
  // Has is asked before Peek, so a missing token is reported as null. A token that exists but was
  // not written still shows its value, with `written` false.
  if (!Pcd.Has(Token)) return Out.AddValue(kSection, Key, "not in the PEI PCD database", "null");
  const uint64_t Value = Pcd.Peek(Token);
  Out.AddValue(kSection, Key, Hex(Value) + (Pcd.WasSet(Token) ? "" : " (build default, not written)"),
               JsonRecord({{"value", JsonNumber(Value)}, {"written", Pcd.WasSet(Token) ? "true" : "false"}}));
}
} // namespace

// Runs BoardPei's entry point once, unless its dependency expression is unsatisfied.
void DispatchBoardPei(ScriptContext &C, const ScriptStep &) {
  Platform &P = PeiPlatform(C);
  PeiCore &Pei = C.Target.Pei();
  // The check is optional. When it is set and names something missing, the step reports that and
  // returns without calling the module; the script itself goes on.
  if (C.Modules.PeiWaitsFor) {
    if (std::optional<std::string> Missing = C.Modules.PeiWaitsFor(C.Target)) {
      C.Target.Log.Add("platform PEI dispatcher leaves BoardPei: its dependency expression is not satisfied");
      C.Out.Add(kSection, "entry point", "not dispatched: its dependency expression waits for " + *Missing);
      return;
    }
  }
  C.Target.Log.Add("platform PEI dispatcher starts BoardPei");
  // A PEIM entry point takes a file handle and the PEI services pointer; the handle is passed as
  // 0. The result is converted from the module's own status form before StatusText names it.
  uint64_t Status = P.FromModuleStatus(P.Call(C.Modules.PeiEntry, {0, Pei.Services()}));
  C.Target.Log.Add([&] { return "platform BoardPei returns " + StatusText(Status); });
  C.Out.Add(kSection, "entry point", StatusText(Status));
}

// None of these three steps checks whether BoardPei was dispatched, so a script can install a PPI
// before or after it.
void InstallBusAccessPpi(ScriptContext &C, const ScriptStep &) { C.Target.PeiPpis().InstallBusAccess(); }
void InstallChannelRecordPpi(ScriptContext &C, const ScriptStep &) { C.Target.PeiPpis().InstallChannelRecord(); }
void InstallChannelApplyPpi(ScriptContext &C, const ScriptStep &) { C.Target.PeiPpis().InstallChannelApply(); }

// Reads the PPI out of the module's memory and calls its functions through the pointers found
// there, as a separate PEI module would. A PPI that is not found is a reported result, not an
// error.
void PeiConsumerCallsBoardHook(ScriptContext &C, const ScriptStep &) {
  Platform &P = PeiPlatform(C);
  // Slot addresses must use the module's pointer size, which can differ from the host's. Slot 3
  // lies at offset 12 with 4-byte pointers and at 24 with 8-byte ones.
  const unsigned Size = P.PointerSize();
  C.Target.Log.Add("platform consumer locates BoardHookPpi");
  std::optional<uint64_t> Ppi = C.Target.Pei().FindPpi(BOARD_HOOK_PPI_GUID);
  if (!Ppi) {
    C.Out.Add(kSection, "BOARD_HOOK_PPI consumer", "not located");
    return;
  }
  std::vector<uint64_t> NullSlots;
  // The number of slots comes from the host's own structure and pointer size, which cancel out;
  // only the stride uses the module's size.
  for (unsigned Slot = 0; Slot < sizeof(BOARD_HOOK_PPI) / sizeof(VOID *); Slot++) {
    if (P.LoadPointer(*Ppi + Slot * Size) == 0) NullSlots.push_back(Slot);
  }
  C.Out.AddNumbers(kSection, "BOARD_HOOK_PPI NULL slots", NullSlots);
  // Slot 2 holds GetBoardValue and slot 3 GetBoardFlag. A NULL slot is not called; it appears only
  // in the list above.
  if (uint64_t GetBoardValue = P.LoadPointer(*Ppi + 2 * Size)) {
    // One 8-byte region takes both outputs: the 32-bit value at offset 0 and the one-byte flag at
    // offset 4. Both are reported even when the status is an error, so read them together with it.
    uint64_t Answers = P.AllocateRegion("BOARD_HOOK_PPI consumer's answers", 8);
    C.Target.Log.Add("platform consumer calls GetBoardValue");
    uint64_t Status = P.FromModuleStatus(P.Call(GetBoardValue, {0, 0, Answers, Answers + 4}));
    const uint32_t Value = P.Mem().Load<uint32_t>(Answers);
    const bool Flag = P.Mem().Load<uint8_t>(Answers + 4) != 0;
    C.Out.AddValue(kSection, "BOARD_HOOK_PPI GetBoardValue",
                   StatusText(Status) + ", value " + Hex(Value) + ", " + (Flag ? "TRUE" : "FALSE"),
                   JsonRecord({{"status", JsonString(StatusText(Status))},
                               {"value", JsonNumber(Value)},
                               {"flag", Flag ? "true" : "false"}}));
  }
  if (uint64_t GetBoardFlag = P.LoadPointer(*Ppi + 3 * Size)) {
    C.Target.Log.Add("platform consumer calls GetBoardFlag");
    // BOOLEAN is one byte, and the rest of the return register may hold leftovers. A return of
    // 0x1200 therefore counts as FALSE.
    C.Out.AddFlag(kSection, "BOARD_HOOK_PPI GetBoardFlag",
                  (P.Call(GetBoardFlag, std::span<const uint64_t>{}) & 0xFF) != 0, "TRUE", "FALSE");
  }
}

// Works only from recorded state and calls nothing in the module, so it can also run when BoardPei
// was not dispatched.
void ReportPeiPhase(ScriptContext &C) {
  Board &B = C.Target;
  PeiCore &Pei = B.Pei();
  C.Out.AddFlag(kSection, "BOARD_HOOK_PPI installed", Pei.CountPpi(BOARD_HOOK_PPI_GUID) != 0);

  // Lists of records: their text joined, their JSON an array.
  auto AddRecords = [&](const std::string &Key, const std::vector<std::pair<std::string, std::string>> &Items) {
    std::string Text;
    std::vector<std::string> Json;
    for (const auto &[ItemText, ItemJson] : Items) {
      Text += (Text.empty() ? "" : ", ") + ItemText;
      Json.push_back(ItemJson);
    }
    // An empty list reads "none" in the text but stays an empty array in JSON, so consumers always
    // get an array.
    C.Out.AddValue(kSection, Key, Items.empty() ? "none" : Text, JsonArray(Json));
  };

  std::optional<uint8_t> IdentifierByte;
  std::vector<std::pair<std::string, std::string>> Programming;
  for (const BusAccess &A : B.PeiBus.History()) {
    // Bit 63 marks an error status, so failed accesses are left out: the report shows bytes that
    // were really transferred. Accesses on other buses are skipped too.
    if ((A.Status >> 63) != 0 || A.Bus != DeviceBus::kBoardBus) continue;
    // Each successful read of register 0 replaces the one before, so the last one is reported.
    if (!A.Write && A.Address == DeviceBus::kBoardIdentifier && A.Register == 0) IdentifierByte = A.Value;
    // The writes keep the order of the bus history, and repeated writes to one register are all
    // listed.
    if (A.Write && A.Address == DeviceBus::kSetupDevice)
      Programming.push_back({"(" + std::to_string(A.Register) + ", " + Hex(A.Value) + ")",
                             JsonRecord({{"register", JsonNumber(A.Register)}, {"value", JsonNumber(A.Value)}})});
  }
  // An optional keeps "not read" apart from a byte that was read as 0.
  if (IdentifierByte) {
    C.Out.AddNumber(kSection, "board identifier byte", *IdentifierByte, true);
  } else {
    C.Out.AddValue(kSection, "board identifier byte", "not read", "null");
  }
  AddPcdFact(C.Out, "PcdBoardIdentifier (584)", B.PeiPcd, kPcdBoardIdentifier);
  AddPcdFact(C.Out, "device 0x33 identifier, PcdDeviceIdentifier (571)", B.PeiPcd, kPcdDeviceIdentifier);
  AddRecords("device 0x33 programming writes", Programming);

  std::vector<std::pair<std::string, std::string>> Channels, Applied;
  for (const auto &Ch : B.PeiPpis().Channels())
    Channels.push_back({Hex(Ch.Mask) + " as " + std::to_string(Ch.Number),
                        JsonRecord({{"mask", JsonNumber(Ch.Mask)}, {"number", JsonNumber(Ch.Number)}})});
  for (const auto &A : B.PeiPpis().AppliedRecords())
    Applied.push_back({A.Record + " to " + Hex(A.Mask),
                       JsonRecord({{"record", JsonString(A.Record)}, {"mask", JsonNumber(A.Mask)}})});
  AddRecords("channels registered", Channels);
  AddRecords("channel records applied", Applied);
}
