// The S3 save library's shared record, the S3 save table header and the
// close-table message to SMM. Other drivers and the SMM handler read these by
// address, so their layouts are fixed on both targets.
#pragma once
#include "Guid/BoardGuids.h"

// The library's state, 16 bytes of runtime-services-data pool, shared by
// address through the PCD entry PcdS3LibPrivateDataPtr.
typedef struct {
  UINT8 BootScriptLocked; // 1 once the DXE SMM ready-to-lock protocol was seen
  UINT8 TableClosed;      // 1 once the table was sent to SMM and freed
  UINT8 Reserved[6];
  UINT64 Table; // address of the S3 save table, stored by its creator
} ORV_S3_LIB_PRIVATE_DATA;
static_assert(sizeof(ORV_S3_LIB_PRIVATE_DATA) == 16, "the shared record is 16 bytes");
static_assert(__builtin_offsetof(ORV_S3_LIB_PRIVATE_DATA, TableClosed) == 1, "TableClosed at 1");
static_assert(__builtin_offsetof(ORV_S3_LIB_PRIVATE_DATA, Table) == 8, "Table at 8");

// "OS3T" in byte order.
#define S3_SAVE_TABLE_SIGNATURE 0x5433534Fu
#define S3_SAVE_BOUNDARY_MARKER 0x01558844u
#define S3_SAVE_END_MARKER 0xFFFFu

typedef struct {
  UINT32 Signature;
  UINT8 Reserved[28];
  UINT64 BoundaryOffset; // from the table start: a UINT32 boundary marker
  UINT64 EndOffset;      // from the table start: where closing writes the end marker
} S3_SAVE_TABLE_HEADER;
static_assert(sizeof(S3_SAVE_TABLE_HEADER) == 48, "S3 table header is 48 bytes");
static_assert(__builtin_offsetof(S3_SAVE_TABLE_HEADER, BoundaryOffset) == 32, "BoundaryOffset at 32");
static_assert(__builtin_offsetof(S3_SAVE_TABLE_HEADER, EndOffset) == 40, "EndOffset at 40");

#define S3_SAVE_COMMAND_CLOSE_TABLE 1

typedef struct {
  UINT32 Command;
  UINT32 Reserved;
  UINT64 PrivateData; // address of the shared record
} S3_SAVE_COMMUNICATE_DATA;
static_assert(sizeof(S3_SAVE_COMMUNICATE_DATA) == 16, "S3_SAVE_COMMUNICATE_DATA is 16 bytes");

// The close-table message: a communicate header with its 16-byte data.
typedef struct {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  S3_SAVE_COMMUNICATE_DATA Data;
} S3_SAVE_COMMUNICATE_MESSAGE;
static_assert(sizeof(S3_SAVE_COMMUNICATE_MESSAGE) == 40, "the close-table message is 40 bytes");
static_assert(__builtin_offsetof(S3_SAVE_COMMUNICATE_MESSAGE, MessageLength) == 16, "MessageLength at 16");
static_assert(__builtin_offsetof(S3_SAVE_COMMUNICATE_MESSAGE, Data) == 24, "Command at 24");
static_assert(__builtin_offsetof(S3_SAVE_COMMUNICATE_MESSAGE, Data.PrivateData) == 32, "PrivateData at 32");
