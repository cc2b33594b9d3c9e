// The format engine of the debug output: expands a format string of its own
// directive language into a bounded, NUL-terminated buffer, 1 byte per
// character. Every argument occupies one 64-bit slot of the list.
#pragma once
#include "Uefi/UefiBaseType.h"

// Longest buffer and format the engine accepts.
#define FORMAT_MAX_LENGTH 1000000u

// Characters written before the terminating NUL; 0 and nothing written when
// the input is refused.
UINTN EFIAPI FormatCore(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments);
UINTN EFIAPI FormatVa(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments);
UINTN EFIAPI FormatInto(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...);

// Writes Character Count times while Position is below End; returns the new
// position. Nothing for Count 0 or negative.
CHAR8 *FillChars(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character);
// 0 for NULL; the length when at most FORMAT_MAX_LENGTH, else that plus 1.
UINTN AsciiLengthBounded(CONST CHAR8 *String);
