// The oracle of the format engine's differential test: the engine as it was
// before its speed-up, under its own names.
#pragma once
#include "Uefi/UefiBaseType.h"

namespace FormatOracle {
UINTN EFIAPI FormatCore(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments);
UINTN EFIAPI FormatVa(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments);
UINTN EFIAPI FormatInto(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...);
CHAR8 *FillChars(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character);
UINTN AsciiLengthBounded(CONST CHAR8 *String);
} // namespace FormatOracle
