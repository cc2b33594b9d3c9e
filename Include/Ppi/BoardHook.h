// BOARD_HOOK_PPI: the board answers that BoardPei offers to other PEI modules.
#pragma once
#include "Guid/BoardGuids.h"

typedef EFI_STATUS(EFIAPI *BOARD_HOOK_GET_BOARD_VALUE)(VOID *Unused0, VOID *Unused1, UINT32 *Value, BOOLEAN *Valid);
typedef BOOLEAN(EFIAPI *BOARD_HOOK_GET_BOARD_FLAG)(VOID);

typedef struct {
  VOID *Slot0;
  VOID *Slot1;
  BOARD_HOOK_GET_BOARD_VALUE GetBoardValue;
  BOARD_HOOK_GET_BOARD_FLAG GetBoardFlag;
  VOID *Slot4;
  VOID *Slot5;
  VOID *Slot6;
  VOID *Slot7;
  VOID *Slot8;
  VOID *Slot9;
} BOARD_HOOK_PPI;
static_assert(sizeof(BOARD_HOOK_PPI) == 10 * sizeof(VOID *), "ten slots");
