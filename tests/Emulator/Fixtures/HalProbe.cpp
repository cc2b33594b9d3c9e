// A small module for the emulator's tests, built as an x64 PE32+ image, as an
// IA-32 TE image and into the host tests: it reaches every primitive of the
// hardware facade, calls back into a service, and does the things a faulty
// module does, each from a function of its own.
#include "Hal.h"
#include "Pcd.h"

// Every primitive of the facade once, in a fixed order.
extern "C" UINTN EFIAPI ProbeHardware(UINTN Seed) {
  HalIoWrite8(0x80, (UINT8) Seed);
  HalIoWrite16(0x99CC, (UINT16) (Seed + 1));
  HalIoWrite32(0xCF8, 0x80000000u);
  UINTN Sum = HalIoRead32(0xCFC);
  Sum += HalIoRead8(0x3FD) + HalIoRead16(0x99CC);
  HalMmioWrite32(0xE00000C4, (UINT32) Seed);
  HalMmioWrite16(0xE0000004, 0x0006);
  HalMmioWrite8(0xE000000C, 0x10);
  Sum += HalMmioRead32(0xE0000000) + HalMmioRead16(0xE0000002) + HalMmioRead8(0xE0000008);
  HalWriteMsr(0xC0010058, 0x123456789ull + Seed);
  Sum += (UINTN) HalReadMsr(0xC0010058);
  HalWriteDr2(Seed);
  HalWriteDr3(Seed + 1);
  HalWriteDr7(0x400 | Seed);
  Sum += HalReadDr2() + HalReadDr3() + HalReadDr7();
  HalWriteCr4(HalReadCr4() | 0x8);
  UINT64 Before = HalReadTsc();
  HalCpuPause();
  Sum += (UINTN) (HalReadTsc() - Before);
  HAL_CPUID_REGISTERS Registers = {1, 2, 3, 4, 0x55};
  HalCpuid(&Registers);
  Sum += Registers.Eax + Registers.Esi;
  Sum += HalReadIdtBase();
  return Sum;
}

// Each argument lands in its own digit of the result.
extern "C" UINTN EFIAPI ProbeSum6(UINTN A, UINTN B, UINTN C, UINTN D, UINTN E, UINTN F) {
  return A + B * 0x10 + C * 0x100 + D * 0x1000 + E * 0x10000 + F * 0x100000;
}

typedef UINTN(EFIAPI *PROBE_SERVICE)(UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);

// An address the linker fixes up, so that the images carry a base
// relocation: a TE image without one runs only at its ImageBase, and the
// tests place it elsewhere.
extern "C" const PROBE_SERVICE mProbeSum6 = ProbeSum6;

// Calls Service with the arguments 1 to 6 and returns its result plus 1.
extern "C" UINTN EFIAPI ProbeCallService(PROBE_SERVICE Service) { return Service(1, 2, 3, 4, 5, 6) + 1; }

// Sets a 64-bit PCD entry through the table and reads it back into *Out.
extern "C" EFI_STATUS EFIAPI ProbePcd64(PCD_PPI *Pcd, UINTN Token, UINT32 Low, UINT32 High, UINT64 *Out) {
  EFI_STATUS Status = Pcd->Set64(Token, ((UINT64) High << 32) | Low);
  *Out = Pcd->Get64(Token);
  return Status;
}

extern "C" VOID EFIAPI ProbeWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *) Address = Value; }

extern "C" UINT32 EFIAPI ProbeRead32(UINTN Address) { return *(volatile UINT32 *) Address; }

// Uses about Bytes of stack (at most 2048) and returns their sum.
extern "C" UINTN EFIAPI ProbeStack(UINTN Bytes) {
  volatile UINT8 Buffer[2048];
  UINTN Sum = 0;
  for (UINTN Index = 0; Index < Bytes && Index < sizeof Buffer; Index++) {
    Buffer[Index] = (UINT8) Index;
    Sum += Buffer[Index];
  }
  return Sum;
}

// Never returns.
extern "C" VOID EFIAPI ProbeSpin(VOID) {
  volatile UINTN Count = 0;
  for (;;) {
    Count = Count + 1;
  }
}

extern "C" VOID EFIAPI ProbeTrap(VOID) { __builtin_trap(); }

typedef VOID(EFIAPI *PROBE_FUNCTION)(VOID);
extern "C" VOID EFIAPI ProbeJump(UINTN Address) { ((PROBE_FUNCTION) Address)(); }
