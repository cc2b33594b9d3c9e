// How the callbacks reach the PEI services and the PCD PPI without being
// handed them: the services pointer sits just below the IDT base.
#include "BoardPei.h"
#include "Hal.h"

PEI_CALL CONST EFI_PEI_SERVICES **GetPeiServicesPointer(VOID) {
  UINTN IdtBase = HalReadIdtBase();
  return *(CONST EFI_PEI_SERVICES ***) (IdtBase - sizeof(UINTN));
}

PEI_CALL EFI_STATUS LocateFirstPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, VOID **Ppi) {
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, NULL, Ppi);
}

// Returns NULL when there is no services pointer or no PCD PPI, so that a
// caller skips its PCD access instead of calling through a NULL table.
PCD_PPI *GetPcdPpi(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesPointer();
  PCD_PPI *Pcd;

  if (PeiServices == NULL || EFI_ERROR(LocateFirstPpi(PeiServices, &gPcdPpiGuid, (VOID **) &Pcd))) {
    return NULL;
  }
  return Pcd;
}
