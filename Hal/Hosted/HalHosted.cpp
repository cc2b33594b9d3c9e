// The hosted facade: each primitive becomes one call on the installed hardware.
#include <cstdio>
#include <cstdlib>

#include "Hal.h"
#include "HostedHardware.h"

namespace {
// Shared by all the primitives below and not owned. The HostPlatform constructor points it at its
// board and the destructor sets it back to null, so module code may run only between the two.
HostedHardware *gHardware = nullptr;
}

void SetHostedHardware(HostedHardware *Hardware) { gHardware = Hardware; }

HostedHardware &CurrentHostedHardware() {
  // The primitives have no way to report an error and no honest value to return, so a call with
  // nothing installed ends the process. Callers can therefore use the reference unchecked.
  if (gHardware == nullptr) {
    std::fputs("hosted facade used with no board installed\n", stderr);
    std::abort();
  }
  return *gHardware;
}

// Sizes are in bytes. The model answers in 64 bits and the cast keeps the low part: 0x1FF read at
// size 1 gives 0xFF.
UINT8 HalIoRead8(UINT16 Port) { return (UINT8) CurrentHostedHardware().PortRead(Port, 1); }
UINT16 HalIoRead16(UINT16 Port) { return (UINT16) CurrentHostedHardware().PortRead(Port, 2); }
UINT32 HalIoRead32(UINT16 Port) { return (UINT32) CurrentHostedHardware().PortRead(Port, 4); }
VOID HalIoWrite8(UINT16 Port, UINT8 Value) { CurrentHostedHardware().PortWrite(Port, 1, Value); }
VOID HalIoWrite16(UINT16 Port, UINT16 Value) { CurrentHostedHardware().PortWrite(Port, 2, Value); }
VOID HalIoWrite32(UINT16 Port, UINT32 Value) { CurrentHostedHardware().PortWrite(Port, 4, Value); }
// Edx goes through whole, not cut to a 16-bit port as in HalIoWrite32, because the model may look
// at its upper half.
VOID HalIoWrite32WithRegisters(UINT32 Edx, UINT32 Eax, UINT32 Ebx) {
  CurrentHostedHardware().PortWriteWithRegisters(Edx, Eax, Ebx);
}
// Address is a number for the model to resolve; it is not dereferenced here.
UINT8 HalMmioRead8(UINTN Address) { return (UINT8) CurrentHostedHardware().MemoryRead(Address, 1); }
UINT16 HalMmioRead16(UINTN Address) { return (UINT16) CurrentHostedHardware().MemoryRead(Address, 2); }
UINT32 HalMmioRead32(UINTN Address) { return (UINT32) CurrentHostedHardware().MemoryRead(Address, 4); }
VOID HalMmioWrite8(UINTN Address, UINT8 Value) { CurrentHostedHardware().MemoryWrite(Address, 1, Value); }
VOID HalMmioWrite16(UINTN Address, UINT16 Value) { CurrentHostedHardware().MemoryWrite(Address, 2, Value); }
VOID HalMmioWrite32(UINTN Address, UINT32 Value) { CurrentHostedHardware().MemoryWrite(Address, 4, Value); }
UINT64 HalReadMsr(UINT32 Index) { return CurrentHostedHardware().ReadMsr(Index); }
UINT64 HalWriteMsr(UINT32 Index, UINT64 Value) {
  CurrentHostedHardware().WriteMsr(Index, Value);
  // Returns what was passed in, with no read back, as the native backend does; HalOrMsr hands this
  // on as its result.
  return Value;
}
UINT64 HalReadTsc(VOID) { return CurrentHostedHardware().ReadTsc(); }
VOID HalCpuPause(VOID) { CurrentHostedHardware().Pause(); }
VOID HalCpuid(HAL_CPUID_REGISTERS *Registers) {
  // Both structures are filled by position, so their members must stay in the same order. The
  // caller's copy changes only once Cpuid has returned.
  CpuidRegisters Regs{Registers->Eax, Registers->Ebx, Registers->Ecx, Registers->Edx, Registers->Esi};
  CurrentHostedHardware().Cpuid(Regs);
  *Registers = {Regs.Eax, Regs.Ebx, Regs.Ecx, Regs.Edx, Regs.Esi};
}

// Name serves twice, pasted into the function names and as the ProcessorRegister enumerator, so
// the two spellings must agree.
#define HOSTED_REGISTER(Name)                                                                                          \
  UINTN HalRead##Name(VOID) { return (UINTN) CurrentHostedHardware().ReadRegister(ProcessorRegister::Name); }          \
  UINTN HalWrite##Name(UINTN Value) {                                                                                  \
    CurrentHostedHardware().WriteRegister(ProcessorRegister::Name, Value);                                             \
    return Value;                                                                                                      \
  }
HOSTED_REGISTER(Dr2)
HOSTED_REGISTER(Dr3)
HOSTED_REGISTER(Dr7)
HOSTED_REGISTER(Cr4)
#undef HOSTED_REGISTER

UINTN HalReadIdtBase(VOID) { return (UINTN) CurrentHostedHardware().ReadIdtBase(); }
