// Private interfaces of BoardPei. The module runs in place from flash: every
// object declared here is constant, and nothing it produces outlives a call
// except the pool-allocated PPI descriptor and the PCD entries.
#pragma once
#include "Guid/BoardGuids.h"
#include "Pcd.h"
#include "Pi/PiPeiServices.h"
#include "Ppi/BoardHook.h"
#include "Ppi/BusAccess.h"
#include "Ppi/ChannelApply.h"
#include "Ppi/ChannelRecord.h"

// Calls inside the module pass their arguments in registers on IA-32, which
// keeps the image small; EFIAPI functions keep the UEFI convention.
#if defined(__i386__)
#define PEI_CALL __attribute__((regparm(3), noinline))
#else
#define PEI_CALL
#endif

// The module's code goes to .text$mn, which the linker places after every
// object's empty .text: the empty sections' 4-byte alignment then pads
// nothing between the functions. (All functions of a file share the section,
// so the linker keeps them all: the module has no unused ones.)
#if defined(_WIN32)
#pragma code_seg(".text$mn")
#endif

extern CONST EFI_GUID gBoardHookPpiGuid;
extern CONST EFI_GUID gBusAccessPpiGuid;
extern CONST EFI_GUID gChannelApplyPpiGuid;
extern CONST EFI_GUID gChannelRecordPpiGuid;
extern CONST EFI_GUID gPcdPpiGuid;

// PCD tokens of this module's build.
#define PCD_DEVICE_IDENTIFIER 571
#define PCD_BOARD_IDENTIFIER 584

// Bus 5 of the bus-access PPI: the channel-select device (7-bit address and
// the 8-bit form that the channel PPIs take), its channel masks, and the
// devices behind it.
#define BOARD_BUS 5
#define CHANNEL_SELECT_ADDRESS 0x71
#define CHANNEL_SELECT_ADDRESS_8BIT (CHANNEL_SELECT_ADDRESS << 1)
#define CHANNEL_SELECT_REGISTER 0
#define CHANNEL_NONE 0x00
#define CHANNEL_DEVICE_IDENTIFIER 0x01
#define CHANNEL_AUX 0x08
#define CHANNEL_BOARD_IDENTIFIER 0x10
#define BOARD_ID_DEVICE_ADDRESS 0x39
#define SETUP_DEVICE_ADDRESS 0x33

extern "C" EFI_STATUS EFIAPI BoardPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

// The notifications that the entry point registers.
extern CONST EFI_PEI_NOTIFY_DESCRIPTOR mBoardIdNotifyDesc;
extern CONST EFI_PEI_NOTIFY_DESCRIPTOR mDeviceSetupNotifyDesc;

// BOARD_HOOK_PPI and its two operations.
extern CONST BOARD_HOOK_PPI mBoardHookPpi;
EFI_STATUS EFIAPI GetBoardValue(VOID *Unused0, VOID *Unused1, UINT32 *Value, BOOLEAN *Valid);
BOOLEAN EFIAPI GetBoardFlag(VOID);

// The PEI services pointer kept below the IDT base (may be NULL), and the
// PCD PPI located through it anew on every call (NULL when there is none).
PEI_CALL CONST EFI_PEI_SERVICES **GetPeiServicesPointer(VOID);
PCD_PPI *GetPcdPpi(VOID);
// LocatePpi for instance 0 of Guid, no descriptor wanted.
PEI_CALL EFI_STATUS LocateFirstPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, VOID **Ppi);

// Writes Mask to the channel-select device: the channel behind it that the
// following accesses reach (CHANNEL_NONE for none).
PEI_CALL EFI_STATUS SelectChannel(BUS_ACCESS_PPI *Bus, CONST EFI_PEI_SERVICES **PeiServices, UINT8 Mask);

// Board identifier, read from bus 5 when the bus-access PPI appears.
EFI_STATUS EFIAPI BoardIdNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

// Channel hand-over, identification and programming of device 0x33 when the
// channel-apply PPI appears.
EFI_STATUS EFIAPI DeviceSetupNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    VOID *Ppi);
PEI_CALL EFI_STATUS ReadDeviceIdentifier(UINT16 *Identifier);
