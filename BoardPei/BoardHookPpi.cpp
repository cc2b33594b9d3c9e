// BOARD_HOOK_PPI: constant board answers for other PEI modules. Slots that
// this board does not provide are NULL.
#include "BoardPei.h"

#define BOARD_VALUE 0x01011B98u

EFI_STATUS EFIAPI GetBoardValue(VOID *Unused0, VOID *Unused1, UINT32 *Value, BOOLEAN *Valid) {
  (VOID) Unused0;
  (VOID) Unused1;
  *Value = BOARD_VALUE;
  *Valid = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI GetBoardFlag(VOID) { return TRUE; }

CONST BOARD_HOOK_PPI mBoardHookPpi = {NULL, NULL, GetBoardValue, GetBoardFlag, NULL, NULL, NULL, NULL, NULL, NULL};
