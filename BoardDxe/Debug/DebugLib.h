// The debug output of BoardDxe as the rest of the driver uses it: the fatal
// error trap, DebugPrint and the constructor step of the output channels.
#pragma once
#include "Uefi/UefiBaseType.h"

// Level of the S3 save library's messages (bit 50).
#define DEBUG_LEVEL_S3 0x0004000000000000ull

// Writes 0xDEAD to port 0xE0 and Code to port 0x80. On hardware it then shows
// Code on the POST display forever; under a simulator it returns FALSE.
BOOLEAN ErrorTrap(UINT32 Code);

// Formats the message (at most 511 characters) and writes it to every enabled
// channel whose level filter shares a bit with ErrorLevel. Every variable
// argument occupies one 64-bit slot.
VOID EFIAPI DebugPrint(UINT64 ErrorLevel, CONST CHAR8 *Format, ...);
VOID EFIAPI DebugPrintArgs(UINT64 ErrorLevel, CONST CHAR8 *Format, VA_LIST Arguments);

// DebugPrint as the driver's own code calls it. With printing off, which
// DebugPrint would answer by returning at once, the call and its message text
// are left out of the build.
#define DEBUG_MESSAGE(ErrorLevel, ...)                                                                                 \
  do {                                                                                                                 \
    if (DEBUG_PRINT_ENABLED_VALUE) DebugPrint(ErrorLevel, __VA_ARGS__);                                                \
  } while (FALSE)

// Library constructor step: initialises the channels enabled at this moment.
// Always EFI_SUCCESS.
EFI_STATUS DebugOutputInit(VOID);
