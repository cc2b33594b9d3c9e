// GUIDs of BoardPei, constant like everything else in the image.
#include "BoardPei.h"

CONST EFI_GUID gBoardHookPpiGuid = BOARD_HOOK_PPI_GUID;
CONST EFI_GUID gBusAccessPpiGuid = BUS_ACCESS_PPI_GUID;
CONST EFI_GUID gChannelApplyPpiGuid = CHANNEL_APPLY_PPI_GUID;
CONST EFI_GUID gChannelRecordPpiGuid = CHANNEL_RECORD_PPI_GUID;
CONST EFI_GUID gPcdPpiGuid = PCD_PPI_GUID;
