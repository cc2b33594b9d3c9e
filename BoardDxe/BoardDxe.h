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

// Setup questions and host-bridge register programming.
VOID RegisterSetupQuestionNotify(VOID);
VOID ProgramIndirectRegisters(VOID);

// Library constructor and destructor chain.
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
