// The capability walk of a PCI function through the legacy configuration
// ports 0xCF8/0xCFC.
#include "BoardDxe.h"
#include "Hal.h"

#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT 0xCFC
#define PCI_CAPABILITY_POINTER 0x34

// Reads the dword at a byte offset of a function's configuration header. The
// offset goes into the address unchanged, also when it is not dword-aligned.
static UINT32 PciLegacyRead32(UINT16 Location, UINT8 Offset) {
  HalIoWrite32(PCI_CONFIG_ADDRESS_PORT, 0x80000000u | ((UINT32) Location << 8) | Offset);
  return HalIoRead32(PCI_CONFIG_DATA_PORT);
}

// Returns the offset of the function's VPD capability, or 0 when it has none,
// is absent, or its list is longer than a configuration header can hold.
UINT8 FindVpdCapability(UINT16 Location) {
  UINT32 Header = PciLegacyRead32(Location, PCI_CAPABILITY_POINTER);
  if (Header == 0xFFFFFFFF) {
    return 0;
  }
  UINT8 Pointer = (UINT8) Header;
  for (UINT32 Entry = 0; Entry < PCI_CAPABILITY_MAX_ENTRIES; Entry++) {
    if (Pointer == 0) {
      return 0;
    }
    Header = PciLegacyRead32(Location, Pointer);
    if (Header == 0xFFFFFFFF) {
      return 0;
    }
    if ((UINT8) Header == PCI_CAPABILITY_ID_VPD) {
      return Pointer;
    }
    Pointer = (UINT8) (Header >> 8);
  }
  return 0;
}
