/*
 * Keeps the processor state that the firmware can read and write: MSRs, debug and control
 * registers, the time-stamp counter and CPUID. The counter moves only when it is read or a pause
 * runs, which makes waits repeatable. A wait that goes on too long without other traced activity
 * ends in a fault instead of hanging the model.
 */
#include "Devices/Processor.h"

#include "Base/BoardError.h"

const char *RegisterName(ProcessorRegister Register) {
  switch (Register) {
  case ProcessorRegister::Dr2: return "dr2";
  case ProcessorRegister::Dr3: return "dr3";
  case ProcessorRegister::Dr7: return "dr7";
  case ProcessorRegister::Cr4: return "cr4";
  }
  return "?";
}

// Looks without tracing, for use by other devices; an MSR that was never written reads as 0.
uint64_t Processor::Msr(uint32_t Index) const {
  auto It = Msrs.find(Index);
  return It == Msrs.end() ? 0 : It->second;
}

uint64_t Processor::ReadMsr(uint32_t Index) {
  uint64_t Value = Msr(Index);
  Log.Add([&] { return "msr.r " + Hex(Index) + " -> " + Hex(Value); });
  return Value;
}

void Processor::WriteMsr(uint32_t Index, uint64_t Value) {
  Log.Add([&] { return "msr.w " + Hex(Index) + " <- " + Hex(Value); });
  Msrs[Index] = Value;
}

uint64_t Processor::Register(ProcessorRegister Register) const { return Registers[int(Register)]; }

uint64_t Processor::ReadRegister(ProcessorRegister Register) {
  uint64_t Value = Registers[int(Register)];
  Log.Add([&] { return std::string("cpu.r ") + RegisterName(Register) + " -> " + Hex(Value); });
  return Value;
}

void Processor::WriteRegister(ProcessorRegister Register, uint64_t Value) {
  Log.Add([&] { return std::string("cpu.w ") + RegisterName(Register) + " <- " + Hex(Value); });
  Registers[int(Register)] = Value;
}

void Processor::CountWaitRead() {
  // A changed mark means something was offered to the trace since the last read, so the count
  // starts again. Reading the counter traces nothing itself, so a bare spin keeps adding up.
  if (Log.Offers() != WaitMark) {
    WaitMark = Log.Offers();
    WaitReads = 0;
  }
  if (++WaitReads > kTscWaitBudget)
    throw FirmwareFault(FirmwareFaultKind::Hang,
                        "firmware fault: a wait on the time-stamp counter did not end within " +
                            std::to_string(kTscWaitBudget) + " reads (counter at " + Hex(Counter) + ", step " +
                            Hex(TscStep) + ")");
}

uint64_t Processor::ReadTsc() {
  CountWaitRead();
  Counter += TscStep;
  return Counter;
}

void Processor::Pause() {
  CountWaitRead();
  Counter += TscStep;
}

void Processor::Cpuid(CpuidRegisters &Registers) {
  Log.Add([&] { return "cpuid eax=" + Hex(Registers.Eax) + " ecx=" + Hex(Registers.Ecx); });
  // The simulator knows its request by EAX and the trap sub-request in EBX.
  const bool SimulatorRequest = Registers.Eax == kSimulatorCpuidRequest && Registers.Ebx == kSimulatorTrapRequest;
  // Saved now because the next statement clears ECX, and the callback needs the code.
  const uint32_t Code = Registers.Ecx;
  // Every leaf reads as zero; ESI is untouched unless a simulator answers.
  Registers.Eax = Registers.Ebx = Registers.Ecx = Registers.Edx = 0;
  if (!SimulatorRequest) return;
  if (Mode == CpuidMode::Simulator) {
    // Only the low half of ESI changes: 0x12345678 becomes 0x12340001.
    Registers.Esi = (Registers.Esi & 0xFFFF0000u) | 0x0001;
  } else if (OnUnansweredSimulatorRequest) {
    OnUnansweredSimulatorRequest(Code);
  }
}
