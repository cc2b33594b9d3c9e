// The debug print dispatcher: formats a message once and hands it to every
// enabled channel whose level filter admits it. Also holds the build-time
// switches and the channel table.
#include "DebugChannel.h"
#include "DebugLib.h"
#include "FormatEngine.h"

CONST UINT16 DEBUG_REDIRECT_PORT = 0x0080;
CONST BOOLEAN DEBUG_PRINT_ENABLED = DEBUG_PRINT_ENABLED_VALUE ? TRUE : FALSE;
CONST UINT64 DEBUG_PRINT_FILTER = 0x100401008A300408ull;
CONST BOOLEAN DEBUG_MAILBOX_ENABLED = TRUE;
CONST UINT64 DEBUG_SERIAL_BASE = 0x3F8;

DEBUG_CHANNEL_TABLE_ENTRY mDebugChannelTable[] = {
    &mPortRedirectChannel, &mMailboxChannel, &mSerialChannel, &mFifoSerialChannel, NULL,
};

#define DEBUG_MESSAGE_BUFFER_SIZE 512

VOID GetDebugChannelTable(DEBUG_CHANNEL_TABLE_ENTRY **Table) { *Table = mDebugChannelTable; }

BOOLEAN AnyDebugChannelEnabled(DEBUG_CHANNEL_TABLE_ENTRY *Table) {
  BOOLEAN Enabled = FALSE;
  for (UINT8 Index = 0; Index < DEBUG_CHANNEL_TABLE_LIMIT && Table[Index] != NULL; Index++) {
    if (Table[Index]->IsEnabled()) Enabled = TRUE;
  }
  return Enabled;
}

VOID DebugInitChannels(DEBUG_CHANNEL_TABLE_ENTRY *Table) {
  if (!AnyDebugChannelEnabled(Table)) return;
  for (UINT8 Index = 0; Index < DEBUG_CHANNEL_TABLE_LIMIT && Table[Index] != NULL; Index++) {
    if (Table[Index]->IsEnabled()) Table[Index]->Init();
  }
}

VOID DebugDispatch(DEBUG_CHANNEL_TABLE_ENTRY *Table, BOOLEAN PrintEnabled, UINT64 DefaultFilter, UINT64 ErrorLevel,
                   CONST CHAR8 *Format, VA_LIST Arguments) {
  if (!PrintEnabled) return;

  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  // A refused format leaves the buffer untouched while the channels still get
  // Length 0; some read the first two bytes even then, so they must be defined.
  Buffer[0] = 0;
  Buffer[1] = 0;
  UINTN Length = FormatVa(Buffer, sizeof Buffer, Format, Arguments);

  if (!AnyDebugChannelEnabled(Table)) return;
  for (UINT8 Index = 0; Index < DEBUG_CHANNEL_TABLE_LIMIT && Table[Index] != NULL; Index++) {
    CONST DEBUG_OUTPUT_CHANNEL *Channel = Table[Index];
    if (!Channel->IsEnabled()) continue;
    UINT64 Filter = DefaultFilter;
    Channel->CustomizeFilter(&Filter);
    if ((ErrorLevel & Filter) != 0) Channel->Write(Buffer, Length);
  }
}

VOID EFIAPI DebugPrintArgs(UINT64 ErrorLevel, CONST CHAR8 *Format, VA_LIST Arguments) {
  // Checked here as well, so that a build with printing off drops the
  // dispatcher and the format engine from the image.
  if (!DEBUG_PRINT_ENABLED) return;
  DEBUG_CHANNEL_TABLE_ENTRY *Table;
  GetDebugChannelTable(&Table);
  DebugDispatch(Table, DEBUG_PRINT_ENABLED, DEBUG_PRINT_FILTER, ErrorLevel, Format, Arguments);
}

VOID EFIAPI DebugPrint(UINT64 ErrorLevel, CONST CHAR8 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  DebugPrintArgs(ErrorLevel, Format, Arguments);
  VA_END(Arguments);
}

EFI_STATUS DebugOutputInit(VOID) {
  DebugInitChannels(mDebugChannelTable);
  return EFI_SUCCESS;
}
