// The hardware facade: the only way module code reaches ports, device memory,
// processor registers, CPUID, the time-stamp counter and the IDT register.
// The build picks the backend: Native/ (one instruction each, for the
// images) or Hosted/ (forwards to the board model, for the host build).
#pragma once
#include "Uefi/UefiBaseType.h"

typedef struct {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
  UINT32 Esi;
} HAL_CPUID_REGISTERS;

#include "HalBackend.h"

// Reads an MSR, ORs Value into it and writes it back; returns the new value.
static inline UINT64 HalOrMsr(UINT32 Index, UINT64 Value) { return HalWriteMsr(Index, HalReadMsr(Index) | Value); }
