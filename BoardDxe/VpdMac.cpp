// MAC addresses kept as keyword text in a function's PCI Vital Product Data.
#include "BoardDxe.h"
#include "Hal.h"

#define VPD_ADDRESS_FLAG 0x8000
#define VPD_HEX_TEXT_LENGTH 12

// One hexadecimal character; bytes that are not "0" to "9" or "A" to "F"
// enter the arithmetic with their own code.
static UINT8 HexCharValue(UINT8 Char) {
  if (Char >= '0' && Char <= '9') {
    return (UINT8) (Char - 0x30);
  }
  if (Char >= 'A' && Char <= 'F') {
    return (UINT8) (Char - 0x37);
  }
  return Char;
}

VOID HexTextToMac(UINT8 *Entry, CONST UINT8 *Image, UINT32 Start) {
  for (UINT32 Index = 0; Index < 6; Index++) {
    UINT32 High = HexCharValue(Image[Start + 2 * Index]);
    UINT32 Low = HexCharValue(Image[Start + 2 * Index + 1]);
    Entry[Index] = (UINT8) ((High << 4) | Low);
  }
}

// Reads VPD bytes 0 to 255 through the Address/Data register pair. Returns
// FALSE when the device does not set the completion flag within the poll
// limit; the image is then incomplete and must not be used.
static BOOLEAN ReadVpdImage(UINT16 Location, UINT8 Cap, UINT8 *Image) {
  UINTN AddressRegister = PCIE_ECAM_ADDRESS(Location, (UINT32) Cap + 2);
  UINTN DataRegister = PCIE_ECAM_ADDRESS(Location, (UINT32) Cap + 4);
  for (UINT32 Address = 0; Address < VPD_IMAGE_SIZE; Address += 4) {
    HalMmioWrite16(AddressRegister, (UINT16) Address);
    BOOLEAN Ready = FALSE;
    for (UINT32 Poll = 0; Poll < VPD_READY_POLL_LIMIT && !Ready; Poll++) {
      Ready = (HalMmioRead16(AddressRegister) & VPD_ADDRESS_FLAG) != 0;
    }
    if (!Ready) {
      return FALSE;
    }
    UINT32 Data = HalMmioRead32(DataRegister);
    for (UINT32 Byte = 0; Byte < 4; Byte++) {
      Image[Address + Byte] = (UINT8) (Data >> (8 * Byte));
    }
  }
  return TRUE;
}

VOID ReadVpdMacAddress(UINT16 Location, UINT8 Port, UINT8 *Entry) {
  UINT8 Cap = FindVpdCapability(Location);
  if (Cap == 0) {
    return;
  }
  UINT8 Image[VPD_IMAGE_SIZE];
  if (!ReadVpdImage(Location, Cap, Image)) {
    return;
  }

  // Every byte position is examined, not only resource-tag boundaries; a later
  // match replaces an earlier one. A value position is never 0 (it follows a
  // three-byte header), so 0 marks a keyword that was not found.
  UINT32 PortCount = 0;
  UINT32 ValuePosition[4] = {0, 0, 0, 0};
  for (UINT32 Index = 0; Index < VPD_IMAGE_SIZE; Index++) {
    if (Image[Index] != 'V') {
      continue;
    }
    if (Index + 3 + 1 <= VPD_IMAGE_SIZE && Image[Index + 1] == 'A' && Image[Index + 2] == 0x01) {
      PortCount = (UINT32) Image[Index + 3] - 0x30;
    } else if (Index + 3 + VPD_HEX_TEXT_LENGTH <= VPD_IMAGE_SIZE && Image[Index + 1] >= '2' &&
               Image[Index + 1] <= '5' && Image[Index + 2] == VPD_HEX_TEXT_LENGTH) {
      ValuePosition[Image[Index + 1] - '2'] = Index + 3;
    }
  }

  // Port 1 is keyword V2, port 4 keyword V5. A port that the card counts but
  // whose keyword is missing yields nothing.
  if (Port < 1 || Port > 4 || PortCount < Port || ValuePosition[Port - 1] == 0) {
    return;
  }
  HexTextToMac(Entry, Image, ValuePosition[Port - 1]);
}
