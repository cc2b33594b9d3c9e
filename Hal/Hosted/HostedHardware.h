// What the hosted facade forwards to. The board model implements it; the
// host program installs one instance before it runs module code.
#pragma once
#include <cstdint>

enum class ProcessorRegister { Dr2, Dr3, Dr7, Cr4 };

struct CpuidRegisters {
  uint32_t Eax, Ebx, Ecx, Edx, Esi;
};

class HostedHardware {
public:
  virtual ~HostedHardware() = default;
  virtual uint64_t PortRead(uint16_t Port, unsigned Size) = 0;
  virtual void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) = 0;
  // A 32-bit OUT of EAX to port DX (the low half of EDX) whose EDX and EBX a
  // device may read as well.
  virtual void PortWriteWithRegisters(uint32_t Edx, uint32_t Eax, uint32_t Ebx) = 0;
  virtual uint64_t MemoryRead(uint64_t Address, unsigned Size) = 0;
  virtual void MemoryWrite(uint64_t Address, unsigned Size, uint64_t Value) = 0;
  virtual uint64_t ReadMsr(uint32_t Index) = 0;
  virtual void WriteMsr(uint32_t Index, uint64_t Value) = 0;
  virtual uint64_t ReadRegister(ProcessorRegister Register) = 0;
  virtual void WriteRegister(ProcessorRegister Register, uint64_t Value) = 0;
  virtual uint64_t ReadTsc() = 0;
  virtual void Pause() = 0;
  virtual void Cpuid(CpuidRegisters &Registers) = 0;
  virtual uint64_t ReadIdtBase() = 0;
};

// Installs the hardware that the hosted facade forwards to; nullptr removes it.
void SetHostedHardware(HostedHardware *Hardware);
HostedHardware &CurrentHostedHardware();
