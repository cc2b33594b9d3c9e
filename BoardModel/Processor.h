// The boot processor's registers that the firmware reaches: model-specific
// registers, debug registers, CR4, the time-stamp counter and CPUID.
#pragma once
#include <cstdint>
#include <map>

#include "Hal/Hosted/HostedHardware.h"
#include "Trace.h"

class Processor {
public:
  explicit Processor(Trace &Log) : Log(Log) {}
  uint64_t ReadMsr(uint32_t Index);
  void WriteMsr(uint32_t Index, uint64_t Value);
  uint64_t ReadRegister(ProcessorRegister Register);
  void WriteRegister(ProcessorRegister Register, uint64_t Value);
  uint64_t ReadTsc();
  void Pause();
  void Cpuid(CpuidRegisters &Registers);

  // Board-file set-up and inspection, not traced.
  void SetMsr(uint32_t Index, uint64_t Value) { Msrs[Index] = Value; }
  uint64_t Msr(uint32_t Index) const;
  uint64_t Register(ProcessorRegister Register) const;
  void SetRegister(ProcessorRegister Register, uint64_t Value) { Registers[int(Register)] = Value; }
  // Counter ticks added by every read of the time-stamp counter and by PAUSE.
  uint64_t TscStep = 1000;

private:
  Trace &Log;
  std::map<uint32_t, uint64_t> Msrs;
  uint64_t Registers[4] = {0, 0, 0x400, 0};
  uint64_t Tsc = 0;
};

const char *RegisterName(ProcessorRegister Register);
