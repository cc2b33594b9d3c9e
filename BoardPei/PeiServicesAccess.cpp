// How the callbacks reach the PEI services and the PCD PPI without being
// handed them: the services pointer sits just below the IDT base.
#include "BoardPei.h"
#include "Hal.h"

CONST EFI_PEI_SERVICES **GetPeiServicesPointer(VOID) {
  UINTN IdtBase = HalReadIdtBase();
  return *(CONST EFI_PEI_SERVICES ***) (IdtBase - sizeof(UINTN));
}

// Returns NULL when there is no services pointer or no PCD PPI, so that a
// caller skips its PCD access instead of calling through a NULL table.
PCD_PPI *GetPcdPpi(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesPointer();
  PCD_PPI *Pcd = NULL;

  if (PeiServices == NULL) {
    return NULL;
  }
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gPcdPpiGuid, 0, NULL, (VOID **) &Pcd))) {
    return NULL;
  }
  return Pcd;
}
