// The system table, the boot-services table in its standard slot order, the
// runtime-services header and the configuration table.
#pragma once
#include "Uefi/UefiBaseType.h"

// A DXE driver gets the system table at its entry point and reaches everything else from there:
// the boot services, the runtime services and the configuration tables. Each of the three service
// tables starts with the same 24-byte header, after which the services lie in a fixed order that
// callers compiled elsewhere rely on. The typedefs give each boot service its signature, the
// struct places it, and the slot enum numbers the same positions for code that fills or inspects
// the table by index. The asserts check chosen offsets and the total sizes, so a new or moved
// member must be changed in both struct and enum.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  // Counts the whole table that starts with this header, not just these 24 bytes.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as 0, so replacing a service pointer in a
  // table means computing it again.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL

// Task priority levels.
#define TPL_APPLICATION 4
// Levels are ordered by number: a notification at 16 can interrupt code running at 8, but not the
// reverse. Code that shares data with a notification raises to at least its level while touching
// that data.
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

// Event types.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
// A wait notification runs when the event is checked or waited on, a signal notification when it
// is signalled, so an event takes one or the other.
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u

// The position is the value passed to the allocators: EfiBootServicesData is 4 and
// EfiRuntimeServicesData is 6. Inserting an entry would shift all later ones and change what
// existing calls ask for.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  // The number of types above, 15, and not a type to allocate.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
// Decides which arguments of the locate calls count: ByProtocol uses Protocol, ByRegisterNotify
// uses SearchKey, and AllHandles uses neither.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
// Also decides how Memory is read on entry: ignored for any pages, an upper limit for the maximum,
// the exact place for an address.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// Returns the level in force before the call, which must be handed to RestoreTPL. Pairs nest, so
// the last raise is restored first.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages counts 4 KiB units, so 10000 bytes need 3 pages. FreePages takes the same count again,
// which the caller has to remember.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize is the buffer size on entry and the map size on return; when the buffer is too
// small, the call fails and reports the size needed. Step through the map by DescriptorSize, since
// a descriptor may be longer than the structure the caller knows.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, VOID *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
// PoolType decides the lifetime: boot-services data is lost to the driver after ExitBootServices,
// runtime-services data stays reserved.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime is in units of 100 ns, so one millisecond is 10000. For a periodic timer it is the
// interval, for a relative one the delay.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle points to a handle: if that is null, a new handle is created and written back, otherwise
// the interface is added to the existing one.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                             VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
// Event is signalled for installations from now on. A protocol that is already there does not
// signal it, so a caller has to look for that case itself.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
// BufferSize is in bytes and the caller supplies the buffer; LocateHandleBuffer instead allocates
// one, returns a count of handles, and leaves the caller to free the pool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol, VOID **DevicePath, EFI_HANDLE *Device);
// The GUID is the key: a known one has its table pointer replaced, and a null Table removes the
// entry.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, VOID *DevicePath,
                                           VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest memory map. An allocation after GetMemoryMap can make the key
// stale, and the call then fails until the map is fetched again.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
// Microseconds, unlike SetTimer: one millisecond is 1000 here and 10000 there. The call holds the
// processor for that time.
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                   VOID *RemainingDevicePath, BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **EntryBuffer,
                                                          UINTN *EntryCount);
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
// Returns one matching interface without telling which handle holds it; with several instances, a
// caller that cares must go through the handles.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// Takes pairs of GUID pointer and interface, ended by a null GUID pointer. The list has no count,
// so without that end the call reads stray arguments. If one pair fails, those already installed
// are removed again.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Takes the handle itself, not its address as the installing call does; the pairs and the null end
// are the same.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// Size comes before Value, the other way round from memset. Both are integers, so swapped
// arguments compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
// EventGroup names a set of events that are signalled together; with a null group the call acts
// like CreateEvent.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds slot 17; without it RegisterProtocolNotify and all services after it would move up by
  // one pointer.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

// Slot index (counted in pointers after the header) of each boot service
// that a board model or emulator binds; checked against the layout below.
enum EFI_BOOT_SERVICES_SLOT {
  BsRaiseTPL,
  BsRestoreTPL,
  BsAllocatePages,
  BsFreePages,
  BsGetMemoryMap,
  BsAllocatePool,
  BsFreePool,
  BsCreateEvent,
  BsSetTimer,
  BsWaitForEvent,
  BsSignalEvent,
  BsCloseEvent,
  BsCheckEvent,
  BsInstallProtocolInterface,
  BsReinstallProtocolInterface,
  BsUninstallProtocolInterface,
  BsHandleProtocol,
  BsReserved,
  BsRegisterProtocolNotify,
  BsLocateHandle,
  BsLocateDevicePath,
  BsInstallConfigurationTable,
  BsLoadImage,
  BsStartImage,
  BsExit,
  BsUnloadImage,
  BsExitBootServices,
  BsGetNextMonotonicCount,
  BsStall,
  BsSetWatchdogTimer,
  BsConnectController,
  BsDisconnectController,
  BsOpenProtocol,
  BsCloseProtocol,
  BsOpenProtocolInformation,
  BsProtocolsPerHandle,
  BsLocateHandleBuffer,
  BsLocateProtocol,
  BsInstallMultipleProtocolInterfaces,
  BsUninstallMultipleProtocolInterfaces,
  BsCalculateCrc32,
  BsCopyMem,
  BsSetMem,
  BsCreateEventEx,
  // Equals 44, giving 24 + 44 * 8 = 376 bytes on x64 and 24 + 44 * 4 = 200 on IA-32.
  BsSlotCount
};

// LocateProtocol is slot 37: 24 + 37 * 8 = 320, or 0x140, on x64 and 24 + 37 * 4 = 172, or 0xAC,
// on IA-32.
#define EFI_BS_SLOT_OFFSET(Slot) (sizeof(EFI_TABLE_HEADER) + (Slot) * sizeof(VOID *))
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == EFI_BS_SLOT_OFFSET(BsAllocatePool), "slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) ==
                  EFI_BS_SLOT_OFFSET(BsInstallProtocolInterface),
              "slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) ==
                  EFI_BS_SLOT_OFFSET(BsRegisterProtocolNotify),
              "slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == EFI_BS_SLOT_OFFSET(BsStall), "slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == EFI_BS_SLOT_OFFSET(BsLocateProtocol), "slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == EFI_BS_SLOT_OFFSET(BsCreateEventEx), "slot");
static_assert(sizeof(EFI_BOOT_SERVICES) == EFI_BS_SLOT_OFFSET(BsSlotCount), "boot services size");
#if __SIZEOF_POINTER__ == 8
static_assert(sizeof(EFI_BOOT_SERVICES) == 376, "x64 boot services size");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "x64 LocateProtocol");
#else
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "IA-32 boot services size");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xAC, "IA-32 LocateProtocol");
#endif

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // The driver never calls a runtime service; the slots are kept opaque.
  VOID *Services[14];
} EFI_RUNTIME_SERVICES;

// A reader finds a table by comparing VendorGuid over NumberOfTableEntries entries. The stride is
// 16 bytes plus one pointer, so it differs between the targets.
typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
#if __SIZEOF_POINTER__ == 8
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "x64 configuration table entry");
#else
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "IA-32 configuration table entry");
#endif

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // On x64 four bytes of padding follow, because the next handle needs 8-byte alignment and starts
  // at 40; on IA-32 it follows directly at 32.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // InstallConfigurationTable can change both the count and the array, so read them together and
  // afresh instead of keeping a copy.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;
#if __SIZEOF_POINTER__ == 8
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "x64 system table size");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "x64 RuntimeServices");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "x64 BootServices");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104, "x64 NumberOfTableEntries");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "x64 ConfigurationTable");
#else
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "IA-32 system table size");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "IA-32 BootServices");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "IA-32 ConfigurationTable");
#endif

// SystemTable is the driver's one way in to the services, so an entry point saves what it needs
// from it before other code runs. An error returned from here makes the core unload the driver.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
