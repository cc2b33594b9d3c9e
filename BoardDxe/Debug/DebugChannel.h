// The output-channel record, the channel table and the build-time switches of
// the debug output. The channels themselves live in DebugChannels.cpp.
#pragma once
#include "Uefi/UefiBaseType.h"

// Whether the channel takes part now; asked for every message, no side effects.
typedef BOOLEAN(EFIAPI *DEBUG_CHANNEL_IS_ENABLED)(VOID);
// Prepares the channel; called once by DebugOutputInit when it is enabled.
typedef VOID(EFIAPI *DEBUG_CHANNEL_INIT)(VOID);
// May replace the level filter for this channel; the result is ignored.
typedef BOOLEAN(EFIAPI *DEBUG_CHANNEL_CUSTOMIZE_FILTER)(UINT64 *Filter);
// Sends Length bytes of a formatted message.
typedef VOID(EFIAPI *DEBUG_CHANNEL_WRITE)(CHAR8 *Message, UINTN Length);

typedef struct {
  DEBUG_CHANNEL_IS_ENABLED IsEnabled;
  DEBUG_CHANNEL_INIT Init;
  DEBUG_CHANNEL_CUSTOMIZE_FILTER CustomizeFilter;
  DEBUG_CHANNEL_WRITE Write;
} DEBUG_OUTPUT_CHANNEL;

// A channel table: pointers to channels, ended by NULL. It is walked with an
// 8-bit index, so only its first 255 entries are ever looked at.
typedef CONST DEBUG_OUTPUT_CHANNEL *CONST DEBUG_CHANNEL_TABLE_ENTRY;
#define DEBUG_CHANNEL_TABLE_LIMIT 255

// Build-time switches; they live in the driver's data and nothing writes them.
extern CONST UINT16 DEBUG_REDIRECT_PORT;
extern CONST BOOLEAN DEBUG_PRINT_ENABLED;
extern CONST UINT64 DEBUG_PRINT_FILTER;
extern CONST BOOLEAN DEBUG_MAILBOX_ENABLED;
extern CONST UINT64 DEBUG_SERIAL_BASE;

// The channels, in table order. Printing is the only user of CustomizeFilter
// and Write: a build with printing off leaves them NULL, so that its image
// keeps no write path, and start-up (IsEnabled and Init) walks the same table.
extern CONST DEBUG_OUTPUT_CHANNEL mPortRedirectChannel;
extern CONST DEBUG_OUTPUT_CHANNEL mMailboxChannel;
extern CONST DEBUG_OUTPUT_CHANNEL mSerialChannel;
extern CONST DEBUG_OUTPUT_CHANNEL mFifoSerialChannel;
extern DEBUG_CHANNEL_TABLE_ENTRY mDebugChannelTable[];

VOID GetDebugChannelTable(DEBUG_CHANNEL_TABLE_ENTRY **Table);
// TRUE when IsEnabled of at least one channel returns TRUE; asks every one.
BOOLEAN AnyDebugChannelEnabled(DEBUG_CHANNEL_TABLE_ENTRY *Table);

// The dispatcher on a given table and switches; DebugPrintArgs and
// DebugOutputInit run it on mDebugChannelTable and the build's switches.
VOID DebugDispatch(DEBUG_CHANNEL_TABLE_ENTRY *Table, BOOLEAN PrintEnabled, UINT64 DefaultFilter, UINT64 ErrorLevel,
                   CONST CHAR8 *Format, VA_LIST Arguments);
VOID DebugInitChannels(DEBUG_CHANNEL_TABLE_ENTRY *Table);
