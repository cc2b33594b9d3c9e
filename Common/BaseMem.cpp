// Byte copy and fill helpers with the overlap rule both modules rely on.
#include "Library/BaseMem.h"

extern "C" VOID *CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8 *Dst = (UINT8 *) Destination;
  CONST UINT8 *Src = (CONST UINT8 *) Source;
  if (Length == 0) {
    return Destination;
  }
  if (Src < Dst && Dst <= Src + Length - 1) {
    // Overlap with the destination above the source: copy from the top down.
    for (UINTN Index = Length; Index > 0; Index--) {
      Dst[Index - 1] = Src[Index - 1];
    }
    return Destination;
  }
  UINTN Index = 0;
  for (; Index + 8 <= Length; Index += 8) {
    UINT64 Chunk;
    __builtin_memcpy(&Chunk, Src + Index, 8);
    __builtin_memcpy(Dst + Index, &Chunk, 8);
  }
  for (; Index < Length; Index++) {
    Dst[Index] = Src[Index];
  }
  return Destination;
}

extern "C" VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  volatile UINT8 *Dst = (volatile UINT8 *) Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Dst[Index] = Value;
  }
  return Buffer;
}

// Buffers need not be 8-byte aligned; x86 stores any alignment, and this
// type tells the compiler so.
typedef UINT64 UNALIGNED_UINT64 __attribute__((aligned(1)));

extern "C" VOID *ZeroMem(VOID *Buffer, UINTN Length) {
  UINT8 *Dst = (UINT8 *) Buffer;
  UINTN Index = 0;
  for (; Index + 8 <= Length; Index += 8) {
    *(volatile UNALIGNED_UINT64 *) (VOID *) (Dst + Index) = 0;
  }
  for (; Index < Length; Index++) {
    ((volatile UINT8 *) Dst)[Index] = 0;
  }
  return Buffer;
}

extern "C" BOOLEAN CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2) {
  CONST UINT8 *A = (CONST UINT8 *) Guid1;
  CONST UINT8 *B = (CONST UINT8 *) Guid2;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}
