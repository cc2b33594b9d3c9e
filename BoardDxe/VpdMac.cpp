// MAC addresses kept as keyword text in a function's PCI Vital Product Data.
#include "BoardDxe.h"
#include "Hal.h"
#include "Library/BaseMem.h"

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

// What the keyword scan keeps of the VPD bytes seen so far. A keyword is
// matched once its last byte has arrived, so the scan keeps only the last
// VPD_WINDOW_SIZE bytes, not the whole image; the bytes are read all the same.
#define VPD_KEYWORD_HEADER 3
#define VPD_WINDOW_SIZE (VPD_KEYWORD_HEADER + VPD_HEX_TEXT_LENGTH)
typedef struct {
  UINT8 Window[VPD_WINDOW_SIZE];    // the latest byte last; zero before the image
  UINT8 Value[VPD_HEX_TEXT_LENGTH]; // the text of the port's keyword
  UINT32 PortCount;
  BOOLEAN Found; // Value holds the text of the port's keyword
} VPD_SCAN;

// Takes the next VPD byte and matches the keywords that end with it: "VA"
// with its one-byte value, and the keyword of the port ("V2" for port 1)
// with its twelve characters. A later match replaces an earlier one; a
// keyword whose value would run past the image never ends inside it.
static VOID ScanVpdByte(VPD_SCAN *Scan, UINT8 Keyword, UINT8 Byte) {
  UINT8 *Window = Scan->Window;
  for (UINT32 Index = 1; Index < VPD_WINDOW_SIZE; Index++) {
    Window[Index - 1] = Window[Index];
  }
  Window[VPD_WINDOW_SIZE - 1] = Byte;
  UINT8 *Va = Window + VPD_WINDOW_SIZE - 4; // the header of a VA whose value is Byte
  if (Va[0] == 'V' && Va[1] == 'A' && Va[2] == 0x01) {
    Scan->PortCount = (UINT32) Byte - 0x30;
  }
  if (Window[0] == 'V' && Window[1] == Keyword && Window[2] == VPD_HEX_TEXT_LENGTH) {
    CopyMem(Scan->Value, Window + VPD_KEYWORD_HEADER, VPD_HEX_TEXT_LENGTH);
    Scan->Found = TRUE;
  }
}

// Reads VPD bytes 0 to 255 through the Address/Data register pair and scans
// them as they come. Returns FALSE when the device does not set the
// completion flag within the poll limit; the scan is then incomplete and
// must not be used.
static BOOLEAN ReadVpdImage(UINT16 Location, UINT8 Cap, UINT8 Keyword, VPD_SCAN *Scan) {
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
      ScanVpdByte(Scan, Keyword, (UINT8) (Data >> (8 * Byte)));
    }
  }
  return TRUE;
}

VOID ReadVpdMacAddress(UINT16 Location, UINT8 Port, UINT8 *Entry) {
  UINT8 Cap = FindVpdCapability(Location);
  if (Cap == 0) {
    return;
  }
  // Every byte position is examined, not only resource-tag boundaries. Port 1
  // is keyword V2, port 4 keyword V5; the whole VPD is read whatever the port.
  VPD_SCAN Scan;
  ZeroMem(&Scan, sizeof(Scan));
  if (!ReadVpdImage(Location, Cap, (UINT8) ('1' + Port), &Scan)) {
    return;
  }
  // A port that the card counts but whose keyword is missing yields nothing.
  if (Port < 1 || Port > 4 || Scan.PortCount < Port || !Scan.Found) {
    return;
  }
  HexTextToMac(Entry, Scan.Value, 0);
}
