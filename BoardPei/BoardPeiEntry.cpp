// PEI module entry point.
#include "BoardPei.h"

extern "C" EFI_STATUS EFIAPI BoardPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  return BoardPeiMain(PeiServices);
}
