/*
 * Applies the `processor` section of a board file to the board's processor model, changing only
 * what the section names and leaving the rest as it was.
 */
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Devices/Processor.h"

void ApplyProcessorSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "processor", {"cpuid", "tsc-step", "tsc-start", "msr", "dr2", "dr3", "dr7", "cr4"});
  Processor &Cpu = B.Cpu;
  if (const YAML::Node Mode = N["cpuid"]) {
    // The comparison is exact, so "Hardware" with a capital letter is refused.
    const std::string Text = R.Text(Mode, "cpuid");
    if (Text == "simulator") {
      Cpu.Mode = CpuidMode::Simulator;
    } else if (Text == "hardware") {
      Cpu.Mode = CpuidMode::Hardware;
    } else {
      R.Fail(Mode, "expected 'simulator' or 'hardware' for cpuid, found '" + Text + "'");
    }
  }
  if (const YAML::Node Step = N["tsc-step"]) {
    Cpu.TscStep = R.Number(Step, "tsc-step");
    if (Cpu.TscStep == 0) R.Fail(Step, "tsc-step must be at least 1, or timed waits never end");
  }
  if (const YAML::Node Start = N["tsc-start"]) Cpu.SetTsc(R.Number(Start, "tsc-start"));
  if (const YAML::Node Msrs = N["msr"]) {
    if (!Msrs.IsMap()) R.Fail(Msrs, "expected a map of MSR index to value for msr");
    // An MSR index is 32 bits wide and is limited to that, while the value is read without a limit
    // because MSRs hold 64 bits.
    for (const auto &Item : Msrs)
      Cpu.SetMsr(uint32_t(R.Number(Item.first, "MSR index", 0xFFFFFFFF)), R.Number(Item.second, "MSR value"));
  }
  // Each key serves both to find the node and as the name given to the number parser. A further
  // register needs an entry here and its key in the R.Keys list above.
  const std::pair<const char *, ProcessorRegister> kRegisters[] = {{"dr2", ProcessorRegister::Dr2},
                                                                   {"dr3", ProcessorRegister::Dr3},
                                                                   {"dr7", ProcessorRegister::Dr7},
                                                                   {"cr4", ProcessorRegister::Cr4}};
  for (const auto &[Key, Register] : kRegisters) {
    if (const YAML::Node Value = N[Key]) Cpu.SetRegister(Register, R.Number(Value, Key));
  }
}
