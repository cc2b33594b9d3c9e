// The boot processor's registers that the firmware reaches: model-specific
// registers, debug registers, CR4, the time-stamp counter and CPUID.
#pragma once
#include <cstdint>
#include <functional>
#include <map>

#include "Base/Trace.h"
#include "Hal/Hosted/HostedHardware.h"

// How CPUID answers the simulator's trap request (EAX 0xBACCD00B, EBX 2): a
// simulator changes SI, a processor leaves it alone (and a trap then never
// returns). Any other EBX is no request the simulator answers.
enum class CpuidMode { Simulator, Hardware };
constexpr uint32_t kSimulatorCpuidRequest = 0xBACCD00B;
constexpr uint32_t kSimulatorTrapRequest = 2;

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
  uint64_t Tsc() const { return Counter; }
  void SetTsc(uint64_t Value) { Counter = Value; }
  // Reads of the counter (and PAUSEs) in a row, with nothing else traced in
  // between, after which a wait is taken to never end: a counter that wraps
  // or crawls would otherwise hang the run. Both builds stop at the same
  // read, well inside the emulator's own instruction limit.
  static constexpr uint64_t kTscWaitBudget = 1'000'000;
  CpuidMode Mode = CpuidMode::Simulator;
  // Called when the simulator request meets a processor that does not answer
  // it, with the code in ECX.
  std::function<void(uint32_t Code)> OnUnansweredSimulatorRequest;

private:
  Trace &Log;
  // The configuration window register comes up enabled at 0xE0000000 for
  // 256 buses, as earlier firmware leaves it.
  std::map<uint32_t, uint64_t> Msrs{{0xC0010058, 0xE0000021}};
  uint64_t Registers[4] = {0, 0, 0x400, 0};
  uint64_t Counter = 0;
  uint64_t WaitReads = 0;
  size_t WaitMark = 0;
  void CountWaitRead();
};

const char *RegisterName(ProcessorRegister Register);
