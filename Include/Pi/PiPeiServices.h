// The PEI services table and the PPI and notify descriptors of the PI standard.
#pragma once
#include "Uefi/UefiTables.h"

// A PEI module reaches the PEI core through this table of services, passed to it as a pointer to a
// pointer. It publishes interfaces with PPI descriptors, finds others by GUID with LocatePpi, and
// registers notify descriptors whose callback runs when a PPI with their GUID appears. The enum
// repeats the slot order of the table as numbers, and the asserts hold both to the same layout on
// IA-32 and x64.
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef VOID *EFI_PEI_FILE_HANDLE;

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001u
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
// Mask of the two notify kinds: 0x20 | 0x40 = 0x60. A descriptor with neither bit set is not a
// notification.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060u
// Descriptor lists carry no count, so the last entry must have this bit; without it the core would
// read on past the end of the array.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

// The installer passes descriptors by address and the PEI core keeps those addresses, so a
// descriptor and what it points to must outlive the call that installs it.
typedef struct {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

// Declared ahead of its body because the callback type takes a pointer to the descriptor that in
// turn holds the callback.
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
// Same shape as a PPI descriptor, with a function in the third place; Flags tells the two apart
// when they are read from a list.
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among the PPIs that share the GUID, so a caller can step through them
// until the call returns an error.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
// The table below has FreePages but no slot that frees pool, so a block taken here is not given
// back during PEI.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
typedef VOID *EFI_PEI_SERVICE_SLOT; // a service this module never calls

struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_SERVICE_SLOT GetBootMode;
  EFI_PEI_SERVICE_SLOT SetBootMode;
  EFI_PEI_SERVICE_SLOT GetHobList;
  EFI_PEI_SERVICE_SLOT CreateHob;
  EFI_PEI_SERVICE_SLOT FfsFindNextVolume;
  EFI_PEI_SERVICE_SLOT FfsFindNextFile;
  EFI_PEI_SERVICE_SLOT FfsFindSectionData;
  EFI_PEI_SERVICE_SLOT InstallPeiMemory;
  EFI_PEI_SERVICE_SLOT AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_SERVICE_SLOT CopyMem;
  EFI_PEI_SERVICE_SLOT SetMem;
  EFI_PEI_SERVICE_SLOT ReportStatusCode;
  EFI_PEI_SERVICE_SLOT ResetSystem;
  // In the PI standard this slot and PciCfg hold pointers to interface tables, not functions; they
  // are still one pointer wide.
  EFI_PEI_SERVICE_SLOT CpuIo;
  EFI_PEI_SERVICE_SLOT PciCfg;
  EFI_PEI_SERVICE_SLOT FfsFindFileByName;
  EFI_PEI_SERVICE_SLOT FfsGetFileInfo;
  EFI_PEI_SERVICE_SLOT FfsGetVolumeInfo;
  EFI_PEI_SERVICE_SLOT RegisterForShadow;
  EFI_PEI_SERVICE_SLOT FindSectionData3;
  EFI_PEI_SERVICE_SLOT FfsGetFileInfo2;
  EFI_PEI_SERVICE_SLOT ResetSystem2;
  EFI_PEI_SERVICE_SLOT FreePages;
};

enum EFI_PEI_SERVICES_SLOT {
  PsInstallPpi,
  PsReInstallPpi,
  PsLocatePpi,
  PsNotifyPpi,
  PsGetBootMode,
  PsSetBootMode,
  PsGetHobList,
  PsCreateHob,
  PsFfsFindNextVolume,
  PsFfsFindNextFile,
  PsFfsFindSectionData,
  PsInstallPeiMemory,
  PsAllocatePages,
  PsAllocatePool,
  PsCopyMem,
  PsSetMem,
  PsReportStatusCode,
  PsResetSystem,
  PsCpuIo,
  PsPciCfg,
  PsFfsFindFileByName,
  PsFfsGetFileInfo,
  PsFfsGetVolumeInfo,
  PsRegisterForShadow,
  PsFindSectionData3,
  PsFfsGetFileInfo2,
  PsResetSystem2,
  PsFreePages,
  // Equals 28, which makes the table 24 + 28 * 4 = 136 bytes on IA-32 and 24 + 28 * 8 = 248 on
  // x64.
  PsSlotCount
};

// The header is 24 bytes on both targets and only the slots scale. AllocatePool is slot 13, so on
// IA-32 it lies at 24 + 13 * 4 = 76, or 0x4C.
#define EFI_PS_SLOT_OFFSET(Slot) (sizeof(EFI_TABLE_HEADER) + (Slot) * sizeof(VOID *))
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == EFI_PS_SLOT_OFFSET(PsLocatePpi), "slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, NotifyPpi) == EFI_PS_SLOT_OFFSET(PsNotifyPpi), "slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, AllocatePool) == EFI_PS_SLOT_OFFSET(PsAllocatePool), "slot");
static_assert(sizeof(EFI_PEI_SERVICES) == EFI_PS_SLOT_OFFSET(PsSlotCount), "PEI services size");
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "IA-32 PPI descriptor is 12 bytes");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "IA-32 notify descriptor is 12 bytes");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C, "IA-32 AllocatePool");
static_assert(sizeof(EFI_PEI_SERVICES) == 136, "IA-32 PEI services size");
#else
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "x64 PPI descriptor is 24 bytes");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24, "x64 notify descriptor is 24 bytes");
static_assert(sizeof(EFI_PEI_SERVICES) == 248, "x64 PEI services size");
#endif

typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);
