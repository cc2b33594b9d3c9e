// BOARD_HOOK_PROTOCOL: constant answers, GetLanMacAddresses in slot 4, and the
// ready-to-boot notification that only closes its own event.
#include "BoardDxe.h"

static BOOLEAN EFIAPI BoardHookFalse(VOID) { return FALSE; }
static UINTN EFIAPI BoardHookZero(VOID) { return 0; }
static BOOLEAN EFIAPI BoardHookTrue(VOID) { return TRUE; }

CONST BOARD_HOOK_PROTOCOL mBoardHookProtocol = {
    BoardHookFalse, BoardHookZero, BoardHookFalse, NULL, GetLanMacAddresses, BoardHookTrue, NULL, NULL,
    NULL,           NULL,          NULL,           NULL,
};

VOID EFIAPI ReadyToBootNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  mBootServices->CloseEvent(Event);
}
