/*
 * Applies the processor and uart sections to the board's Cpu and Uart. Both functions refuse
 * unknown keys first and then change just the settings whose keys are present, so the others keep
 * the values they had. Values are stored as they are read: an error part of the way through leaves
 * the earlier ones set.
 */
#include "BoardFiles/DeviceSections.h"

#include "Board.h"

void ApplyProcessorSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "processor", {"cpuid", "tsc-step", "tsc-start", "msr", "dr2", "dr3", "dr7", "cr4"});
  Processor &Cpu = B.Cpu;
  if (const YAML::Node Mode = N["cpuid"]) {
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
    // The map's keys are numbers too and follow the same rules as values, so an index may be
    // written in decimal or as 0x. It is limited to 32 bits, the value to 64.
    for (const auto &Item : Msrs)
      Cpu.SetMsr(uint32_t(R.Number(Item.first, "MSR index", 0xFFFFFFFF)), R.Number(Item.second, "MSR value"));
  }
  // The key serves both for the lookup and as the name in error messages. A register added here
  // must also be added to the list given to Keys, or its key is refused as unknown.
  const std::pair<const char *, ProcessorRegister> kRegisters[] = {{"dr2", ProcessorRegister::Dr2},
                                                                   {"dr3", ProcessorRegister::Dr3},
                                                                   {"dr7", ProcessorRegister::Dr7},
                                                                   {"cr4", ProcessorRegister::Cr4}};
  for (const auto &[Key, Register] : kRegisters) {
    if (const YAML::Node Value = N[Key]) Cpu.SetRegister(Register, R.Number(Value, Key));
  }
}

void ApplyUartSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "uart", {"transmit", "busy-reads", "empty-reads", "received", "mmio-base"});
  Uart16550 &Uart = B.Uart;
  if (const YAML::Node Model = N["transmit"]) {
    std::string Text = R.Text(Model, "transmit");
    if (Text == "ready") {
      Uart.Model = Uart16550::TransmitModel::Ready;
    } else if (Text == "slow") {
      Uart.Model = Uart16550::TransmitModel::Slow;
    } else if (Text == "never") {
      Uart.Model = Uart16550::TransmitModel::Never;
    } else {
      R.Fail(Model, "expected ready, slow or never for transmit, found '" + Text + "'");
    }
  }
  // The limit also ensures that the 64-bit number fits the cast to unsigned.
  if (N["busy-reads"]) Uart.BusyReads = unsigned(R.Number(N["busy-reads"], "busy-reads", 1000000));
  if (N["empty-reads"]) Uart.EmptyReads = unsigned(R.Number(N["empty-reads"], "empty-reads", 1000000));
  if (N["received"]) Uart.Input = R.Text(N["received"], "received");
  if (const YAML::Node Base = N["mmio-base"]) {
    uint64_t Address = R.Number(Base, "mmio-base");
    // Tested before MapMmio, so that a clash is reported at the mmio-base value. The text in
    // Conflict completes the sentence begun here.
    if (auto Conflict = B.Devices.WindowConflict(Address, Uart16550::kMmioSize))
      R.Fail(Base, "a memory-mapped UART at " + Hex(Address) + " " + *Conflict);
    // Maps the board's own Uart object, so the settings made above hold for the memory window too.
    B.Devices.MapMmio(Address, Uart16550::kMmioSize, Uart, "memory-mapped UART");
  }
}
