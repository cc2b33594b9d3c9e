#include "Parties/HeapHobs.h"

#include <cstring>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Dxe/DxeCore.h"
#include "Guid/BoardGuids.h"
#include "Guid/DebugMailbox.h"
#include "Pi/PiHob.h"
#include "Protocol/HeapList.h"

namespace {
constexpr EFI_GUID kHeapBufferHobGuid = HEAP_BUFFER_HOB_GUID;
// The name of a GUID HOB that is not a heap buffer, when none is given.
// A HOB's length field has 16 bits. The whole list gets memory of its own,
// which the emulator carves from the room it keeps for the model's tables.
constexpr size_t kMaxHobBytes = 0xFFFF;
constexpr size_t kMaxHobListBytes = 16u << 20;
// The other driver's heap list takes at most half of the DXE pool,
// leaving the rest to the platform and the firmware.
constexpr uint64_t kMaxOwnerPoolBytes = DxeCore::kPoolSize / 2;
constexpr EFI_GUID kOtherHobGuid = {0x4D2E1C5A, 0x90B3, 0x4F61, {0x8A, 0x17, 0x3C, 0x6E, 0x21, 0xD4, 0x95, 0x0B}};

template <class T> void Put(std::vector<uint8_t> &Bytes, size_t Offset, const T &Value) {
  if (Offset + sizeof Value > Bytes.size()) Bytes.resize(Offset + sizeof Value);
  std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
}

EFI_GUID ParseGuid(const BoardFileReader &R, const YAML::Node &Node) {
  std::string Text = R.Text(Node, "GUID");
  if (Text == "HeapBufferHob") return kHeapBufferHobGuid;
  if (Text == "other") return kOtherHobGuid;
  unsigned D1, D2, D3, B[8];
  if (std::sscanf(Text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &D1, &D2, &D3, &B[0], &B[1], &B[2], &B[3],
                  &B[4], &B[5], &B[6], &B[7]) != 11 ||
      Text.size() != 36)
    R.Fail(Node, "expected HeapBufferHob, other or a GUID in registry format, found '" + Text + "'");
  EFI_GUID Guid{D1, uint16_t(D2), uint16_t(D3), {}};
  for (int Index = 0; Index < 8; Index++)
    Guid.Data4[Index] = uint8_t(B[Index]);
  return Guid;
}

// Payload bytes: a fill byte, explicit bytes or text at the start, and the
// fields of a debugger mailbox.
std::vector<uint8_t> Payload(const BoardFileReader &R, const YAML::Node &N, uint32_t Size) {
  std::vector<uint8_t> Bytes(Size, N["fill"] ? uint8_t(R.Number(N["fill"], "fill", 0xFF)) : 0);
  if (const YAML::Node Text = N["text"]) {
    std::string Value = R.Text(Text, "text");
    if (Value.size() > Size) R.Fail(Text, "text is longer than the buffer's size");
    std::memcpy(Bytes.data(), Value.data(), Value.size());
  }
  if (const YAML::Node List = N["bytes"]) {
    if (!List.IsSequence()) R.Fail(List, "expected a list of byte values for bytes");
    if (List.size() > Size) R.Fail(List, "more bytes than the buffer's size");
    for (size_t Index = 0; Index < List.size(); Index++)
      Bytes[Index] = uint8_t(R.Number(List[Index], "byte", 0xFF));
  }
  if (const YAML::Node Mailbox = N["mailbox"]) {
    std::vector<uint8_t> Fields = MailboxPayload(R, Mailbox, Size);
    for (size_t Index = 0; Index < Fields.size(); Index++)
      if (Fields[Index] != 0 || Index < 32) Bytes[Index] = Fields[Index];
  }
  return Bytes;
}

HeapBufferSpec ParseBuffer(const BoardFileReader &R, const YAML::Node &N, const std::vector<std::string> &Extra) {
  std::vector<std::string> Keys = {"id",   "size", "signature", "pool-class", "import",
                                   "fill", "text", "bytes",     "mailbox"};
  Keys.insert(Keys.end(), Extra.begin(), Extra.end());
  R.Keys(N, "heap buffer", Keys);
  HeapBufferSpec B;
  if (!N["id"]) R.Fail(N, "a heap buffer needs an id");
  B.Id = uint32_t(R.Number(N["id"], "id", 0xFFFFFFFF));
  B.Size = N["size"] ? uint32_t(R.Number(N["size"], "size", 0xFFFF)) : 0;
  if (N["mailbox"] && B.Size < DEBUG_MAILBOX_DATA_OFFSET) B.Size = DEBUG_MAILBOX_DATA_OFFSET + 64;
  if (N["signature"]) {
    const YAML::Node S = N["signature"];
    if (S.IsScalar() && S.Scalar().size() == 4 && !std::isdigit(static_cast<unsigned char>(S.Scalar()[0]))) {
      std::memcpy(&B.Signature, S.Scalar().data(), 4);
    } else {
      B.Signature = uint32_t(R.Number(S, "signature", 0xFFFFFFFF));
    }
  }
  if (N["pool-class"]) B.PoolClass = uint8_t(R.Number(N["pool-class"], "pool-class", 0xFF));
  if (N["import"]) B.ImportFlag = uint8_t(R.Number(N["import"], "import", 0xFF));
  B.Payload = Payload(R, N, B.Size);
  return B;
}

std::vector<uint8_t> HeaderBytes(const HeapBufferSpec &B) {
  HEAP_BUFFER_HEADER Header{B.Signature, B.Id, B.Size, B.PoolClass, B.ImportFlag, 0};
  std::vector<uint8_t> Bytes(sizeof Header);
  std::memcpy(Bytes.data(), &Header, sizeof Header);
  return Bytes;
}
// The bytes of one HOB as the list holds it; longer than 0xFFFF bytes when
// the HOB cannot be written (its length field has 16 bits).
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
  Hob.resize((Hob.size() + 7) & ~size_t{7});
  // A given length that still covers the HOB header places the next HOB
  // there, cutting what does not fit; shorter ones are written as they are.
  if (H.HobLength && *H.HobLength >= sizeof(EFI_HOB_GENERIC_HEADER)) Hob.resize(*H.HobLength);
  Put<uint16_t>(Hob, 0, Type);
  Put<uint16_t>(Hob, 2, H.HobLength.value_or(uint16_t(Hob.size())));
  return Hob;
}
} // namespace

std::vector<uint8_t> MailboxPayload(const BoardFileReader &R, const YAML::Node &M, uint32_t Size) {
  R.Keys(M, "mailbox", {"signature", "capacity", "count", "enabled", "buffered", "filter-mask"});
  std::vector<uint8_t> Bytes(Size, 0);
  Put<uint32_t>(Bytes, 0,
                M["signature"] ? uint32_t(R.Number(M["signature"], "signature", 0xFFFFFFFF)) : DEBUG_MAILBOX_SIGNATURE);
  Put<uint16_t>(Bytes, 6, M["capacity"] ? uint16_t(R.Number(M["capacity"], "capacity", 0xFFFF)) : 64);
  Put<uint16_t>(Bytes, 8, M["count"] ? uint16_t(R.Number(M["count"], "count", 0xFFFF)) : 0);
  Put<uint8_t>(Bytes, 10, M["enabled"] ? uint8_t(R.Number(M["enabled"], "enabled", 0xFF)) : 1);
  Put<uint8_t>(Bytes, 18, M["buffered"] ? uint8_t(R.Number(M["buffered"], "buffered", 0xFF)) : 0);
  Put<uint64_t>(Bytes, 24, M["filter-mask"] ? R.Number(M["filter-mask"], "filter-mask") : ~uint64_t{0});
  Bytes.resize(Size);
  return Bytes;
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
    // Room after the end so that a walk past a wrong length reads zeros.
    HobList = Target.AllocateRegion("HOB list", List.size() + 0x10000);
    Mem.Write(HobList, List.data(), List.size());
    Dxe.AddConfigurationTable(EFI_HOB_LIST_GUID, HobList);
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

void ApplyHobListSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  if (!N.IsSequence()) R.Fail(N, "expected a list of HOBs for hob-list");
  HeapHobs &Target = B.Hobs;
  Target.Hobs.clear();
  Target.HasHobList = true;
  size_t ListBytes = 0;
  for (const auto &Item : N) {
    HobSpec H;
    if (!Item.IsMap() || !Item["kind"])
      R.Fail(Item, "expected a HOB map with a kind (heap-buffer, guid, other or end)");
    std::string Kind = R.Text(Item["kind"], "kind");
    if (Kind == "heap-buffer") {
      H.Type = HobSpec::Kind::HeapBuffer;
      H.Buffer = ParseBuffer(R, Item, {"kind", "hob-length"});
    } else if (Kind == "guid" || Kind == "other") {
      R.Keys(Item, Kind + " HOB", {"kind", "name", "type", "text", "size", "hob-length"});
      H.Type = Kind == "guid" ? HobSpec::Kind::Guid : HobSpec::Kind::Other;
      if (Kind == "guid") H.Name = Item["name"] ? ParseGuid(R, Item["name"]) : kOtherHobGuid;
      if (Kind == "other")
        H.HobType = uint16_t(R.Number(Item["type"] ? Item["type"] : YAML::Node("3"), "type", 0xFFFF));
      uint64_t Size = Item["size"] ? R.Number(Item["size"], "size", 0xFF00) : 0;
      H.Data.assign(Size, 0);
      if (Item["text"]) {
        std::string Text = R.Text(Item["text"], "text");
        if (Text.size() > H.Data.size()) H.Data.resize(Text.size());
        std::memcpy(H.Data.data(), Text.data(), Text.size());
      }
    } else if (Kind == "end") {
      R.Keys(Item, "end HOB", {"kind"});
      H.Type = HobSpec::Kind::End;
    } else {
      R.Fail(Item["kind"], "expected heap-buffer, guid, other or end for kind, found '" + Kind + "'");
    }
    if (Item["hob-length"]) H.HobLength = uint16_t(R.Number(Item["hob-length"], "hob-length", 0xFFFF));
    const size_t HobSize = HobBytes(H).size();
    if (HobSize > kMaxHobBytes)
      R.Fail(Item, "this HOB takes " + std::to_string(HobSize) + " bytes; a HOB holds at most 65535");
    ListBytes += HobSize;
    if (ListBytes > kMaxHobListBytes)
      R.Fail(Item, "the HOB list reaches " + std::to_string(ListBytes) + " bytes here; a board holds at most " +
                       std::to_string(kMaxHobListBytes));
    Target.Hobs.push_back(std::move(H));
  }
}

void ApplyHeapListOwnerSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "heap-list-owner", {"buffers", "loops-to"});
  B.Hobs.HasOwner = true;
  B.Hobs.OwnerBuffers.clear();
  B.Hobs.OwnerLoopsTo.reset();
  if (const YAML::Node List = N["buffers"]) {
    if (!List.IsSequence()) R.Fail(List, "expected a list of heap buffers for buffers");
    uint64_t PoolBytes = Pool::Footprint(sizeof(HEAP_LIST_PROTOCOL));
    for (const auto &Item : List) {
      B.Hobs.OwnerBuffers.push_back(ParseBuffer(R, Item, {}));
      PoolBytes += Pool::Footprint(sizeof(HEAP_BUFFER_NODE) + B.Hobs.OwnerBuffers.back().Size);
      if (PoolBytes > kMaxOwnerPoolBytes)
        R.Fail(Item, "the heap list reaches " + std::to_string(PoolBytes) +
                         " bytes of pool here; the other driver's list takes at most " +
                         std::to_string(kMaxOwnerPoolBytes));
    }
  }
  if (const YAML::Node Loop = N["loops-to"]) {
    B.Hobs.OwnerLoopsTo = size_t(R.Number(Loop, "loops-to", 0xFFFF));
    if (*B.Hobs.OwnerLoopsTo >= B.Hobs.OwnerBuffers.size())
      R.Fail(Loop, "loops-to names a buffer of the list (counted from 0)");
  }
}
