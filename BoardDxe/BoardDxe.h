// Private interfaces of the BoardDxe driver core.
#pragma once
#include "Guid/BoardGuids.h"
#include "Pcd.h"
#include "Protocol/BoardHook.h"
#include "Uefi/UefiTables.h"

// Module globals, set by the first step of the entry point.
extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;
extern PCD_PROTOCOL *mPcdProtocol;

extern EFI_GUID gBoardHookProtocolGuid;
extern EFI_GUID gEfiEventReadyToBootGuid;
extern EFI_GUID gSetupQuestionTriggerProtocolGuid;
extern EFI_GUID gSetupQuestionProtocolGuid;
extern EFI_GUID gPcdProtocolGuid;

// PCD tokens of this module's build.
#define PCD_LAN1_BRIDGE_LOCATION 1
#define PCD_LAN_PORT_MODE 3
#define PCD_LAN_BOARD_CONFIG 4
#define PCD_LAN2_BRIDGE_LOCATION 449
#define PCD_S3_LIB_PRIVATE_DATA_PTR 584
#define PCD_S3_COMM_BUFFER_PTR 585

// The fixed PCI Express configuration window and the address of a register
// of a function given as a 16-bit location (bus 15:8, device 7:3, function 2:0).
#define PCIE_ECAM_BASE 0xE0000000u
#define PCI_LOCATION_BUS(Location) (((Location) >> 8) & 0xFF)
#define PCI_LOCATION_DEVICE(Location) (((Location) >> 3) & 0x1F)
#define PCI_LOCATION_FUNCTION(Location) ((Location) &0x7)
#define PCIE_ECAM_ADDRESS(Location, Offset)                                                                            \
  ((UINTN) PCIE_ECAM_BASE + ((UINTN) PCI_LOCATION_BUS(Location) << 20) +                                               \
   ((UINTN) PCI_LOCATION_DEVICE(Location) << 15) + ((UINTN) PCI_LOCATION_FUNCTION(Location) << 12) + (Offset))

extern "C" EFI_STATUS EFIAPI BoardDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS BoardDxeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

PCD_PROTOCOL *GetPcdInterface(VOID);
UINT32 IndirectRegisterRead(UINT32 Address);
VOID IndirectRegisterWrite(UINT32 Address, UINT32 Value);

// Board hook protocol and its ready-to-boot notification.
extern CONST BOARD_HOOK_PROTOCOL mBoardHookProtocol;
VOID EFIAPI ReadyToBootNotify(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI GetLanMacAddresses(UINT8 *Buffer, LAN_MAC_LIST *List2);

// LAN MAC address collection: logical bus numbers, the endpoint below a
// bridge, and the MAC address of one controller by its family.
UINT16 ResolveLogicalBdf(UINT32 Value);
UINT8 FindEndpointBus(UINT16 BridgeLocation);
EFI_STATUS ReadNicMacAddress(UINT8 ListNumber, UINT16 Location, LAN_MAC_LIST *List);

// The capability walk through the legacy configuration ports, and the MAC
// address text of a function's Vital Product Data.
#define PCI_CAPABILITY_ID_VPD 0x03
// A capability list lives in the 256-byte configuration header above the
// standard header (0x40 to 0xFF) and each entry takes at least 4 bytes, so a
// sound list has at most 48 entries; a longer walk follows a loop.
#define PCI_CAPABILITY_MAX_ENTRIES 48
// Polls of the VPD Address register per 4-byte transfer. A configuration read
// takes well below a microsecond and a VPD transfer from the card's serial
// memory well below a millisecond, so this leaves a wide margin and still
// ends the wait on a device that never sets the flag.
#define VPD_READY_POLL_LIMIT 20000
#define VPD_IMAGE_SIZE 256
UINT8 FindVpdCapability(UINT16 Location);
VOID ReadVpdMacAddress(UINT16 Location, UINT8 Port, UINT8 *Entry);
VOID HexTextToMac(UINT8 *Entry, CONST UINT8 *Image, UINT32 Start);

// Setup questions and host-bridge register programming.
VOID RegisterSetupQuestionNotify(VOID);
VOID EFIAPI SetupQuestionNotify(EFI_EVENT Event, VOID *Context);
VOID ProgramIndirectRegisters(VOID);

// Library constructor and destructor chain.
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
