// The four output channels, in table order. Minimal versions: only the
// always-on FIFO serial channel takes part, and no channel sends anything yet.
#include "DebugChannel.h"

namespace {
BOOLEAN EFIAPI IsDebugPrintEnabled(VOID) { return DEBUG_PRINT_ENABLED; }
BOOLEAN EFIAPI AlwaysEnabled(VOID) { return TRUE; }
BOOLEAN EFIAPI NeverEnabled(VOID) { return FALSE; }
VOID EFIAPI NoInit(VOID) {}
BOOLEAN EFIAPI KeepFilter(UINT64 *Filter) {
  (VOID) Filter;
  return FALSE;
}
VOID EFIAPI DropMessage(CHAR8 *Message, UINTN Length) {
  (VOID) Message;
  (VOID) Length;
}
} // namespace

CONST DEBUG_OUTPUT_CHANNEL mPortRedirectChannel = {IsDebugPrintEnabled, NoInit, KeepFilter, DropMessage};
CONST DEBUG_OUTPUT_CHANNEL mMailboxChannel = {NeverEnabled, NoInit, KeepFilter, DropMessage};
CONST DEBUG_OUTPUT_CHANNEL mSerialChannel = {IsDebugPrintEnabled, NoInit, KeepFilter, DropMessage};
CONST DEBUG_OUTPUT_CHANNEL mFifoSerialChannel = {AlwaysEnabled, NoInit, KeepFilter, DropMessage};
