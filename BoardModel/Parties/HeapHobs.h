// The heap buffers that PEI hands to DXE: the HOB list in the configuration
// table (heap-buffer HOBs with any header values, other GUID HOBs, other HOB
// types, the end marker), and another driver that already published its own
// heap list before BoardDxe loads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/UefiBaseType.h"

class DxeCore;
class Platform;

// Contents of one heap buffer: header values and payload bytes.
struct HeapBufferSpec {
  uint32_t Signature = 0x50414548; // "HEAP"
  uint32_t Id = 0;
  uint32_t Size = 0;
  uint8_t PoolClass = 0;
  uint8_t ImportFlag = 1;
  std::vector<uint8_t> Payload; // Size bytes
};

struct HobSpec {
  enum class Kind { HeapBuffer, Guid, Other, End } Type = Kind::HeapBuffer;
  HeapBufferSpec Buffer;             // HeapBuffer
  EFI_GUID Name{};                   // Guid
  uint16_t HobType = 0;              // Other
  std::vector<uint8_t> Data;         // Guid and Other: bytes after the head
  std::optional<uint16_t> HobLength; // a length other than the true one
  uint32_t Reserved = 0;             // the header's reserved bytes
};

// The bytes of one HOB as the list holds it; longer than 0xFFFF bytes when
// the HOB cannot be written (its length field has 16 bits).
std::vector<uint8_t> HobBytes(const HobSpec &Hob);

class HeapHobs {
public:
  // A HOB's length field has 16 bits. The whole list gets memory of its own,
  // which the emulator carves from the room it keeps for the model's tables.
  static constexpr size_t kMaxHobBytes = 0xFFFF;
  static constexpr size_t kMaxHobListBytes = 16u << 20;
  // The HOB list; nothing in the configuration table when empty.
  std::vector<HobSpec> Hobs;
  bool HasHobList = false;
  // Where the HOB list's entry goes in the configuration table: after the
  // core's own entries, or at this index (0: first, as a core may list it).
  std::optional<unsigned> HobListEntry;
  // Buffers of the other driver's heap list; none installed when empty.
  std::vector<HeapBufferSpec> OwnerBuffers;
  bool HasOwner = false;
  // The last node links back to this node (by index) instead of the head: a
  // list without an end.
  std::optional<size_t> OwnerLoopsTo;

  // Lays out the HOB list and the other driver's list as the DXE core
  // starts, before BoardDxe is loaded.
  void AtDxeStart(DxeCore &Dxe, Platform &Target);
  uint64_t HobListAddress() const { return HobList; }
  uint64_t OwnerProtocol() const { return Owner; }

private:
  uint64_t HobList = 0, Owner = 0;
};
