// Private interfaces of BoardPei.
#pragma once
#include "Guid/BoardGuids.h"
#include "Pi/PiPeiServices.h"

extern "C" EFI_STATUS EFIAPI BoardPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);
