// Hosted backend of the hardware facade: every primitive forwards to the
// hardware that the host program installed (the board model).
#pragma once

UINT8 HalIoRead8(UINT16 Port);
UINT16 HalIoRead16(UINT16 Port);
UINT32 HalIoRead32(UINT16 Port);
VOID HalIoWrite8(UINT16 Port, UINT8 Value);
VOID HalIoWrite16(UINT16 Port, UINT16 Value);
VOID HalIoWrite32(UINT16 Port, UINT32 Value);
VOID HalIoWrite32WithRegisters(UINT32 Edx, UINT32 Eax, UINT32 Ebx);
UINT8 HalMmioRead8(UINTN Address);
UINT16 HalMmioRead16(UINTN Address);
UINT32 HalMmioRead32(UINTN Address);
VOID HalMmioWrite8(UINTN Address, UINT8 Value);
VOID HalMmioWrite16(UINTN Address, UINT16 Value);
VOID HalMmioWrite32(UINTN Address, UINT32 Value);
UINT64 HalReadMsr(UINT32 Index);
UINT64 HalWriteMsr(UINT32 Index, UINT64 Value);
UINT64 HalReadTsc(VOID);
VOID HalCpuPause(VOID);
VOID HalCpuid(HAL_CPUID_REGISTERS *Registers);
UINTN HalReadDr2(VOID);
UINTN HalWriteDr2(UINTN Value);
UINTN HalReadDr3(VOID);
UINTN HalWriteDr3(UINTN Value);
UINTN HalReadDr7(VOID);
UINTN HalWriteDr7(UINTN Value);
UINTN HalReadCr4(VOID);
UINTN HalWriteCr4(UINTN Value);
UINTN HalReadIdtBase(VOID);
