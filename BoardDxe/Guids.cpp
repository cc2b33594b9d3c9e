// GUIDs of the driver core.
#include "BoardDxe.h"

EFI_GUID gBoardHookProtocolGuid = BOARD_HOOK_PROTOCOL_GUID;
EFI_GUID gEfiEventReadyToBootGuid = EFI_EVENT_READY_TO_BOOT_GUID;
EFI_GUID gSetupQuestionTriggerProtocolGuid = SETUP_QUESTION_TRIGGER_PROTOCOL_GUID;
EFI_GUID gSetupQuestionProtocolGuid = SETUP_QUESTION_PROTOCOL_GUID;
EFI_GUID gPcdProtocolGuid = PCD_PROTOCOL_GUID;
