// The fatal-error trap: puts the code on the POST-code port and, on hardware,
// scrolls it through the eight-digit POST display until the machine is reset.
#include "DebugLib.h"
#include "Hal.h"

#define TRAP_MARKER_PORT 0xE0
#define TRAP_MARKER 0xDEAD
#define POST_CODE_PORT 0x80
#define SIMULATOR_CPUID_REQUEST 0xBACCD00Bu
#define MSR_PSTATE_STATUS 0xC0010063u
#define MSR_PSTATE_DEFINITION 0xC0010064u
// Each display step lasts 2.5 s.
#define DISPLAY_STEP_MICROSECONDS 2500000ull

namespace {
inline UINT64 RotateLeft64(UINT64 Value, unsigned Count) { return (Value << Count) | (Value >> (64 - Count)); }

// A simulator answers CPUID request 0xBACCD00B (EBX 2, ECX the trap code) by
// changing SI; a processor leaves SI alone. The facade keeps and restores the
// registers that CPUID touches.
BOOLEAN IsRunningOnSimulator(UINT32 Code) {
  HAL_CPUID_REGISTERS Registers = {SIMULATOR_CPUID_REQUEST, 2, Code, 0, 0};
  HalCpuid(&Registers);
  return (Registers.Esi & 0xFFFF) != 0 ? TRUE : FALSE;
}

// Waits one display step at the frequency of the current P-state, measured
// with the time-stamp counter.
VOID WaitDisplayStep(VOID) {
  UINT64 PState = HalReadMsr(MSR_PSTATE_STATUS) & 0x7;
  UINT64 Definition = HalReadMsr((UINT32) (MSR_PSTATE_DEFINITION + PState));
  UINT64 Frequency = Definition & 0xFF;
  UINT64 Divisor = (Definition >> 8) & 0x3F;
  if (Divisor == 0) Divisor = 1;
  UINT64 Ticks = (Frequency * 200000000ull / Divisor) * DISPLAY_STEP_MICROSECONDS / 1000000ull;
  UINT64 Deadline = HalReadTsc() + Ticks;
  while (HalReadTsc() <= Deadline) {
    HalCpuPause();
  }
}
} // namespace

BOOLEAN ErrorTrap(UINT32 Code) {
  HalIoWrite16(TRAP_MARKER_PORT, TRAP_MARKER);
  HalIoWrite32(POST_CODE_PORT, Code);
  if (IsRunningOnSimulator(Code)) return FALSE;

  // DEAD, the code and a gap of zeros run through the display two digits at a
  // time, in a cycle of six.
  UINT64 Pattern = ((UINT64) TRAP_MARKER << 48) | ((UINT64) Code << 16);
  for (;;) {
    for (UINTN Step = 0; Step < 6; Step++) {
      Pattern = RotateLeft64(Pattern, 8);
      HalIoWrite32(POST_CODE_PORT, (UINT32) Pattern);
      WaitDisplayStep();
    }
    Pattern = RotateLeft64(Pattern, 16);
  }
}
