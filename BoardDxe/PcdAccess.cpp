// The PCD protocol, located on first use and cached once found.
#include "BoardDxe.h"

PCD_PROTOCOL *mPcdProtocol;

PCD_PROTOCOL *GetPcdInterface(VOID) {
  if (mPcdProtocol != NULL) {
    return mPcdProtocol;
  }
  // What a failed lookup leaves in its out pointer is undefined: not cached.
  if (EFI_ERROR(mBootServices->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **) &mPcdProtocol))) {
    mPcdProtocol = NULL;
  }
  return mPcdProtocol;
}
