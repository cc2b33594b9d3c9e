// BOARD_HOOK_PROTOCOL: the board answers that BoardDxe offers to other drivers.
#pragma once
#include "Guid/BoardGuids.h"

#pragma pack(push, 1)
// A count byte followed by 6-byte MAC address entries.
typedef struct {
  UINT8 MacCount;
  UINT8 Mac[1][6];
} LAN_MAC_LIST;
#pragma pack(pop)
static_assert(sizeof(LAN_MAC_LIST) == 7, "LAN_MAC_LIST is byte-packed");

typedef BOOLEAN(EFIAPI *BOARD_HOOK_BOOLEAN)(VOID);
typedef UINTN(EFIAPI *BOARD_HOOK_UINTN)(VOID);
typedef EFI_STATUS(EFIAPI *BOARD_HOOK_GET_LAN_MAC_ADDRESSES)(UINT8 *Buffer, LAN_MAC_LIST *List2);

typedef struct {
  BOARD_HOOK_BOOLEAN Hook0;
  BOARD_HOOK_UINTN Hook1;
  BOARD_HOOK_BOOLEAN Hook2;
  VOID *Hook3;
  BOARD_HOOK_GET_LAN_MAC_ADDRESSES GetLanMacAddresses;
  BOARD_HOOK_BOOLEAN Hook5;
  VOID *Hook6;
  VOID *Hook7;
  VOID *Hook8;
  VOID *Hook9;
  VOID *Hook10;
  VOID *Hook11;
} BOARD_HOOK_PROTOCOL;
static_assert(sizeof(BOARD_HOOK_PROTOCOL) == 12 * sizeof(VOID *), "twelve slots");
static_assert(__builtin_offsetof(BOARD_HOOK_PROTOCOL, GetLanMacAddresses) == 4 * sizeof(VOID *), "slot 4");

// Byte offset of list 1 inside the caller's buffer of GetLanMacAddresses.
#define LAN_MAC_LIST1_OFFSET 3
