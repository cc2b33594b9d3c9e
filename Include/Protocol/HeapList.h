// HEAP_LIST_PROTOCOL and the heap buffers it lists: blocks of data that PEI
// hands to DXE in GUID-extension HOBs, copied into pool by the first DXE
// driver that carries the heap list code and shared with every later one.
// Other drivers read these records by address, so their layouts are fixed.
#pragma once
#include "Guid/BoardGuids.h"
#include "Pi/PiHob.h"

// "HEAP" in byte order.
#define HEAP_SIGNATURE 0x50414548u
// PoolClass value that asks for a runtime-services-data copy.
#define HEAP_POOL_CLASS_RUNTIME 8
// ImportFlag value of a record that DXE imports.
#define HEAP_IMPORT 1

typedef struct {
  UINT32 Signature;
  UINT32 Id;
  UINT32 Size; // payload length in bytes
  UINT8 PoolClass;
  UINT8 ImportFlag;
  UINT16 Reserved;
} HEAP_BUFFER_HEADER;
static_assert(sizeof(HEAP_BUFFER_HEADER) == 16, "HEAP_BUFFER_HEADER is 16 bytes");
static_assert(__builtin_offsetof(HEAP_BUFFER_HEADER, Size) == 8, "Size at 8");
static_assert(__builtin_offsetof(HEAP_BUFFER_HEADER, PoolClass) == 12, "PoolClass at 12");
static_assert(__builtin_offsetof(HEAP_BUFFER_HEADER, ImportFlag) == 13, "ImportFlag at 13");

// A heap-buffer HOB: the GUID HOB head, the header, then Size payload bytes.
typedef struct {
  EFI_HOB_GUID_TYPE Hob;
  HEAP_BUFFER_HEADER Header;
} HEAP_BUFFER_HOB;
static_assert(sizeof(HEAP_BUFFER_HOB) == 40, "the payload starts at HOB offset 40");
static_assert(__builtin_offsetof(HEAP_BUFFER_HOB, Header) == 24, "the header starts at HOB offset 24");

// One element of the list: a single pool block, the payload follows it.
typedef struct {
  LIST_ENTRY Link;
  HEAP_BUFFER_HEADER Header;
} HEAP_BUFFER_NODE;

typedef struct {
  UINT64 Revision;
  LIST_ENTRY BufferList; // head of the circular list of HEAP_BUFFER_NODE
} HEAP_LIST_PROTOCOL;
static_assert(__builtin_offsetof(HEAP_LIST_PROTOCOL, BufferList) == 8, "the list head is at interface + 8");

#define HEAP_LIST_PROTOCOL_REVISION 1

// Parameter block of LocateHeapBuffer.
typedef struct {
  UINT32 Id;    // in
  UINT32 Size;  // out
  VOID *Buffer; // out: the payload
} HEAP_BUFFER_LOCATE;

#if __SIZEOF_POINTER__ == 8
static_assert(sizeof(HEAP_BUFFER_NODE) == 32, "x64 node head is 32 bytes");
static_assert(__builtin_offsetof(HEAP_BUFFER_NODE, Header) == 16, "x64 node header at 16");
static_assert(sizeof(HEAP_LIST_PROTOCOL) == 24, "x64 HEAP_LIST_PROTOCOL is 24 bytes");
static_assert(sizeof(HEAP_BUFFER_LOCATE) == 16, "x64 HEAP_BUFFER_LOCATE");
#endif

// Values LocateHeapBuffer returns.
#define HEAP_BUFFER_FOUND 0
#define HEAP_BUFFER_NOT_FOUND 2
