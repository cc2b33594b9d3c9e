// Memory helpers shared by both modules; the images also export memcpy and
// memset built on them, since the compiler may emit calls to those.
#pragma once
#include "Uefi/UefiBaseType.h"

extern "C" {
VOID *CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2);
}
