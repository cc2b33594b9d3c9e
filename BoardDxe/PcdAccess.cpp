// The PCD protocol, located on first use and cached once found.
#include "BoardDxe.h"

PCD_PROTOCOL *mPcdProtocol;

PCD_PROTOCOL *GetPcdInterface(VOID) {
  if (mPcdProtocol != NULL) {
    return mPcdProtocol;
  }
  mBootServices->LocateProtocol(&gPcdProtocolGuid, NULL, (VOID **) &mPcdProtocol);
  return mPcdProtocol;
}
