// The HOB list lookup, the import of heap-buffer HOBs into the shared list,
// joining another driver's list, and lookups by Id. What another driver sees
// through the installed protocol is checked on both builds.
#include <cstddef>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/BoardDxe.h"
#include "BoardDxe/HeapList/HeapBufferList.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct NodeSeen {
  uint32_t Id, Size;
  unsigned MemoryType;
  std::string Payload;
  bool operator==(const NodeSeen &) const = default;
};
void PrintTo(const NodeSeen &N, std::ostream *Out) {
  *Out << "{" << Hex(N.Id) << ", " << N.Size << ", " << N.MemoryType << ", \"" << N.Payload << "\"}";
}

// The nodes of the list whose head is at Head, in list order, with their pool
// block's type, read through the firmware's memory.
std::vector<NodeSeen> Nodes(Board &Target, Platform &P, uint64_t Head) {
  std::vector<NodeSeen> Seen;
  const uint64_t HeaderAt = 2 * P.PointerSize(), PayloadAt = HeaderAt + sizeof(HEAP_BUFFER_HEADER);
  for (uint64_t Link = P.LoadPointer(Head); Link != Head; Link = P.LoadPointer(Link)) {
    if (Seen.size() == HEAP_LIST_WALK_LIMIT) {
      ADD_FAILURE() << "the heap buffer list has no end";
      break;
    }
    HEAP_BUFFER_HEADER Header = P.Mem().Load<HEAP_BUFFER_HEADER>(Link + HeaderAt);
    const PoolBlock *Block = Target.Dxe().Heap().Find(Link);
    std::string Payload(Header.Size, '\0');
    P.Mem().Read(Link + PayloadAt, Payload.data(), Payload.size());
    Payload.erase(Payload.find_last_not_of('\0') + 1);
    Seen.push_back({Header.Id, Header.Size, Block ? Block->MemoryType : 99u, Payload});
  }
  return Seen;
}
// The list the driver uses, through its own global: the host build only.
std::vector<NodeSeen> Nodes(HostBoard &B) {
  return Nodes(B.Target, B.Host, reinterpret_cast<uint64_t>(mHeapBufferListHead));
}
// The list another driver finds through the installed HEAP_LIST_PROTOCOL.
std::vector<NodeSeen> PeerNodes(ModuleBoard &B) {
  std::optional<uint64_t> Protocol = B.Target.Dxe().FindProtocol(HEAP_LIST_PROTOCOL_GUID);
  if (!Protocol) {
    ADD_FAILURE() << "no HEAP_LIST_PROTOCOL installed";
    return {};
  }
  return Nodes(B.Target, B.DxePlatform(), *Protocol + offsetof(HEAP_LIST_PROTOCOL, BufferList));
}

UINT32 Lookup(uint32_t Id, HEAP_BUFFER_LOCATE &Params) {
  Params = {Id, 0xFFFF, reinterpret_cast<VOID *>(1)};
  return LocateHeapBuffer(&Params);
}

constexpr unsigned kBoot = EfiBootServicesData, kRuntime = EfiRuntimeServicesData;

// The HOB headers' reserved bytes are not read: set, they change nothing.
const char kImportHobs[] = R"(
hob-list:
  - {kind: other, type: 1, size: 48, reserved: 0xFFFFFFFF}
  - {kind: heap-buffer, id: 1, size: 8, text: one, reserved: 0x8}
  - {kind: heap-buffer, id: 2, size: 8, pool-class: 8, text: two}
  - {kind: heap-buffer, id: 3, size: 8, pool-class: 7, text: three}
  - {kind: heap-buffer, id: 4, size: 8, pool-class: 9, text: four}
  - {kind: heap-buffer, id: 5, size: 8, import: 0}
  - {kind: heap-buffer, id: 6, size: 8, import: 2}
  - {kind: heap-buffer, id: 7, size: 8, signature: HEAX}
  - {kind: guid, name: other, text: "HEAP....not one"}
  - {kind: heap-buffer, id: 9, size: 0}
  - {kind: heap-buffer, id: 10, size: 8, text: first}
  - {kind: heap-buffer, id: 10, size: 8, text: second}
  - {kind: heap-buffer, id: 11, size: 1, text: x}
)";

TEST(HeapBufferImport, FollowsTheSignatureFlagAndPoolClassRulesInHobOrder) {
  ExpectSameTraceOnBothBuilds(kImportHobs, [](ModuleBoard &B) {
    EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
    EXPECT_THAT(PeerNodes(B), ElementsAre(NodeSeen{1, 8, kBoot, "one"}, NodeSeen{2, 8, kRuntime, "two"},
                                          NodeSeen{3, 8, kBoot, "three"}, NodeSeen{4, 8, kBoot, "four"},
                                          NodeSeen{9, 0, kBoot, ""}, NodeSeen{10, 8, kBoot, "first"},
                                          NodeSeen{10, 8, kBoot, "second"}, NodeSeen{11, 1, kBoot, "x"}));
    EXPECT_EQ(B.Target.Dxe().CountProtocol(HEAP_LIST_PROTOCOL_GUID), 1u);
    uint64_t Protocol = *B.Target.Dxe().FindProtocol(HEAP_LIST_PROTOCOL_GUID);
    EXPECT_EQ(B.DxePlatform().Mem().Load<uint64_t>(Protocol), 1u); // Revision
  });
}

TEST(HeapBufferLookup, FindsTheFirstOfDuplicateIdsAndNothingThatWasNotImported) {
  HostBoard B(kImportHobs);
  EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
  EXPECT_EQ(*B.Target.Dxe().FindProtocol(HEAP_LIST_PROTOCOL_GUID), reinterpret_cast<uint64_t>(&mHeapListProtocol));
  EXPECT_EQ(mHeapListProtocol.Revision, 1u);

  HEAP_BUFFER_LOCATE Params;
  // Duplicate ids: the HOB that came first.
  ASSERT_EQ(Lookup(10, Params), 0u);
  EXPECT_STREQ(static_cast<const char *>(Params.Buffer), "first");
  // Size 0: a 32-byte node whose buffer starts just past the header.
  ASSERT_EQ(Lookup(9, Params), 0u);
  EXPECT_EQ(Params.Size, 0u);
  const PoolBlock *Block = B.Target.Dxe().Heap().Find(reinterpret_cast<uint64_t>(Params.Buffer) - 32);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Size, 32u);
  EXPECT_EQ(Block->Address + 32, reinterpret_cast<uint64_t>(Params.Buffer));
  for (uint32_t Missing : {5u, 6u, 7u, 8u}) {
    EXPECT_EQ(Lookup(Missing, Params), 2u) << Missing;
    EXPECT_EQ(Params.Size, 0u);
    EXPECT_EQ(Params.Buffer, nullptr);
  }
}

// The end HOB and a length that does not cover the HOB header end the walk;
// a HOB of its header alone, and a heap-buffer HOB too short for its head and
// payload, are passed over and the walk goes on; HOBs at unaligned addresses
// are read like any other.
TEST(HeapBufferImport, StopsOnABrokenLengthAndSkipsAShortHeapBufferHob) {
  struct Case {
    const char *Broken;
    std::vector<uint32_t> Ids;
  };
  const Case kCases[] = {
      {"{kind: other, type: 3, size: 8, hob-length: 0}", {1}},
      {"{kind: other, type: 3, size: 8, hob-length: 7}", {1}},
      // What a too-short length would lead to is not read either: here the
      // header's reserved bytes, read as a HOB head, would lead to HOB 3.
      {"{kind: other, type: 3, size: 8, hob-length: 4, reserved: 0x000C0003}", {1}},
      {"{kind: end}", {1}},
      {"{kind: other, type: 3}", {1, 3}},
      {"{kind: heap-buffer, id: 2, size: 64, hob-length: 48}", {1, 3}},
      {"{kind: heap-buffer, id: 2, size: 8, hob-length: 24}", {1, 3}},
      // Lengths that are not multiples of 8 put the next HOB at any address.
      {"{kind: other, type: 3, size: 8, hob-length: 13}", {1, 3}},
      {"{kind: heap-buffer, id: 2, size: 8, hob-length: 51}", {1, 2, 3}},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Broken);
    ExpectSameTraceOnBothBuilds(std::string("hob-list:\n  - {kind: heap-buffer, id: 1, size: 8}\n  - ") + C.Broken +
                                    "\n  - {kind: heap-buffer, id: 3, size: 8}\n",
                                [&](ModuleBoard &B) {
                                  EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
                                  std::vector<uint32_t> Ids;
                                  for (const NodeSeen &N : PeerNodes(B))
                                    Ids.push_back(N.Id);
                                  EXPECT_EQ(Ids, C.Ids);
                                  EXPECT_EQ(B.Target.Dxe().CountProtocol(HEAP_LIST_PROTOCOL_GUID), 1u);
                                });
  }
}

// Only a GUID-extension HOB is a candidate: another HOB type holding the very
// bytes of a heap-buffer HOB is passed over.
TEST(HeapBufferImport, TakesHeapBuffersOnlyFromGuidExtensionHobs) {
  HobSpec Real;
  Real.Buffer.Id = 2;
  Real.Buffer.Size = 8;
  Real.Buffer.Payload.assign(8, 'y');
  const std::vector<uint8_t> Bytes = HobBytes(Real);
  HobSpec Lookalike;
  Lookalike.Type = HobSpec::Kind::Other;
  Lookalike.HobType = EFI_HOB_TYPE_MEMORY_ALLOCATION;
  Lookalike.Data.assign(Bytes.begin() + sizeof(EFI_HOB_GENERIC_HEADER), Bytes.end());
  ExpectSameTraceOnBothBuilds("hob-list:\n  - {kind: heap-buffer, id: 1, size: 8}\n", [&](ModuleBoard &B) {
    B.Target.Hobs.Hobs.push_back(Lookalike);
    EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
    std::vector<uint32_t> Ids;
    for (const NodeSeen &N : PeerNodes(B))
      Ids.push_back(N.Id);
    EXPECT_THAT(Ids, ElementsAre(1u));
  });
}

// The walk is bounded: it looks at no more than HEAP_LIST_WALK_LIMIT HOBs, so
// a list without an end cannot take it through all of memory. A heap buffer
// that is the last HOB within the bound is imported; one just past it is not.
TEST(HeapBufferImport, LooksAtNoMoreHobsThanTheWalkLimit) {
  for (size_t Fillers : {size_t(HEAP_LIST_WALK_LIMIT - 2), size_t(HEAP_LIST_WALK_LIMIT - 1)}) {
    SCOPED_TRACE(Fillers);
    ExpectSameTraceOnBothBuilds("hob-list:\n  - {kind: heap-buffer, id: 1, size: 8}\n", [&](ModuleBoard &B) {
      HobSpec Filler;
      Filler.Type = HobSpec::Kind::Other;
      Filler.HobType = EFI_HOB_TYPE_UNUSED;
      B.Target.Hobs.Hobs.insert(B.Target.Hobs.Hobs.end(), Fillers, Filler);
      HobSpec Last;
      Last.Buffer.Id = 2;
      B.Target.Hobs.Hobs.push_back(Last);
      EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
      std::vector<uint32_t> Ids;
      for (const NodeSeen &N : PeerNodes(B))
        Ids.push_back(N.Id);
      const std::vector<uint32_t> Expected =
          Fillers + 2 <= HEAP_LIST_WALK_LIMIT ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1};
      EXPECT_EQ(Ids, Expected);
    });
  }
}

// A lookup is bounded as the import is: it looks at no more than
// HEAP_LIST_WALK_LIMIT nodes of another driver's list, however long the list.
TEST(HeapBufferLookup, LooksAtNoMoreNodesThanTheWalkLimit) {
  HostBoard B;
  B.Target.Hobs.HasOwner = true;
  HeapBufferSpec Buffer;
  Buffer.Id = 1;
  B.Target.Hobs.OwnerBuffers.assign(HEAP_LIST_WALK_LIMIT + 1, Buffer);
  B.Target.Hobs.OwnerBuffers[HEAP_LIST_WALK_LIMIT - 1].Id = 2;
  B.Target.Hobs.OwnerBuffers[HEAP_LIST_WALK_LIMIT].Id = 3;
  ASSERT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
  HEAP_BUFFER_LOCATE Params;
  EXPECT_EQ(Lookup(2, Params), 0u); // the last node within the bound
  EXPECT_EQ(Lookup(3, Params), 2u); // the first past it
}

// A failed allocation: EFI_UNSUPPORTED, the caller's Node left as it was,
// and nothing linked into the list.
TEST(HeapBufferNode, WithoutMemoryReportsUnsupportedAndLeavesNodeAlone) {
  for (uint8_t PoolClass : {uint8_t(HEAP_POOL_CLASS_RUNTIME), uint8_t(0)}) {
    SCOPED_TRACE(int(PoolClass));
    HostBoard B("hob-list: []\n");
    ASSERT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
    unsigned Allocations = 0;
    for (const CallRecord &Call : B.Target.Faults.Calls())
      Allocations += Call.Site.Service == "bs.AllocatePool";
    B.Target.Faults.Arm({"bs.AllocatePool", Allocations + 1}, FaultMode::Error);
    HEAP_BUFFER_HEADER Record = {HEAP_SIGNATURE, 7, 8, PoolClass, HEAP_IMPORT, 0};
    HEAP_BUFFER_NODE Sentinel;
    HEAP_BUFFER_NODE *Node = &Sentinel;
    EXPECT_EQ(CreateHeapBufferNode(&Record, &Node), EFI_UNSUPPORTED);
    EXPECT_EQ(Node, &Sentinel);
    EXPECT_EQ(B.Target.Faults.FiredCount(), 1u);
    EXPECT_THAT(Nodes(B), IsEmpty());
  }
}

TEST(HeapBufferList, JoinsAnotherDriversListAndInstallsNothing) {
  HostBoard B(R"(
hob-list:
  - {kind: heap-buffer, id: 1, size: 8, text: from-hob}
heap-list-owner:
  buffers:
    - {id: 0x20, size: 8, signature: HEAX, text: bad}
    - {id: 0x20, size: 8, text: good}
)");
  DxeCore &Dxe = B.StartDxe();
  size_t Mark = B.Target.Log.Mark();
  EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
  EXPECT_EQ(Dxe.CountProtocol(HEAP_LIST_PROTOCOL_GUID), 1u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(mHeapBufferListHead), B.Target.Hobs.OwnerProtocol() + 8);
  std::vector<std::string> Since = B.Target.Log.Since(Mark);
  EXPECT_THAT(Since, ::testing::Contains("bs.LocateProtocol HeapListProtocol -> EFI_SUCCESS"));
  for (const std::string &Line : Since) {
    EXPECT_EQ(Line.find("InstallProtocolInterface HeapListProtocol"), std::string::npos);
    EXPECT_EQ(Line.find("AllocatePool BootServicesData 40"), std::string::npos);
  }
  HEAP_BUFFER_LOCATE Params;
  EXPECT_EQ(Lookup(1, Params), 2u);
  // The node whose signature is not "HEAP" is never returned.
  ASSERT_EQ(Lookup(0x20, Params), 0u);
  EXPECT_STREQ(static_cast<const char *>(Params.Buffer), "good");
}

TEST(HeapBufferList, WithoutHobListInstallsAnEmptyListAndLookupsFail) {
  HostBoard B;
  B.Target.Hobs.HasHobList = false;
  EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
  EXPECT_EQ(mHobList, nullptr);
  EXPECT_EQ(B.Target.Dxe().CountProtocol(HEAP_LIST_PROTOCOL_GUID), 1u);
  EXPECT_THAT(Nodes(B), IsEmpty());
  HEAP_BUFFER_LOCATE Params;
  EXPECT_EQ(Lookup(0xA014, Params), 2u);
  EXPECT_EQ(Params.Size, 0u);
  EXPECT_EQ(Params.Buffer, nullptr);
  // Not found is not cached: a later call searches the table again.
  B.Target.Dxe().AddConfigurationTable(EFI_HOB_LIST_GUID, 0x1000);
  EXPECT_EQ(reinterpret_cast<uint64_t>(LocateHobList()), 0x1000u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(mHobList), 0x1000u);
  // Found is cached: the table is not searched again, whatever it says now.
  EFI_CONFIGURATION_TABLE &Last = mSystemTable->ConfigurationTable[mSystemTable->NumberOfTableEntries - 1];
  Last.VendorTable = reinterpret_cast<VOID *>(0x2000);
  EXPECT_EQ(reinterpret_cast<uint64_t>(LocateHobList()), 0x1000u);
}

// The configuration table's order is the core's: the HOB list is found as
// its first entry as well as after the core's own.
TEST(HobListLookup, FindsTheHobListAtAnyPlaceInTheConfigurationTable) {
  for (std::optional<unsigned> Entry : {std::optional<unsigned>(0), std::optional<unsigned>()}) {
    SCOPED_TRACE(Entry ? "first entry" : "last entry");
    ExpectSameTraceOnBothBuilds("hob-list:\n  - {kind: heap-buffer, id: 1, size: 8, text: one}\n", [&](ModuleBoard &B) {
      B.Target.Hobs.HobListEntry = Entry;
      EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
      EXPECT_THAT(PeerNodes(B), ElementsAre(NodeSeen{1, 8, kBoot, "one"}));
    });
  }
}

// An entry removed before the driver loads is gone, though a core that moves
// the later entries down leaves its bytes in the slot past the count.
TEST(HobListLookup, ReadsNoEntryPastTheTablesCount) {
  ExpectSameTraceOnBothBuilds("hob-list:\n  - {kind: heap-buffer, id: 1, size: 8}\n", [](ModuleBoard &B) {
    ASSERT_TRUE(B.StartDxe().RemoveConfigurationTable(EFI_HOB_LIST_GUID));
    EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
    EXPECT_THAT(PeerNodes(B), IsEmpty());
  });
}

// The constructors look the HOB list up whether or not another driver's heap
// list spares the import: afterwards the lookup gives the HOB list found then,
// even once the configuration table no longer lists it.
TEST(HobListLookup, TheConstructorsCacheTheHobListInEitherLoadOrder) {
  for (const char *Owner : {"", "heap-list-owner:\n  buffers: []\n"}) {
    SCOPED_TRACE(*Owner ? "another driver's list" : "own list");
    HostBoard B(std::string("hob-list:\n  - {kind: heap-buffer, id: 1, size: 8}\n") + Owner);
    ASSERT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
    const uint64_t HobList = B.Target.Hobs.HobListAddress();
    ASSERT_TRUE(B.Target.Dxe().RemoveConfigurationTable(EFI_HOB_LIST_GUID));
    EXPECT_EQ(reinterpret_cast<uint64_t>(LocateHobList()), HobList);
    EXPECT_EQ(reinterpret_cast<uint64_t>(mHobList), HobList);
  }
}

TEST(HeapBufferList, FailuresTrapAndStartUpGoesOn) {
  struct Case {
    const char *Failures;
    uint32_t Trap;
    std::vector<uint32_t> Ids;
    size_t Installed;
  };
  const Case kCases[] = {
      {"pool: [1]", 0x70177, {2}, 1},
      {"pool: [2]", 0x70180, {1}, 1},
      {"services: [{service: InstallProtocolInterface, status: EFI_OUT_OF_RESOURCES}]", 0x70268, {1, 2}, 0},
  };
  for (const Case &C : kCases) {
    HostBoard B(std::string("hob-list:\n  - {kind: heap-buffer, id: 1, size: 8, pool-class: 8}\n"
                            "  - {kind: heap-buffer, id: 2, size: 8}\ndxe-failures: {") +
                C.Failures + "}\n");
    EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS) << C.Failures;
    EXPECT_THAT(B.Target.PostCodes.Traps(), ElementsAre(C.Trap)) << C.Failures;
    std::vector<uint32_t> Ids;
    for (const NodeSeen &N : Nodes(B))
      Ids.push_back(N.Id);
    EXPECT_EQ(Ids, C.Ids) << C.Failures;
    EXPECT_EQ(B.Target.Dxe().CountProtocol(HEAP_LIST_PROTOCOL_GUID), C.Installed);
    EXPECT_EQ(B.Target.Dxe().CountProtocol(BOARD_HOOK_PROTOCOL_GUID), 1u);
  }
}
} // namespace
