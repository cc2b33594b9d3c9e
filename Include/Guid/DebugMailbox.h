// The debugger mailbox: the payload of heap buffer 0xA014, shared with a
// hardware debugger that catches the I/O breakpoint on the mailbox port.
// Its layout is fixed by offset; bytes not named are not touched here.
#pragma once
#include "Uefi/UefiBaseType.h"

#define DEBUG_MAILBOX_HEAP_ID 0xA014u
#define DEBUG_MAILBOX_SIGNATURE 0xDB1099CCu
#define DEBUG_MAILBOX_PORT 0x99CC
// EDX of a mailbox signal: the request in the high half, the port in the low.
#define DEBUG_MAILBOX_REQUEST 0xC0BF99CCu
#define DEBUG_MAILBOX_DATA_OFFSET 513

#pragma pack(push, 1)
typedef struct {
  UINT32 Signature;
  UINT8 Reserved0[2];
  UINT16 Capacity; // bytes collected in Data before they are signalled
  UINT16 Count;    // bytes now held in Data
  UINT8 Enabled;   // 1: the channel writes
  UINT8 Reserved1[7];
  UINT8 Buffered; // 1: collect bytes in Data; otherwise signal each message
  UINT8 Reserved2[5];
  UINT64 FilterMask; // level filter of the mailbox channel
  UINT8 Reserved3[DEBUG_MAILBOX_DATA_OFFSET - 32];
  UINT8 Data[1]; // Capacity bytes
} DEBUG_MAILBOX_BUFFER;
#pragma pack(pop)
static_assert(__builtin_offsetof(DEBUG_MAILBOX_BUFFER, Capacity) == 6, "Capacity at 6");
static_assert(__builtin_offsetof(DEBUG_MAILBOX_BUFFER, Count) == 8, "Count at 8");
static_assert(__builtin_offsetof(DEBUG_MAILBOX_BUFFER, Enabled) == 10, "Enabled at 10");
static_assert(__builtin_offsetof(DEBUG_MAILBOX_BUFFER, Buffered) == 18, "Buffered at 18");
static_assert(__builtin_offsetof(DEBUG_MAILBOX_BUFFER, FilterMask) == 24, "FilterMask at 24");
static_assert(__builtin_offsetof(DEBUG_MAILBOX_BUFFER, Data) == 513, "Data at 513");
