// PEI module entry point and BoardPeiMain, which registers the two
// notifications, then installs BOARD_HOOK_PPI through a descriptor built in
// pool memory (the image has no writable data).
#include "BoardPei.h"

CONST EFI_PEI_NOTIFY_DESCRIPTOR mBoardIdNotifyDesc = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                          EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                      const_cast<EFI_GUID *>(&gBusAccessPpiGuid), BoardIdNotify};

CONST EFI_PEI_NOTIFY_DESCRIPTOR mDeviceSetupNotifyDesc = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&gChannelApplyPpiGuid), DeviceSetupNotify};

// Always succeeds: a failing service only leaves its part undone. The entry
// point is its only caller, which it is folded into.
STATIC EFI_STATUS BoardPeiMain(CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;

  (*PeiServices)->NotifyPpi(PeiServices, &mBoardIdNotifyDesc);
  (*PeiServices)->NotifyPpi(PeiServices, &mDeviceSetupNotifyDesc);
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), (VOID **) &Descriptor))) {
    return EFI_SUCCESS;
  }
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = const_cast<EFI_GUID *>(&gBoardHookPpiGuid);
  Descriptor->Ppi = const_cast<BOARD_HOOK_PPI *>(&mBoardHookPpi);
  (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI BoardPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  return BoardPeiMain(PeiServices);
}
