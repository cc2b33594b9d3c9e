// LAN MAC address collection.
#include "BoardDxe.h"

EFI_STATUS EFIAPI GetLanMacAddresses(UINT8 *Buffer, LAN_MAC_LIST *List2) {
  (VOID) Buffer;
  (VOID) List2;
  return EFI_SUCCESS;
}
