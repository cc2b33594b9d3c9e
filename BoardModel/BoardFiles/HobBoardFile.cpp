#include "BoardFiles/HobBoardFile.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Board.h"
#include "Guid/BoardGuids.h"
#include "Guid/DebugMailbox.h"
#include "Protocol/HeapList.h"

namespace {
constexpr EFI_GUID kHeapBufferHobGuid = HEAP_BUFFER_HOB_GUID;
// The name of a GUID HOB that is not a heap buffer, when none is given.
// The other driver's heap list takes at most half of the DXE pool,
// leaving the rest to the platform and the firmware.
constexpr uint64_t kMaxOwnerPoolBytes = DxeCore::kPoolSize / 2;
// Stands for the name "other", and for a guid HOB that gives no name.
constexpr EFI_GUID kOtherHobGuid = {0x4D2E1C5A, 0x90B3, 0x4F61, {0x8A, 0x17, 0x3C, 0x6E, 0x21, 0xD4, 0x95, 0x0B}};

// Bytes of a debugger mailbox (the payload of heap buffer 0xA014) from its
// board-file map; Size is the payload size.
std::vector<uint8_t> MailboxPayload(const BoardFileReader &R, const YAML::Node &M, uint32_t Size) {
  R.Keys(M, "mailbox", {"signature", "capacity", "count", "enabled", "buffered", "filter-mask"});
  DEBUG_MAILBOX_BUFFER Fields{};
  Fields.Signature =
      M["signature"] ? uint32_t(R.Number(M["signature"], "signature", 0xFFFFFFFF)) : DEBUG_MAILBOX_SIGNATURE;
  Fields.Capacity = M["capacity"] ? uint16_t(R.Number(M["capacity"], "capacity", 0xFFFF)) : 64;
  Fields.Count = M["count"] ? uint16_t(R.Number(M["count"], "count", 0xFFFF)) : 0;
  Fields.Enabled = M["enabled"] ? uint8_t(R.Number(M["enabled"], "enabled", 0xFF)) : 1;
  Fields.Buffered = M["buffered"] ? uint8_t(R.Number(M["buffered"], "buffered", 0xFF)) : 0;
  Fields.FilterMask = M["filter-mask"] ? R.Number(M["filter-mask"], "filter-mask") : ~uint64_t{0};
  std::vector<uint8_t> Bytes(Size, 0);
  // A payload of size 0 has no data pointer to copy into.
  if (Size != 0) std::memcpy(Bytes.data(), &Fields, std::min<size_t>(Size, offsetof(DEBUG_MAILBOX_BUFFER, Reserved3)));
  return Bytes;
}

EFI_GUID ParseGuid(const BoardFileReader &R, const YAML::Node &Node) {
  std::string Text = R.Text(Node, "GUID");
  if (Text == "HeapBufferHob") return kHeapBufferHobGuid;
  if (Text == "other") return kOtherHobGuid;
  unsigned D1, D2, D3, B[8];
  // sscanf accepts shorter fields and ignores what follows the last one. The length test therefore
  // refuses a full GUID with one character added: 32 digits and 4 dashes make 36.
  if (std::sscanf(Text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &D1, &D2, &D3, &B[0], &B[1], &B[2], &B[3],
                  &B[4], &B[5], &B[6], &B[7]) != 11 ||
      Text.size() != 36)
    R.Fail(Node, "expected HeapBufferHob, other or a GUID in registry format, found '" + Text + "'");
  // The first three groups are stored as integers, while the last two fill Data4 byte by byte in
  // the order they are written.
  EFI_GUID Guid{D1, uint16_t(D2), uint16_t(D3), {}};
  for (int Index = 0; Index < 8; Index++)
    Guid.Data4[Index] = uint8_t(B[Index]);
  return Guid;
}

// Payload bytes: a fill byte, explicit bytes or text at the start, and the
// fields of a debugger mailbox.
std::vector<uint8_t> Payload(const BoardFileReader &R, const YAML::Node &N, uint32_t Size) {
  // Later sources overwrite earlier ones from offset 0, in the order fill, text, bytes, mailbox.
  // With size 4, fill 0xFF and text AB, the payload is 41 42 FF FF.
  std::vector<uint8_t> Bytes(Size, N["fill"] ? uint8_t(R.Number(N["fill"], "fill", 0xFF)) : 0);
  if (const YAML::Node Text = N["text"]) {
    std::string Value = R.Text(Text, "text");
    if (Value.size() > Size) R.Fail(Text, "text is longer than the buffer's size");
    std::memcpy(Bytes.data(), Value.data(), Value.size());
  }
  if (const YAML::Node List = N["bytes"]) {
    const std::vector<uint8_t> Given = R.Bytes(List, "bytes of the buffer", Size);
    std::copy(Given.begin(), Given.end(), Bytes.begin());
  }
  if (const YAML::Node Mailbox = N["mailbox"]) {
    std::vector<uint8_t> Fields = MailboxPayload(R, Mailbox, Size);
    for (size_t Index = 0; Index < Fields.size(); Index++)
      if (Fields[Index] != 0 || Index < 32) Bytes[Index] = Fields[Index];
  }
  return Bytes;
}

// Extra names the keys that the calling section allows besides the buffer's own: a hob-list item
// also has kind, hob-length and reserved, a buffer of heap-list-owner does not.
HeapBufferSpec ParseBuffer(const BoardFileReader &R, const YAML::Node &N, const std::vector<std::string> &Extra) {
  std::vector<std::string> Keys = {"id",   "size", "signature", "pool-class", "import",
                                   "fill", "text", "bytes",     "mailbox"};
  Keys.insert(Keys.end(), Extra.begin(), Extra.end());
  R.Keys(N, "heap buffer", Keys);
  HeapBufferSpec B;
  if (!N["id"]) R.Fail(N, "a heap buffer needs an id");
  B.Id = uint32_t(R.Number(N["id"], "id", 0xFFFFFFFF));
  B.Size = N["size"] ? uint32_t(R.Number(N["size"], "size", 0xFFFF)) : 0;
  // A mailbox without a size gets room for its fields and 64 bytes of data; a
  // size given is kept, even one too short for the fields, which then stop at it.
  if (N["mailbox"] && !N["size"]) B.Size = DEBUG_MAILBOX_DATA_OFFSET + 64;
  if (N["signature"]) {
    const YAML::Node S = N["signature"];
    // Four characters that do not start with a digit are copied as they stand, so ABCD becomes the
    // bytes 41 42 43 44. The digit test keeps 1234 and 0x12, also four characters long, as
    // numbers.
    if (S.IsScalar() && S.Scalar().size() == 4 && !std::isdigit(static_cast<unsigned char>(S.Scalar()[0]))) {
      std::memcpy(&B.Signature, S.Scalar().data(), 4);
    } else {
      B.Signature = uint32_t(R.Number(S, "signature", 0xFFFFFFFF));
    }
  }
  if (N["pool-class"]) B.PoolClass = uint8_t(R.Number(N["pool-class"], "pool-class", 0xFF));
  if (N["import"]) B.ImportFlag = uint8_t(R.Number(N["import"], "import", 0xFF));
  // Must follow the choice of B.Size, which fixes the payload's length and the limit for text and
  // bytes.
  B.Payload = Payload(R, N, B.Size);
  return B;
}
} // namespace

void ApplyHobListSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  if (!N.IsSequence()) R.Fail(N, "expected a list of HOBs for hob-list");
  HeapHobs &Target = B.Hobs;
  Target.Hobs.clear();
  // Set even for an empty list, which keeps "a HOB list without entries" distinct from "no HOB
  // list".
  Target.HasHobList = true;
  size_t ListBytes = 0;
  for (const auto &Item : N) {
    HobSpec H;
    // IsMap is tested first, so that a plain scalar in the list is refused here instead of being
    // subscripted.
    if (!Item.IsMap() || !Item["kind"])
      R.Fail(Item, "expected a HOB map with a kind (heap-buffer, guid, other or end)");
    std::string Kind = R.Text(Item["kind"], "kind");
    if (Kind == "heap-buffer") {
      H.Type = HobSpec::Kind::HeapBuffer;
      H.Buffer = ParseBuffer(R, Item, {"kind", "hob-length", "reserved"});
    } else if (Kind == "guid" || Kind == "other") {
      R.Keys(Item, Kind + " HOB", {"kind", "name", "type", "text", "size", "hob-length", "reserved"});
      H.Type = Kind == "guid" ? HobSpec::Kind::Guid : HobSpec::Kind::Other;
      if (Kind == "guid") H.Name = Item["name"] ? ParseGuid(R, Item["name"]) : kOtherHobGuid;
      if (Kind == "other")
        H.HobType = uint16_t(R.Number(Item["type"] ? Item["type"] : YAML::Node("3"), "type", 0xFFFF));
      uint64_t Size = Item["size"] ? R.Number(Item["size"], "size", 0xFF00) : 0;
      H.Data.assign(Size, 0);
      if (Item["text"]) {
        std::string Text = R.Text(Item["text"], "text");
        // Text longer than size enlarges the data, whereas a heap buffer refuses it: size 4 with
        // ABCDEF gives 6 bytes, size 8 gives the text and two zeros.
        if (Text.size() > H.Data.size()) H.Data.resize(Text.size());
        std::memcpy(H.Data.data(), Text.data(), Text.size());
      }
    } else if (Kind == "end") {
      R.Keys(Item, "end HOB", {"kind", "reserved"});
      H.Type = HobSpec::Kind::End;
    } else {
      R.Fail(Item["kind"], "expected heap-buffer, guid, other or end for kind, found '" + Kind + "'");
    }
    if (Item["hob-length"]) H.HobLength = uint16_t(R.Number(Item["hob-length"], "hob-length", 0xFFFF));
    if (Item["reserved"]) H.Reserved = uint32_t(R.Number(Item["reserved"], "reserved", 0xFFFFFFFF));
    // Measures the HOB as HobBytes lays it out, so the fields of H have to be complete by now.
    // Both limits are tested before the HOB joins the list.
    const size_t HobSize = HobBytes(H).size();
    if (HobSize > HeapHobs::kMaxHobBytes)
      R.Fail(Item, "this HOB takes " + std::to_string(HobSize) + " bytes; a HOB holds at most 65535");
    ListBytes += HobSize;
    if (ListBytes > HeapHobs::kMaxHobListBytes)
      R.Fail(Item, "the HOB list reaches " + std::to_string(ListBytes) + " bytes here; a board holds at most " +
                       std::to_string(HeapHobs::kMaxHobListBytes));
    Target.Hobs.push_back(std::move(H));
  }
}

void ApplyHeapListOwnerSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "heap-list-owner", {"buffers", "loops-to"});
  B.Hobs.HasOwner = true;
  B.Hobs.OwnerBuffers.clear();
  // Cleared so that a loop set earlier cannot point into the new list.
  B.Hobs.OwnerLoopsTo.reset();
  if (const YAML::Node List = N["buffers"]) {
    if (!List.IsSequence()) R.Fail(List, "expected a list of heap buffers for buffers");
    // The sum starts with the protocol structure itself; each buffer then adds the footprint of
    // its node and payload together.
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
    // Needs the buffers to have been read already. With two buffers, 0 and 1 are accepted; with
    // none, even 0 is refused.
    if (*B.Hobs.OwnerLoopsTo >= B.Hobs.OwnerBuffers.size())
      R.Fail(Loop, "loops-to names a buffer of the list (counted from 0)");
  }
}
