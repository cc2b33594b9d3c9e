// Placeholders until the debug output lands: the trap returns at once and
// DebugPrint prints nothing.
#include "DebugLib.h"

BOOLEAN ErrorTrap(UINT32 Code) {
  (VOID) Code;
  return FALSE;
}

VOID EFIAPI DebugPrint(UINT64 ErrorLevel, CONST CHAR8 *Format, ...) {
  (VOID) ErrorLevel;
  (VOID) Format;
}

EFI_STATUS DebugOutputInit(VOID) { return EFI_SUCCESS; }
