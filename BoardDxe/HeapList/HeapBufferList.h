// HOB list lookup and the heap buffer list shared with other drivers.
#pragma once
#include "Pi/PiHob.h"
#include "Protocol/HeapList.h"
#include "Uefi/UefiTables.h"

// The HOB list found in the configuration table; NULL until found.
extern VOID *mHobList;
// Head of the heap buffer list in use: this driver's or another driver's.
extern LIST_ENTRY *mHeapBufferListHead;
// The instance this driver publishes when it is the first to load.
extern HEAP_LIST_PROTOCOL mHeapListProtocol;

extern EFI_GUID gEfiHobListGuid;
extern EFI_GUID gHeapListProtocolGuid;
extern EFI_GUID gHeapBufferHobGuid;

// Upper bound of every walk over the HOB list and the heap buffer list, so
// that a list without an end cannot hold the processor.
#define HEAP_LIST_WALK_LIMIT 0x10000

VOID *LocateHobList(VOID);
VOID InitHeapBufferList(VOID);
VOID ImportHeapBufferHobs(VOID);
EFI_STATUS CreateHeapBufferNode(HEAP_BUFFER_HEADER *Record, HEAP_BUFFER_NODE **Node);
UINT32 LocateHeapBuffer(HEAP_BUFFER_LOCATE *Params);
VOID *AllocateBootServicesPool(UINTN Size);

// Trap codes of the heap buffer list.
#define TRAP_HEAP_LIST_INSTALL 0x70268u
#define TRAP_HEAP_NODE_RUNTIME_POOL 0x70177u
#define TRAP_HEAP_NODE_BOOT_POOL 0x70180u
