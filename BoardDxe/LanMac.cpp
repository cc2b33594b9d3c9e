// LAN MAC address collection: the controllers below the two bridges that the
// platform names, each read in the way its PCI identifier calls for.
#include "BoardDxe.h"
#include "Hal.h"

#define BUS_RANGE_REGISTER_BASE 0x1C0A0
#define BRIDGE_NOT_CONFIGURED 0x8888

#define PCI_IDENTIFIER_OFFSET 0x00
#define PCI_COMMAND_OFFSET 0x04
#define PCI_COMMAND_MEMORY_AND_BUS_MASTER 0x06
#define PCI_BAR0_OFFSET 0x10
#define PCI_BAR0_HIGH_OFFSET 0x14
#define PCI_SECONDARY_BUS_OFFSET 0x19
#define PCI_SUBORDINATE_BUS_OFFSET 0x1A

#define VENDOR_VPD_CARDS 0x15B3
#define VENDOR_SERIAL_NUMBER 0x14E4
#define IDENTIFIER_SERIAL_NUMBER_A 0x165F14E4u
#define IDENTIFIER_SERIAL_NUMBER_B 0x16D814E4u

#define PORT_MAC_LOW_OFFSET 0x1E2120
#define PORT_MAC_HIGH_OFFSET 0x1E2140
#define RECEIVE_ADDRESS_OFFSET 0x5400

#define LAN_BOARD_CONFIG_SHARED_VPD 7

typedef enum {
  LanFamilyVpd,
  LanFamilySerialA,
  LanFamilySerialB,
  LanFamilySerialC,
  LanFamilyPortRegisters,
  LanFamilyReceiveAddress
} LAN_FAMILY;

// Controllers whose MAC address sits in per-port registers of their memory space.
static CONST UINT32 mPortRegisterIdentifiers[] = {0x15728086, 0x15898086, 0x158B8086, 0x15FF8086, 0x104E8086};

// The families are tested in this order and exclude one another.
static LAN_FAMILY LanFamilyOf(UINT32 Identifier) {
  if ((Identifier & 0xFFFF) == VENDOR_VPD_CARDS) {
    return LanFamilyVpd;
  }
  if (Identifier == IDENTIFIER_SERIAL_NUMBER_A) {
    return LanFamilySerialA;
  }
  if (Identifier == IDENTIFIER_SERIAL_NUMBER_B) {
    return LanFamilySerialB;
  }
  if ((Identifier & 0xFFFF) == VENDOR_SERIAL_NUMBER) {
    return LanFamilySerialC;
  }
  for (UINT32 Index = 0; Index < sizeof(mPortRegisterIdentifiers) / sizeof(mPortRegisterIdentifiers[0]); Index++) {
    if (Identifier == mPortRegisterIdentifiers[Index]) {
      return LanFamilyPortRegisters;
    }
  }
  return LanFamilyReceiveAddress;
}

UINT16 ResolveLogicalBdf(UINT32 Value) {
  UINT32 LogicalBus = (Value >> 8) & 0xFF;
  UINT32 Range = LogicalBus >> 6;
  UINT32 Offset = LogicalBus & 0x3F;
  UINT32 BusRange = IndirectRegisterRead(BUS_RANGE_REGISTER_BASE + 4 * Range);
  UINT32 First = (BusRange >> 16) & 0xFF;
  UINT32 Last = (BusRange >> 24) & 0xFF;
  UINT32 PhysicalBus = Last >= First + Offset ? First + Offset : 0;
  return (UINT16) ((PhysicalBus << 8) | (Value & 0xFF));
}

// The highest bus below the bridge whose device 0, function 0 answers; the
// secondary bus itself is the fallback and is not tested.
UINT8 FindEndpointBus(UINT16 BridgeLocation) {
  UINT8 Secondary = HalMmioRead8(PCIE_ECAM_ADDRESS(BridgeLocation, PCI_SECONDARY_BUS_OFFSET));
  UINT8 Bus = HalMmioRead8(PCIE_ECAM_ADDRESS(BridgeLocation, PCI_SUBORDINATE_BUS_OFFSET));
  while (Bus > Secondary) {
    if (HalMmioRead8(PCIE_ECAM_ADDRESS((UINT16) (Bus << 8), PCI_IDENTIFIER_OFFSET)) != 0xFF) {
      break;
    }
    Bus--;
  }
  return Bus;
}

// Memory BAR 0 without its flag bits; a 64-bit BAR takes its upper half from
// the next register. The BAR is used as found.
static UINT64 ReadMemoryBar(UINT16 Location) {
  UINT64 Bar = HalMmioRead32(PCIE_ECAM_ADDRESS(Location, PCI_BAR0_OFFSET));
  if (((Bar >> 1) & 0x3) == 0x2) {
    Bar |= (UINT64) HalMmioRead32(PCIE_ECAM_ADDRESS(Location, PCI_BAR0_HIGH_OFFSET)) << 32;
  }
  return Bar & ~(UINT64) 0xF;
}

static VOID CopyDeviceBytes(UINT8 *Destination, UINT64 Address, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    Destination[Index] = HalMmioRead8((UINTN) (Address + Index));
  }
}

// Entry bytes from configuration bytes, one 8-bit read each, in the order given.
static VOID CopyConfigBytes(UINT8 *Entry, UINT16 Location, CONST UINT16 *Offsets) {
  for (UINT32 Index = 0; Index < 6; Index++) {
    Entry[Index] = HalMmioRead8(PCIE_ECAM_ADDRESS(Location, Offsets[Index]));
  }
}

static CONST UINT16 mSerialNumberAOffsets[6] = {0x145, 0x144, 0x143, 0x142, 0x141, 0x140};
static CONST UINT16 mSerialNumberBcOffsets[6] = {0x147, 0x146, 0x145, 0x142, 0x141, 0x140};

EFI_STATUS ReadNicMacAddress(UINT8 ListNumber, UINT16 Location, LAN_MAC_LIST *List) {
  UINT32 Identifier = HalMmioRead32(PCIE_ECAM_ADDRESS(Location, PCI_IDENTIFIER_OFFSET));
  if (Identifier == 0xFFFFFFFF) {
    return EFI_SUCCESS;
  }
  List->MacCount++;
  UINT8 *Entry = (UINT8 *) List + 1 + (UINT8) (6 * (UINT8) (List->MacCount - 1));
  LAN_FAMILY Family = LanFamilyOf(Identifier);
  for (UINT32 Index = 0; Index < 6; Index++) {
    Entry[Index] = 0;
  }

  UINTN Command = PCIE_ECAM_ADDRESS(Location, PCI_COMMAND_OFFSET);
  HalMmioWrite8(Command, (UINT8) (HalMmioRead8(Command) | PCI_COMMAND_MEMORY_AND_BUS_MASTER));

  switch (Family) {
  case LanFamilyPortRegisters:
    CopyDeviceBytes(Entry, ReadMemoryBar(Location) + PORT_MAC_LOW_OFFSET, 4);
    CopyDeviceBytes(Entry + 4, ReadMemoryBar(Location) + PORT_MAC_HIGH_OFFSET, 2);
    break;
  case LanFamilyReceiveAddress: CopyDeviceBytes(Entry, ReadMemoryBar(Location) + RECEIVE_ADDRESS_OFFSET, 6); break;
  case LanFamilySerialA: CopyConfigBytes(Entry, Location, mSerialNumberAOffsets); break;
  case LanFamilySerialB:
    CopyConfigBytes(Entry, Location, mSerialNumberBcOffsets);
    if (ListNumber == 2) {
      Entry[5] = (UINT8) (Entry[5] + 1);
    }
    break;
  case LanFamilySerialC:
    CopyConfigBytes(Entry, Location, mSerialNumberBcOffsets);
    Entry[5] = (UINT8) (Entry[5] + PCI_LOCATION_FUNCTION(Location));
    break;
  case LanFamilyVpd: {
    // List 1, and list 2 when the port mode puts both lists on one port,
    // use port 1; the sum is taken in full width so 255 never matches.
    UINT8 Port = 2;
    if (ListNumber == 1 || (UINT32) ListNumber == (UINT32) GetPcdInterface()->Get8(PCD_LAN_PORT_MODE) + 1) {
      Port = 1;
    }
    ReadVpdMacAddress(Location, Port, Entry);
    if (GetPcdInterface()->Get8(PCD_LAN_BOARD_CONFIG) == LAN_BOARD_CONFIG_SHARED_VPD) {
      UINT16 Bridge = ResolveLogicalBdf(GetPcdInterface()->Get32(PCD_LAN1_BRIDGE_LOCATION));
      UINT8 Bus = FindEndpointBus(Bridge);
      ReadVpdMacAddress((UINT16) (Bus << 8), ListNumber, Entry);
    }
    break;
  }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanMacAddresses(UINT8 *Buffer, LAN_MAC_LIST *List2) {
  LAN_MAC_LIST *List1 = (LAN_MAC_LIST *) (Buffer + LAN_MAC_LIST1_OFFSET);

  List1->MacCount = 0;
  UINT16 Bridge = ResolveLogicalBdf(GetPcdInterface()->Get32(PCD_LAN1_BRIDGE_LOCATION));
  if (Bridge != BRIDGE_NOT_CONFIGURED && Bridge != 0) {
    UINT8 Bus = FindEndpointBus(Bridge);
    ReadNicMacAddress(1, (UINT16) (Bus << 8), List1);
  }

  List2->MacCount = 0;
  Bridge = ResolveLogicalBdf(GetPcdInterface()->Get32(PCD_LAN2_BRIDGE_LOCATION));
  if (Bridge != BRIDGE_NOT_CONFIGURED && Bridge != 0) {
    UINT8 Bus = FindEndpointBus(Bridge);
    UINT16 Location = (UINT16) (Bus << 8);
    if (GetPcdInterface()->Get8(PCD_LAN_PORT_MODE) >= 2) {
      Location |= 1;
    }
    ReadNicMacAddress(2, Location, List2);
  }

  mBootServices->Stall(1000);
  return EFI_SUCCESS;
}
