// The two routines a freestanding compiler may call on its own for block
// copies and fills; only the images link this file.
#include "Library/BaseMem.h"

extern "C" void *memcpy(void *Destination, const void *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

extern "C" void *memset(void *Buffer, int Value, UINTN Length) { return SetMem(Buffer, Length, (UINT8) Value); }
