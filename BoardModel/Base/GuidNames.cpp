/*
 * Turns a GUID into readable text for traces and reports. GuidName scans a fixed table, comparing
 * entries through the operator== below, and falls back on GuidText when nothing matches, so an
 * unlisted GUID still gives usable text. The table is constant, so calls share no changing state
 * and may come in any order.
 */
#include "Base/GuidNames.h"

#include <cstdio>
#include <cstring>

#include "Guid/BoardGuids.h"
#include "Pcd.h"
#include "Pi/PiHob.h"

namespace {
struct NamedGuid {
  EFI_GUID Guid;
  const char *Name;
};

const NamedGuid kKnownGuids[] = {
    {BOARD_HOOK_PROTOCOL_GUID, "BoardHookProtocol"},
    {EFI_EVENT_READY_TO_BOOT_GUID, "EventReadyToBoot"},
    {SETUP_QUESTION_TRIGGER_PROTOCOL_GUID, "SetupQuestionTriggerProtocol"},
    {SETUP_QUESTION_PROTOCOL_GUID, "SetupQuestionProtocol"},
    {HEAP_LIST_PROTOCOL_GUID, "HeapListProtocol"},
    {HEAP_BUFFER_HOB_GUID, "HeapBufferHob"},
    {S3_SAVE_SMM_COMMUNICATE_GUID, "S3SaveSmmCommunicate"},
    {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "DxeSmmReadyToLockProtocol"},
    {EFI_SMM_COMMUNICATION_PROTOCOL_GUID, "SmmCommunicationProtocol"},
    {PCD_PROTOCOL_GUID, "PcdProtocol"},
    {PCD_PPI_GUID, "PcdPpi"},
    {EFI_HOB_LIST_GUID, "HobList"},
    {BOARD_HOOK_PPI_GUID, "BoardHookPpi"},
    {BUS_ACCESS_PPI_GUID, "BusAccessPpi"},
    {CHANNEL_APPLY_PPI_GUID, "ChannelApplyPpi"},
    {CHANNEL_RECORD_PPI_GUID, "ChannelRecordPpi"},
};
} // namespace

// Comparing raw bytes works because the fields, 4 + 2 + 2 + 8 bytes, fill the 16-byte structure
// without padding.
bool operator==(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

std::string GuidText(const EFI_GUID &Guid) {
  // The text takes 32 hex digits, 4 hyphens and a NUL, 37 bytes in all.
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string GuidName(const EFI_GUID &Guid) {
  for (const auto &Known : kKnownGuids) {
    if (Known.Guid == Guid) return Known.Name;
  }
  return GuidText(Guid);
}
