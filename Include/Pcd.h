// The PCD protocol (DXE) and the PCD PPI (PEI): the same table of 31 slots,
// laid out as firmware in the field lays it out. Tokens are local numbers.
#pragma once
#include "Uefi/UefiBaseType.h"

// Callers read and write configuration values by token number through a table of function
// pointers. The typedefs give the plain operations their signatures, the struct fixes the slot
// order, and the enum numbers the same slots so that an offset can be computed as index times
// pointer size. Struct and enum must change together, and the asserts below tie them to each
// other.
typedef VOID(EFIAPI *PCD_SET_SKU)(UINTN SkuId);
typedef UINT8(EFIAPI *PCD_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_GET64)(UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_GET_SIZE)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_SET64)(UINTN TokenNumber, UINT64 Value);
// An object pointer is as wide as a function pointer on both targets, so these slots hold their
// place and the typed setters after them stay at the right offset.
typedef VOID *PCD_EX_SLOT; // token-space (Ex) and callback operations, unused here

typedef struct {
  PCD_SET_SKU SetSku;
  PCD_GET8 Get8;
  PCD_GET16 Get16;
  PCD_GET32 Get32;
  PCD_GET64 Get64;
  PCD_GET_POINTER GetPtr;
  PCD_GET_BOOLEAN GetBool;
  PCD_GET_SIZE GetSize;
  PCD_EX_SLOT Get8Ex;
  PCD_EX_SLOT Get16Ex;
  PCD_EX_SLOT Get32Ex;
  PCD_EX_SLOT Get64Ex;
  PCD_EX_SLOT GetPtrEx;
  PCD_EX_SLOT GetBoolEx;
  PCD_EX_SLOT GetSizeEx;
  // The seven Ex getters above put this at slot 15: byte 120 on x64, byte 60 on IA-32.
  PCD_SET8 Set8;
  PCD_SET16 Set16;
  PCD_SET32 Set32;
  PCD_SET64 Set64;
  PCD_EX_SLOT SetPtr;
  PCD_EX_SLOT SetBool;
  PCD_EX_SLOT Set8Ex;
  PCD_EX_SLOT Set16Ex;
  PCD_EX_SLOT Set32Ex;
  PCD_EX_SLOT Set64Ex;
  PCD_EX_SLOT SetPtrEx;
  PCD_EX_SLOT SetBoolEx;
  PCD_EX_SLOT CallbackOnSet;
  PCD_EX_SLOT CancelCallback;
  PCD_EX_SLOT GetNextToken;
  PCD_EX_SLOT GetNextTokenSpace;
} PCD_PROTOCOL;

// One definition serves both phases, but the size follows the target: 31 slots take 124 bytes on
// IA-32 and 248 on x64.
typedef PCD_PROTOCOL PCD_PPI;

enum PCD_SLOT {
  PcdSetSku,
  PcdGet8,
  PcdGet16,
  PcdGet32,
  PcdGet64,
  PcdGetPtr,
  PcdGetBool,
  PcdGetSize,
  PcdGet8Ex,
  PcdGet16Ex,
  PcdGet32Ex,
  PcdGet64Ex,
  PcdGetPtrEx,
  PcdGetBoolEx,
  PcdGetSizeEx,
  PcdSet8,
  PcdSet16,
  PcdSet32,
  PcdSet64,
  PcdSetPtr,
  PcdSetBool,
  PcdSet8Ex,
  PcdSet16Ex,
  PcdSet32Ex,
  PcdSet64Ex,
  PcdSetPtrEx,
  PcdSetBoolEx,
  PcdCallbackOnSet,
  PcdCancelCallback,
  PcdGetNextToken,
  PcdGetNextTokenSpace,
  // Not a slot: being last, it takes the value 31, the number of slots before it.
  PcdSlotCount
};
// The size catches an added or missing slot but not two swapped ones; the offset checks below pin
// single positions for that.
static_assert(sizeof(PCD_PROTOCOL) == PcdSlotCount * sizeof(VOID *), "PCD table is 31 slots");
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get64) == PcdGet64 * sizeof(VOID *), "Get64 slot");
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set32) == PcdSet32 * sizeof(VOID *), "Set32 slot");
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set64) == PcdSet64 * sizeof(VOID *), "Set64 slot");

// {11B34006-D85B-4D0A-A290-D5A571310EF7}
#define PCD_PROTOCOL_GUID                                                                                              \
  {                                                                                                                    \
    0x11B34006, 0xD85B, 0x4D0A, { 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7 }                                     \
  }
// {06E81C58-4AD7-44BC-8390-F10265F72480}
#define PCD_PPI_GUID                                                                                                   \
  {                                                                                                                    \
    0x06E81C58, 0x4AD7, 0x44BC, { 0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80 }                                     \
  }
