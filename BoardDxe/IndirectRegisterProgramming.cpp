// The two host-bridge registers programmed at load: bit 31 set, bits 30:28
// cleared, bits 27:0 kept.
#include "BoardDxe.h"

static CONST UINT32 mProgrammedRegisters[] = {0x16F1C000, 0x16F1C400};

VOID ProgramIndirectRegisters(VOID) {
  for (UINT32 Index = 0; Index < sizeof(mProgrammedRegisters) / sizeof(mProgrammedRegisters[0]); Index++) {
    UINT32 Value = IndirectRegisterRead(mProgrammedRegisters[Index]);
    IndirectRegisterWrite(mProgrammedRegisters[Index], (Value & 0x0FFFFFFF) | 0x80000000);
  }
}
