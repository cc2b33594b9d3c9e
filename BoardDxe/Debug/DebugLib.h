// The debug output of BoardDxe as the rest of the driver uses it: the fatal
// error trap, DebugPrint and the constructor step of the output channels.
#pragma once
#include "Uefi/UefiBaseType.h"

// Level of the S3 save library's messages (bit 50).
#define DEBUG_LEVEL_S3 0x0004000000000000ull

// Puts Code on the POST-code port; on hardware it never returns, under a
// simulator it returns FALSE.
BOOLEAN ErrorTrap(UINT32 Code);

VOID EFIAPI DebugPrint(UINT64 ErrorLevel, CONST CHAR8 *Format, ...);
EFI_STATUS DebugOutputInit(VOID);
