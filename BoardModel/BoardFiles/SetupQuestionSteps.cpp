/*
 * Installs the setup-question service and its trigger for the script, and compares a fixed set of
 * host-bridge registers across the driver's load. The caller takes one snapshot before the entry
 * point runs and hands it back afterwards; the second is taken while reporting. Both walk the same
 * address list in the same order, which is why they can be paired by index.
 */
#include "BoardFiles/SetupQuestionSteps.h"

namespace {
const char kSection[] = "Setup questions";
const uint32_t kProgrammedRegisters[] = {0x16F1C000, 0x16F1C400};
} // namespace

void InstallSetupQuestionServiceStep(ScriptContext &C, const ScriptStep &) {
  C.Target.SetupQuestions.Install(*C.Modules.Dxe, C.Target.Dxe());
  C.Out.AddFlag(kSection, "service installed", true);
}

// Installs the trigger and reports what reached the service because of it.
void InstallSetupTriggerStep(ScriptContext &C, const ScriptStep &) {
  // The number of questions so far marks where the new ones begin: with 3 before and 5 after the
  // trigger, entries 3 and 4 are reported.
  size_t Before = C.Target.SetupQuestions.Questions().size();
  C.Target.SetupQuestions.InstallTrigger(*C.Modules.Dxe, C.Target.Dxe());
  const auto &All = C.Target.SetupQuestions.Questions();
  std::vector<std::string> Handed;
  for (size_t Index = Before; Index < All.size(); Index++)
    Handed.push_back(All[Index].VariableName + " " + std::to_string(All[Index].Number));
  C.Out.AddList(kSection, "handed over at trigger " + std::to_string(C.Target.SetupQuestions.TriggersInstalled()),
                Handed);
}

RegisterValues ProgrammedRegisterValues(const Board &Target) {
  RegisterValues Values;
  for (uint32_t Address : kProgrammedRegisters)
    Values.emplace_back(Address, Target.Bridge.Register(Address));
  return Values;
}

void ReportProgrammedRegisters(const RegisterValues &Before, const Board &Target, Report &Out) {
  RegisterValues After = ProgrammedRegisterValues(Target);
  for (size_t Index = 0; Index < Before.size(); Index++)
    Out.AddValue(
        "Host-bridge registers", Hex(Before[Index].first),
        Hex(Before[Index].second) + " -> " + Hex(After[Index].second),
        JsonRecord({{"before", JsonNumber(Before[Index].second)}, {"after", JsonNumber(After[Index].second)}}));
}
