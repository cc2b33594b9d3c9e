#include "Parties/HeapHobs.h"

#include <cstring>

#include "Base/BoardError.h"
#include "Dxe/DxeCore.h"
#include "Guid/BoardGuids.h"
#include "Pi/PiHob.h"
#include "Protocol/HeapList.h"

namespace {
constexpr EFI_GUID kHeapBufferHobGuid = HEAP_BUFFER_HOB_GUID;

// Copies with memcpy because an offset need not suit T's alignment, and grows Bytes when the value
// would end past them.
template <class T> void Put(std::vector<uint8_t> &Bytes, size_t Offset, const T &Value) {
  if (Offset + sizeof Value > Bytes.size()) Bytes.resize(Offset + sizeof Value);
  std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
}

std::vector<uint8_t> HeaderBytes(const HeapBufferSpec &B) {
  HEAP_BUFFER_HEADER Header{B.Signature, B.Id, B.Size, B.PoolClass, B.ImportFlag, 0};
  std::vector<uint8_t> Bytes(sizeof Header);
  std::memcpy(Bytes.data(), &Header, sizeof Header);
  return Bytes;
}
} // namespace

// Builds the body first, then pads or cuts it, then writes the header, because the length field is
// taken from the finished size. That field cannot hold more than 65535, so the caller has to check
// the size of the returned vector.
std::vector<uint8_t> HobBytes(const HobSpec &H) {
  std::vector<uint8_t> Hob;
  uint16_t Type = 0;
  switch (H.Type) {
  case HobSpec::Kind::HeapBuffer: {
    Type = EFI_HOB_TYPE_GUID_EXTENSION;
    Hob.resize(sizeof(EFI_HOB_GUID_TYPE));
    Put(Hob, offsetof(EFI_HOB_GUID_TYPE, Name), kHeapBufferHobGuid);
    std::vector<uint8_t> Header = HeaderBytes(H.Buffer);
    Hob.insert(Hob.end(), Header.begin(), Header.end());
    Hob.insert(Hob.end(), H.Buffer.Payload.begin(), H.Buffer.Payload.end());
    break;
  }
  case HobSpec::Kind::Guid:
    Type = EFI_HOB_TYPE_GUID_EXTENSION;
    Hob.resize(sizeof(EFI_HOB_GUID_TYPE));
    Put(Hob, offsetof(EFI_HOB_GUID_TYPE, Name), H.Name);
    Hob.insert(Hob.end(), H.Data.begin(), H.Data.end());
    break;
  case HobSpec::Kind::Other:
    Type = H.HobType;
    Hob.resize(sizeof(EFI_HOB_GENERIC_HEADER));
    Hob.insert(Hob.end(), H.Data.begin(), H.Data.end());
    break;
  case HobSpec::Kind::End:
    Type = EFI_HOB_TYPE_END_OF_HOB_LIST;
    Hob.resize(sizeof(EFI_HOB_GENERIC_HEADER));
    break;
  }
  // HOBs are padded to 8 bytes: a GUID HOB with 5 data bytes has 24 + 5 = 29 and grows to 32. A
  // HobLength of 4 then leaves those 32 bytes, while 40 extends them with zeros.
  Hob.resize((Hob.size() + 7) & ~size_t{7});
  // A given length that still covers the HOB header places the next HOB
  // there, cutting what does not fit; shorter ones are written as they are.
  if (H.HobLength && *H.HobLength >= sizeof(EFI_HOB_GENERIC_HEADER)) Hob.resize(*H.HobLength);
  Put<uint16_t>(Hob, 0, Type);
  Put<uint16_t>(Hob, 2, H.HobLength.value_or(uint16_t(Hob.size())));
  Put<uint32_t>(Hob, 4, H.Reserved);
  return Hob;
}

void HeapHobs::AtDxeStart(DxeCore &Dxe, Platform &Target) {
  Memory &Mem = Target.Mem();
  if (HasHobList) {
    std::vector<uint8_t> List;
    for (const HobSpec &H : Hobs) {
      std::vector<uint8_t> Hob = HobBytes(H);
      if (Hob.size() > kMaxHobBytes) throw BoardInputError("a HOB of the board's HOB list is longer than 65535 bytes");
      List.insert(List.end(), Hob.begin(), Hob.end());
    }
    if (Hobs.empty() || Hobs.back().Type != HobSpec::Kind::End) {
      std::vector<uint8_t> End(sizeof(EFI_HOB_GENERIC_HEADER));
      Put<uint16_t>(End, 0, EFI_HOB_TYPE_END_OF_HOB_LIST);
      Put<uint16_t>(End, 2, uint16_t(End.size()));
      List.insert(List.end(), End.begin(), End.end());
    }
    // Room after the end so that a walk past a wrong length reads zeros: at
    // least 64 KiB, and the region's size in steps of 64 KiB, so that boards
    // whose lists differ a little allocate the same regions (the host build
    // keeps them open from one board to the next).
    constexpr size_t kRoom = 0x10000;
    HobList = Target.AllocateRegion("HOB list", (List.size() + 2 * kRoom - 1) & ~(kRoom - 1));
    Mem.Write(HobList, List.data(), List.size());
    Dxe.AddConfigurationTable(EFI_HOB_LIST_GUID, HobList, HobListEntry);
  }

  if (HasOwner) {
    auto Allocate = [&](uint64_t Size, unsigned Type) {
      auto Block = Dxe.Heap().Allocate(Size, Type);
      if (!Block) throw BoardError("the board's pool has no room for the other driver's heap list");
      return Block->Address;
    };
    Owner = Allocate(sizeof(HEAP_LIST_PROTOCOL), EfiBootServicesData);
    uint64_t Head = Owner + offsetof(HEAP_LIST_PROTOCOL, BufferList);
    Target.Mem().Store<uint64_t>(Owner, HEAP_LIST_PROTOCOL_REVISION);
    uint64_t Last = Head;
    std::vector<uint64_t> Nodes;
    for (const HeapBufferSpec &B : OwnerBuffers) {
      uint64_t Node = Allocate(sizeof(HEAP_BUFFER_NODE) + B.Size,
                               B.PoolClass == HEAP_POOL_CLASS_RUNTIME ? EfiRuntimeServicesData : EfiBootServicesData);
      std::vector<uint8_t> Header = HeaderBytes(B);
      Mem.Write(Node + offsetof(HEAP_BUFFER_NODE, Header), Header.data(), Header.size());
      if (!B.Payload.empty()) Mem.Write(Node + sizeof(HEAP_BUFFER_NODE), B.Payload.data(), B.Payload.size());
      Mem.Store<uint64_t>(Last, Node);     // previous ForwardLink
      Mem.Store<uint64_t>(Node + 8, Last); // BackLink
      Last = Node;
      Nodes.push_back(Node);
    }
    if (OwnerLoopsTo && *OwnerLoopsTo >= Nodes.size())
      throw BoardError("the other driver's heap list loops to a node it does not have");
    Mem.Store<uint64_t>(Last, OwnerLoopsTo ? Nodes[*OwnerLoopsTo] : Head);
    Mem.Store<uint64_t>(Head + 8, Last);
    Dxe.InstallFromOutside(HEAP_LIST_PROTOCOL_GUID, Owner, "other driver");
  }
}
