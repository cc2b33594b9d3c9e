// GUID values of every interface, event group and HOB that the board modules
// name. Each module defines the g...Guid constants it uses; host-side code
// builds its own copies from these initialisers.
#pragma once
#include "Uefi/UefiBaseType.h"

// Supplies GUIDs as brace initialisers, so including the header creates no objects; a constant
// exists only where code initialises one from a macro. The nesting follows the GUID structure: one
// 32-bit field, two 16-bit fields and an array of eight bytes. On these little-endian machines the
// first three fields are stored low byte first and the array as written, so this value begins 7C
// 8D 58 6B 2E C7 78 4A 88 58 in memory. Interfaces are matched on all 128 bits, so provider and
// user must hold identical values.
#define BOARD_HOOK_PROTOCOL_GUID                                                                                       \
  {                                                                                                                    \
    0x6B588D7C, 0xC72E, 0x4A78, { 0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7 }                                     \
  }
// The UEFI specification fixes this value, so it cannot be changed locally. It names an event
// group: firmware signals the events created with it when the boot manager is about to start a
// boot option.
#define EFI_EVENT_READY_TO_BOOT_GUID                                                                                   \
  {                                                                                                                    \
    0x7CE88FB3, 0x4BD7, 0x4679, { 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B }                                     \
  }
// Easily confused with SETUP_QUESTION_PROTOCOL_GUID next to it. Both have the same type, so a
// mix-up compiles and shows only at run time, as a lookup under the wrong GUID.
#define SETUP_QUESTION_TRIGGER_PROTOCOL_GUID                                                                           \
  {                                                                                                                    \
    0xDBC9FD21, 0xFAD8, 0x45B0, { 0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93 }                                     \
  }
#define SETUP_QUESTION_PROTOCOL_GUID                                                                                   \
  {                                                                                                                    \
    0x41EADC00, 0x8DB2, 0x4BFE, { 0xB0, 0xEA, 0xCB, 0xAA, 0xE7, 0xF4, 0xD3, 0x1B }                                     \
  }
// A protocol GUID, looked up through boot services in DXE. It is separate from
// HEAP_BUFFER_HOB_GUID, which tags a HOB.
#define HEAP_LIST_PROTOCOL_GUID                                                                                        \
  {                                                                                                                    \
    0xAF62673D, 0xDEDA, 0x43AE, { 0x8F, 0x03, 0x9C, 0x2D, 0x89, 0xFD, 0x78, 0xDA }                                     \
  }
// HOBs carry data from PEI to DXE, so the two phases must be built with the same value; a search
// of the HOB list under a different one finds no match.
#define HEAP_BUFFER_HOB_GUID                                                                                           \
  {                                                                                                                    \
    0xD97D161A, 0x16CD, 0x4ADA, { 0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C }                                     \
  }
// Not interchangeable with EFI_SMM_COMMUNICATION_PROTOCOL_GUID below. That one locates the
// communication protocol, whose message header has a GUID field of its own to select the SMI
// handler.
#define S3_SAVE_SMM_COMMUNICATE_GUID                                                                                   \
  {                                                                                                                    \
    0x5C4061F0, 0xD051, 0x4F43, { 0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0 }                                     \
  }
// {60FF8964-E906-41D0-AFED-F241E974E08E}
#define EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID                                                                        \
  {                                                                                                                    \
    0x60FF8964, 0xE906, 0x41D0, { 0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E }                                     \
  }
// {C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332}
#define EFI_SMM_COMMUNICATION_PROTOCOL_GUID                                                                            \
  {                                                                                                                    \
    0xC68ED8E2, 0x9DC6, 0x4CBD, { 0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32 }                                     \
  }

// Differs from BOARD_HOOK_PROTOCOL_GUID despite the shared stem: PPIs are found through PEI
// services and protocols through DXE boot services, so neither value stands in for the other.
#define BOARD_HOOK_PPI_GUID                                                                                            \
  {                                                                                                                    \
    0xA0E5A45F, 0x5374, 0x46B3, { 0xB5, 0x1E, 0xD3, 0x10, 0xB2, 0xC4, 0x8A, 0xAE }                                     \
  }
// The array starts with 0x55, whose top two bits are 01, where the other GUIDs here have 10.
// Lookups compare plain bits and ignore that variant field, so keep the byte as it is when copying
// or regenerating the list.
#define BUS_ACCESS_PPI_GUID                                                                                            \
  {                                                                                                                    \
    0xDB70BD31, 0x4DCD, 0x4961, { 0x55, 0x8A, 0x51, 0xA3, 0xF2, 0x64, 0xC9, 0xB2 }                                     \
  }
// Shares a stem with CHANNEL_RECORD_PPI_GUID but no field value; each identifies an interface of
// its own.
#define CHANNEL_APPLY_PPI_GUID                                                                                         \
  {                                                                                                                    \
    0x3B3803D1, 0x4709, 0x45E6, { 0x80, 0xF6, 0x43, 0x72, 0x28, 0x63, 0xF4, 0x27 }                                     \
  }
#define CHANNEL_RECORD_PPI_GUID                                                                                        \
  {                                                                                                                    \
    0x799B5F79, 0xF0E1, 0x4354, { 0x89, 0x27, 0x27, 0x7F, 0x71, 0xD0, 0xD9, 0x26 }                                     \
  }
