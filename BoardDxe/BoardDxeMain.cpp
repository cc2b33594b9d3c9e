// Driver main: four independent steps in a fixed order; none is reported.
#include "BoardDxe.h"

// Installs the board hook protocol and creates the ready-to-boot event; as it always returns
// EFI_SUCCESS, the entry point never reaches its destructor chain.
EFI_STATUS BoardDxeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;

  // NULL makes InstallProtocolInterface create a new handle for the protocol.
  EFI_HANDLE Handle = NULL;
  mBootServices->InstallProtocolInterface(&Handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                          (VOID *) &mBoardHookProtocol);

  EFI_EVENT ReadyToBootEvent;
  mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, NULL, &gEfiEventReadyToBootGuid,
                               &ReadyToBootEvent);

  RegisterSetupQuestionNotify();
  ProgramIndirectRegisters();
  return EFI_SUCCESS;
}
