#include "FuzzSurfaces.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Base/BoardError.h"
#include "BoardFiles/BoardFile.h"
#include "BoardFiles/BoardHookConsumer.h"
#include "BoardFiles/PeiSteps.h"
#include "Guid/BoardGuids.h"
#include "Guid/DebugMailbox.h"
#include "Pci/LanController.h"
#include "Platforms/HostPlatform.h"
#include "Protocol/HeapList.h"

namespace {
constexpr uint32_t kHeapSignature = 0x50414548; // "HEAP"
constexpr EFI_GUID kHeapBufferHobGuid = HEAP_BUFFER_HOB_GUID;
constexpr EFI_GUID kOtherGuid = {0x4D2E1C5A, 0x90B3, 0x4F61, {0x8A, 0x17, 0x3C, 0x6E, 0x21, 0xD4, 0x95, 0x0B}};
// Node layout of the heap buffer list in the 64-bit driver.
constexpr uint64_t kNodeHeader = 16, kNodePayload = 32;

// Repeats Body at most Limit times while the input says so.
template <class F> void Some(FuzzInput &In, unsigned Limit, F Body) {
  for (unsigned Index = 0; Index < Limit && !In.Exhausted() && In.Flag(); Index++)
    Body();
}

template <class T> void Put(std::vector<uint8_t> &Bytes, size_t Offset, T Value) {
  if (Offset + sizeof Value <= Bytes.size()) std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
}

// The DXE PCD entries BoardDxe reads, with the LAN settings given.
void DefineDxePcds(Board &B, uint32_t Lan1 = 0, uint32_t Lan2 = 0, uint8_t PortMode = 0, uint8_t BoardConfig = 0) {
  B.DxePcd.Define(1, 32, Lan1);
  B.DxePcd.Define(449, 32, Lan2);
  B.DxePcd.Define(3, 8, PortMode);
  B.DxePcd.Define(4, 8, BoardConfig);
  B.DxePcd.Define(584, 64, 0);
  B.DxePcd.Define(585, 64, 0);
}

uint32_t BufferId(FuzzInput &In) {
  switch (In.Below(4)) {
  case 0: return DEBUG_MAILBOX_HEAP_ID;
  case 1: return In.U32();
  default: return 1 + In.Below(4);
  }
}

// A heap buffer whose header may disagree with its payload when Honest is
// off (a HOB carries both; another driver's node holds what it says).
HeapBufferSpec HeapBuffer(FuzzInput &In, uint32_t MaxSize, bool Honest) {
  HeapBufferSpec B;
  B.Signature = In.OneIn(8) ? In.U32() : kHeapSignature;
  B.Id = BufferId(In);
  B.PoolClass = uint8_t(In.Below(10));
  B.ImportFlag = In.OneIn(8) ? In.Byte() : 1;
  B.Payload = In.Bytes(In.Below(MaxSize));
  B.Size = uint32_t(B.Payload.size());
  if (!Honest && In.OneIn(8)) B.Size = In.OneIn(2) ? In.U32() : B.Size + In.Below(64);
  return B;
}

// The fields of a debugger mailbox over the start of Payload.
void MailboxFields(FuzzInput &In, std::vector<uint8_t> &Payload) {
  const uint32_t Room = Payload.size() > DEBUG_MAILBOX_DATA_OFFSET ? Payload.size() - DEBUG_MAILBOX_DATA_OFFSET : 0;
  const uint16_t Capacity = uint16_t(In.OneIn(4) ? In.U16() : In.Below(Room + 4));
  Put<uint32_t>(Payload, 0, In.OneIn(8) ? In.U32() : DEBUG_MAILBOX_SIGNATURE);
  Put<uint16_t>(Payload, 6, Capacity);
  Put<uint16_t>(Payload, 8, uint16_t(In.OneIn(4) ? In.U16() : In.Below(Capacity + 2u)));
  Put<uint8_t>(Payload, 10, In.OneIn(8) ? In.Byte() : 1);
  Put<uint8_t>(Payload, 18, In.OneIn(4) ? In.Byte() : In.Flag());
  Put<uint64_t>(Payload, 24, In.OneIn(4) ? In.U64() : ~uint64_t{0});
}

// Failures of the DXE core during BoardDxe's load: the first allocation
// (when MaxPool is 1, so that no later allocation of the board meets it) or
// one of the first MaxPool, and statuses of the services that can fail.
void DxeFailures(FuzzInput &In, Board &B, unsigned MaxPool) {
  Some(In, 2, [&] { B.S3.Failures.PoolAllocations.push_back(1 + In.Below(MaxPool)); });
  Some(In, 2, [&] {
    static const char *const kServices[] = {"CreateEvent", "CreateEventEx", "CloseEvent", "InstallProtocolInterface"};
    const char *Service = kServices[In.Below(4)];
    const uint64_t Status = In.Flag() ? ENCODE_ERROR(1 + In.Below(33)) : 1 + In.Below(5);
    B.S3.Failures.Services.push_back({Service, Status, 1 + In.Below(3)});
  });
}

// Up to Limit steps after the entry point, each one of Choices.
std::vector<FuzzStep> DxeSteps(FuzzInput &In, std::initializer_list<FuzzStep> Choices, unsigned Limit) {
  std::vector<FuzzStep> Steps{FuzzStep::DxeEntry};
  const std::vector<FuzzStep> From(Choices);
  Some(In, Limit, [&] { Steps.push_back(From[In.Below(uint32_t(From.size()))]); });
  return Steps;
}

// The heap buffer list published under HEAP_LIST_PROTOCOL is a ring of pool
// blocks, each exactly its node head plus the payload its header counts.
std::optional<std::string> CheckHeapList(Board &B, BootTarget Modules) {
  if (!B.DxeStarted()) return std::nullopt;
  std::optional<uint64_t> Protocol = B.Dxe().FindProtocol(HEAP_LIST_PROTOCOL_GUID);
  if (!Protocol) return std::nullopt;
  Platform &P = *Modules.Dxe;
  const uint64_t Head = *Protocol + 8;
  uint64_t Link = P.LoadPointer(Head);
  for (unsigned Count = 0; Link != Head; Count++) {
    if (Count > 0x10000) return "the published heap buffer list has no end";
    const PoolBlock *Block = B.Dxe().Heap().Find(Link);
    if (Block == nullptr || Block->Address != Link || Block->Freed)
      return "a node of the heap buffer list is not a live pool block";
    HEAP_BUFFER_HEADER Header = P.Mem().Load<HEAP_BUFFER_HEADER>(Link + kNodeHeader);
    if (Block->Size != kNodePayload + Header.Size)
      return "a heap buffer node's block does not match the size in its header";
    if (P.LoadPointer(P.LoadPointer(Link) + 8) != Link) return "a node's successor does not link back to it";
    Link = P.LoadPointer(Link);
  }
  return std::nullopt;
}

// ---- 1. the HOB list and the heap-buffer import ------------------------------

std::vector<FuzzStep> PrepareHobList(FuzzInput &In, Board &B) {
  DefineDxePcds(B);
  HeapHobs &H = B.Hobs;
  H.HasHobList = !In.OneIn(32);
  const unsigned Count = In.Below(12);
  unsigned HeapBuffers = 0;
  for (unsigned Index = 0; Index < Count; Index++) {
    HobSpec Hob;
    switch (In.Below(8)) {
    case 5:
      Hob.Type = HobSpec::Kind::Guid;
      Hob.Name = In.Flag() ? kHeapBufferHobGuid : kOtherGuid;
      Hob.Data = In.Bytes(In.Below(64));
      break;
    case 6:
      Hob.Type = HobSpec::Kind::Other;
      Hob.HobType = In.OneIn(4) ? In.U16() : uint16_t(1 + In.Below(6));
      Hob.Data = In.Bytes(In.Below(64));
      break;
    case 7: Hob.Type = HobSpec::Kind::End; break;
    default:
      Hob.Type = HobSpec::Kind::HeapBuffer;
      Hob.Buffer = HeapBuffer(In, 320, false);
      HeapBuffers++;
      break;
    }
    // Lengths that are not multiples of 8, that cut the HOB or run past it.
    if (In.OneIn(3)) Hob.HobLength = In.OneIn(4) ? In.U16() : uint16_t(In.Below(512));
    H.Hobs.push_back(std::move(Hob));
  }
  if (In.OneIn(16)) {
    H.HasOwner = true;
    H.OwnerBuffers.push_back(HeapBuffer(In, 64, true));
  }
  DxeFailures(In, B, HeapBuffers + 1);
  return {FuzzStep::DxeEntry};
}

// ---- 2. another driver's heap list -------------------------------------------

std::vector<FuzzStep> PrepareHeapList(FuzzInput &In, Board &B) {
  DefineDxePcds(B);
  B.Cpu.SetRegister(ProcessorRegister::Dr3, In.OneIn(8) ? 0 : 1);
  HeapHobs &H = B.Hobs;
  H.HasOwner = true;
  const unsigned Count = In.Below(40);
  for (unsigned Index = 0; Index < Count; Index++) {
    HeapBufferSpec Buffer = HeapBuffer(In, In.Flag() ? 32 : 700, true);
    if (Buffer.Id == DEBUG_MAILBOX_HEAP_ID && In.Flag()) MailboxFields(In, Buffer.Payload);
    H.OwnerBuffers.push_back(std::move(Buffer));
  }
  // Each lookup then walks the whole bound of the list: costly, so rare.
  if (Count != 0 && In.Rarely(32)) H.OwnerLoopsTo = In.Below(Count);
  // HOBs that the driver must leave alone, since the list exists already.
  if (In.Flag()) {
    H.HasHobList = true;
    HobSpec Hob;
    Hob.Buffer = HeapBuffer(In, 600, true);
    H.Hobs.push_back(std::move(Hob));
  }
  return DxeSteps(In, {FuzzStep::ReadyToBoot, FuzzStep::CreateS3Table, FuzzStep::SmmReadyToLock}, 4);
}

std::optional<std::string> CheckHeapListUnlessEndless(Board &B, BootTarget Modules) {
  if (B.Hobs.OwnerLoopsTo) return std::nullopt;
  return CheckHeapList(B, Modules);
}

// ---- 3. the debugger mailbox buffer ------------------------------------------

std::vector<FuzzStep> PrepareMailbox(FuzzInput &In, Board &B) {
  DefineDxePcds(B);
  Processor &Cpu = B.Cpu;
  Cpu.SetRegister(ProcessorRegister::Dr3, In.OneIn(16) ? 0 : 1 + In.Byte());
  Cpu.SetRegister(ProcessorRegister::Dr2, In.OneIn(4) ? In.U16() : DEBUG_MAILBOX_PORT);
  Cpu.SetRegister(ProcessorRegister::Dr7, In.OneIn(4) ? In.U32() : 0x02000420u | (In.Flag() ? 0x400 : 0));
  Cpu.SetRegister(ProcessorRegister::Cr4, In.Flag() ? 0x8 : 0);
  Cpu.SetMsr(0xC001100A, In.Flag());
  HeapHobs &H = B.Hobs;
  H.HasHobList = true;
  const unsigned Buffers = 1 + In.Below(2);
  for (unsigned Index = 0; Index < Buffers; Index++) {
    HobSpec Hob;
    Hob.Buffer.Id = DEBUG_MAILBOX_HEAP_ID;
    Hob.Buffer.PoolClass = In.Flag() ? 8 : 0;
    const uint32_t Size =
        In.OneIn(8) ? In.Below(DEBUG_MAILBOX_DATA_OFFSET + 8) : DEBUG_MAILBOX_DATA_OFFSET + In.Below(300);
    Hob.Buffer.Payload.assign(Size, 0);
    Hob.Buffer.Size = Size;
    MailboxFields(In, Hob.Buffer.Payload);
    H.Hobs.push_back(std::move(Hob));
  }
  return DxeSteps(In, {FuzzStep::ReadyToBoot, FuzzStep::CreateS3Table, FuzzStep::SmmReadyToLock}, 6);
}

// ---- 4. the VPD image and the capability list --------------------------------

// A VPD image with keywords at positions and lengths of the input's choosing,
// or 256 bytes as they come.
std::vector<uint8_t> VpdImage(FuzzInput &In) {
  if (In.OneIn(4)) return In.Bytes(256);
  std::vector<uint8_t> Image(256, 0);
  Some(In, 8, [&] {
    static const uint8_t kKeys[] = {'A', '2', '3', '4', '5', 'A', '2', '3'};
    const uint8_t Key = In.OneIn(8) ? In.Byte() : kKeys[In.Below(8)];
    const uint8_t Length = In.OneIn(8) ? In.Byte() : (Key == 'A' ? 1 : 12);
    uint32_t At = In.Below(256);
    for (uint8_t Byte : {uint8_t('V'), Key, Length})
      if (At < 256) Image[At++] = Byte;
    static const char kHex[] = "0123456789ABCDEFa";
    for (unsigned Index = 0; Index < (Key == 'A' ? 1u : 12u) && At < 256; Index++)
      Image[At++] = In.OneIn(8) ? In.Byte() : uint8_t(kHex[In.Below(sizeof kHex - 1)]);
  });
  return Image;
}

std::vector<FuzzStep> PrepareVpd(FuzzInput &In, Board &B) {
  const uint8_t PortMode = In.OneIn(8) ? In.Byte() : uint8_t(In.Below(4));
  const uint8_t BoardConfig = In.Flag() ? 7 : In.Byte();
  DefineDxePcds(B, 0x00E0, In.Flag() ? 0x00E0 : 0, PortMode, BoardConfig);
  B.Bridge.SetRegister(0x1C0A0, 0x3F000000);
  AddPciBridge(B.Pci, {0, 0x1C, 0}, 2, 2, 0x14518086);
  LanControllerSpec Card;
  Card.Family = LanFamily::Vpd;
  Card.At = {2, 0, 0};
  Card.Functions = 2;
  Card.Vpd.Offset = uint8_t(0x60 + 4 * In.Below(0x27));
  Card.Vpd.ReadyAfterPolls = In.Below(4);
  Card.Vpd.NeverReady = In.Rarely(128); // 20000 status polls: costly, so rare
  AddLanController(B.Pci, B.Devices, Card);
  for (uint8_t Function = 0; Function < 2; Function++) {
    auto &F = dynamic_cast<LanFunction &>(*B.Pci.Find({2, 0, Function}));
    F.SetVpd(Card.Vpd.Offset, VpdImage(In), Card.Vpd.ReadyAfterPolls, Card.Vpd.NeverReady);
    // Capability pointers and headers anywhere from 0x34 on: loops, lists
    // that run into the VPD registers, unaligned pointers.
    Some(In, 6, [&] { F.SetBytes(uint16_t(0x34 + In.Below(0xCC)), In.Byte(), 1); });
  }
  return DxeSteps(In, {FuzzStep::ConsumerGetLan}, 2);
}

// ---- 5. the bus topology -----------------------------------------------------

// A memory BAR inside the configuration window, so that device reads through
// it stay in the board's memory map (they read configuration space).
uint32_t ConfigWindowBar(FuzzInput &In) { return 0xE0000000u + (In.Below(0xE00) << 16) + In.U16(); }

std::vector<FuzzStep> PrepareBusTopology(FuzzInput &In, Board &B) {
  std::vector<PciAddress> Bridges;
  const unsigned BridgeCount = In.Below(5);
  for (unsigned Index = 0; Index < BridgeCount; Index++) {
    PciAddress At{In.Byte(), uint8_t(In.Below(32)), uint8_t(In.Below(8))};
    const uint8_t Secondary = In.Byte(), Subordinate = In.OneIn(2) ? Secondary : In.Byte();
    if (B.Pci.Find(At) != nullptr) continue;
    AddPciBridge(B.Pci, At, Secondary, Subordinate, In.OneIn(4) ? In.U32() : 0x14518086);
    Bridges.push_back(At);
  }
  // A bridge, or the host bridge, may be what the search ends at; its
  // identifier can make it look like a controller that reads through BAR 0.
  B.Bridge.SetBytes(0x10, ConfigWindowBar(In), 4);
  for (const PciAddress &At : Bridges)
    B.Pci.Find(At)->SetBytes(0x10, ConfigWindowBar(In), 4);
  // A bridge location in logical numbering: one of the bridges (through
  // bus range 0, which the registers below may map as they like), or anything.
  auto Location = [&]() -> uint32_t {
    if (Bridges.empty() || In.OneIn(4)) return In.OneIn(2) ? In.U32() : In.U16();
    const PciAddress &At = Bridges[In.Below(uint32_t(Bridges.size()))];
    return uint32_t(At.Bus) << 8 | uint32_t(At.Device) << 3 | At.Function;
  };
  const uint32_t Lan1 = Location(), Lan2 = Location();
  DefineDxePcds(B, Lan1, Lan2, uint8_t(In.OneIn(8) ? In.Byte() : In.Below(4)), In.OneIn(4) ? 7 : In.Byte());
  for (uint32_t Range = 0; Range < 4; Range++)
    B.Bridge.SetRegister(0x1C0A0 + 4 * Range, In.OneIn(4) ? In.U32() : (Range == 0 ? 0xFF000000u : In.U32()));

  const unsigned Controllers = In.Below(5);
  for (unsigned Index = 0; Index < Controllers; Index++) {
    LanControllerSpec Desc;
    Desc.Identifier = In.OneIn(2) ? In.U32() : DefaultLanIdentifier(LanFamily(In.Below(6)));
    if (Desc.Identifier == 0) continue;
    Desc.Family = LanFamilyOf(Desc.Identifier);
    Desc.At = {In.Byte(), uint8_t(In.OneIn(4) ? In.Below(32) : 0), 0};
    Desc.Functions = 1 + In.Below(2);
    for (auto &Byte : Desc.Mac)
      Byte = In.Byte();
    if (LanBarSize(Desc.Family) != 0) {
      // Each controller its own 16 MiB slot, below 4 GiB or above.
      Desc.Bar64 = In.Flag();
      Desc.Bar = (Desc.Bar64 ? 0x4000000000ull : 0x80000000ull) + Index * 0x1000000ull;
    }
    if (Desc.Family == LanFamily::Vpd) {
      Desc.Vpd.Ports = In.Below(5);
      Desc.Vpd.ReadyAfterPolls = In.Below(3);
    }
    bool Free = true;
    for (uint8_t Function = 0; Function < Desc.Functions; Function++)
      Free &= B.Pci.Find({Desc.At.Bus, Desc.At.Device, Function}) == nullptr;
    if (!Free) continue;
    AddLanController(B.Pci, B.Devices, Desc);
    // A BAR as found: flag bits of any kind, or a base that points into the
    // configuration window, where the device reads come from configuration
    // space.
    if (LanBarSize(Desc.Family) != 0 && In.OneIn(4)) {
      PciFunction &F = *B.Pci.Find(Desc.At);
      if (In.Flag()) {
        F.SetBytes(0x10, (F.Byte(0x10) & 0xF0) | In.Below(16), 1);
        if ((F.Byte(0x10) & 0x6) == 0x4 && !Desc.Bar64) F.SetBytes(0x14, 0, 4);
        if ((F.Byte(0x10) & 0x6) != 0x4 && Desc.Bar64) F.SetBytes(0x10, (F.Byte(0x10) & ~0x6) | 0x4, 1);
      } else {
        F.SetBytes(0x10, ConfigWindowBar(In), 4);
        F.SetBytes(0x14, 0, 4);
      }
    }
  }
  return DxeSteps(In, {FuzzStep::ConsumerGetLan}, 2);
}

// ---- 6. the S3 record, table and communication buffer ------------------------

S3TableSpec S3Table(FuzzInput &In) {
  S3TableSpec T;
  if (In.OneIn(4)) T.Signature = In.OneIn(2) ? In.U32() : 0x5433534F ^ (1u << In.Below(32));
  T.Size = 48 + In.Below(208);
  // Both markers lie inside the table, and the boundary marker leaves the
  // offsets alone: its creator's offsets are trusted.
  do
    T.BoundaryOffset = In.Below(uint32_t(T.Size - 3));
  while (T.BoundaryOffset + 4 > 32 && T.BoundaryOffset < 48 && !In.Exhausted());
  if (T.BoundaryOffset + 4 > 32 && T.BoundaryOffset < 48) T.BoundaryOffset = 0x40 % (T.Size - 3);
  if (In.OneIn(4)) T.BoundaryMarker = In.OneIn(2) ? In.U32() : 0x01558844 ^ (1u << In.Below(32));
  T.EndOffset = In.Below(uint32_t(T.Size - 1));
  return T;
}

std::vector<FuzzStep> PrepareS3(FuzzInput &In, Board &B) {
  DefineDxePcds(B);
  S3Platform &S = B.S3;
  S.SmmCommunication = !In.OneIn(8);
  S.CommBuffer = !In.OneIn(8);
  S.ReadyToLockAtLoad = In.OneIn(4);
  S.RecordBeforeLoad = In.OneIn(4);
  if (S.RecordBeforeLoad && In.Flag()) S.TableAtLoad = S3Table(In);
  S.Table = S3Table(In);
  if (In.OneIn(8)) B.Cpu.SetMsr(0xC0010058, In.U64());
  // The first allocation of the load is the record's, unless an earlier
  // driver made the record; then it would be a table's, made by the board.
  if (!S.RecordBeforeLoad) DxeFailures(In, B, 1);
  return DxeSteps(In, {FuzzStep::CreateS3Table, FuzzStep::SmmReadyToLock, FuzzStep::ReadyToBoot}, 8);
}

// ---- 7. the PEI bus replies --------------------------------------------------

std::vector<FuzzStep> PreparePeiBus(FuzzInput &In, Board &B) {
  B.PeiPcd.Define(584, 32, In.OneIn(4) ? In.U32() : 0);
  static const uint32_t kIdentifiers[] = {0xEF, 0x3D00, 0, 0x3D01};
  B.PeiPcd.Define(571, 32, In.OneIn(4) ? In.U32() : kIdentifiers[In.Below(4)]);
  B.PeiConfig.PoolSize = In.OneIn(8) ? In.Below(64) : 1024;
  B.PeiConfig.PcdPpi = !In.OneIn(16);
  DeviceBus &Bus = B.PeiBus;
  Bus.Device(DeviceBus::kBoardIdentifier).Set(0, In.Byte());
  RegisterDevice &Setup = Bus.Device(DeviceBus::kSetupDevice);
  Setup.Set(6, In.OneIn(2) ? uint8_t('U' + In.Below(4)) : In.Byte());
  for (uint8_t Register : {4, 5, 7})
    Setup.Set(Register, In.OneIn(2) ? In.Byte() : uint8_t(In.Flag() ? 0xEF : 0x3D));
  Some(In, 4, [&] {
    static const uint8_t kDevices[] = {DeviceBus::kChannelSelect, DeviceBus::kBoardIdentifier, DeviceBus::kSetupDevice};
    BusFault F;
    F.Write = In.Flag();
    F.Address = kDevices[In.Below(3)];
    if (In.Flag()) F.Register = uint8_t(In.Below(12));
    if (F.Write && In.OneIn(4)) F.Value = In.Flag() ? In.Byte() : uint8_t(0x10);
    F.Skip = In.Below(12);
    F.Count = In.OneIn(4) ? ~0u : 1 + In.Below(12);
    F.Status = In.OneIn(4) ? 1 + In.Below(5) : ENCODE_ERROR(1 + In.Below(33));
    Bus.AddFault(F);
  });
  // The platform's PPIs in any order, some twice, before or after BoardPei,
  // and now and then a lost services pointer.
  std::vector<FuzzStep> Steps;
  bool Entered = false;
  Some(In, 10, [&] {
    static const FuzzStep kSteps[] = {FuzzStep::PeiBusAccess, FuzzStep::PeiChannelRecord, FuzzStep::PeiChannelApply,
                                      FuzzStep::PeiConsumer, FuzzStep::PeiEntry};
    FuzzStep Step = kSteps[In.Below(5)];
    if (Step == FuzzStep::PeiEntry) {
      if (Entered) return;
      Entered = true;
    }
    Steps.push_back(Step);
  });
  if (!Entered) Steps.insert(Steps.begin(), FuzzStep::PeiEntry);
  return Steps;
}

} // namespace

const std::vector<FuzzSurface> &FuzzSurfaces() {
  static const std::vector<FuzzSurface> kSurfaces = {
      {"hob-list", false, PrepareHobList, CheckHeapList},
      {"heap-list", true, PrepareHeapList, CheckHeapListUnlessEndless},
      {"mailbox", true, PrepareMailbox, CheckHeapList},
      {"vpd", false, PrepareVpd, nullptr},
      {"bus-topology", false, PrepareBusTopology, nullptr},
      {"s3", false, PrepareS3, nullptr},
      {"pei-bus", false, PreparePeiBus, nullptr},
  };
  return kSurfaces;
}

const FuzzSurface *FindFuzzSurface(const std::string &Name) {
  for (const auto &Surface : FuzzSurfaces()) {
    if (Name == Surface.Name) return &Surface;
  }
  return nullptr;
}

void RunFuzzSteps(Board &Target, const std::vector<FuzzStep> &Steps, BootTarget Modules) {
  BoardFile File{"<fuzz input>", "", {}, {}};
  Report Out;
  ScriptContext C{Target, Modules, Out, File};
  auto Pei = [&] {
    if (!Target.PeiStarted()) Target.StartPei(*Modules.Pei);
  };
  for (FuzzStep Step : Steps) {
    const bool Dxe = Target.DxeStarted();
    switch (Step) {
    case FuzzStep::PeiEntry: Pei(), DispatchBoardPei(C, {}); break;
    case FuzzStep::PeiBusAccess: Pei(), InstallBusAccessPpi(C, {}); break;
    case FuzzStep::PeiChannelRecord: Pei(), InstallChannelRecordPpi(C, {}); break;
    case FuzzStep::PeiChannelApply: Pei(), InstallChannelApplyPpi(C, {}); break;
    case FuzzStep::PeiConsumer: Pei(), PeiConsumerCallsBoardHook(C, {}); break;
    case FuzzStep::DxeEntry:
      if (!Dxe) {
        DxeCore &Core = Target.StartDxe(*Modules.Dxe);
        Modules.Dxe->Call(Modules.DxeEntry, {Core.ImageHandle(), Core.SystemTable()});
      }
      break;
    case FuzzStep::ConsumerGetLan:
      if (Dxe) {
        std::optional<uint64_t> Slot = BoardHookSlot(Target, *Modules.Dxe, 4);
        if (Slot && *Slot) CallGetLanMacAddresses(Target, *Modules.Dxe, *Slot);
      }
      break;
    case FuzzStep::SmmReadyToLock:
      if (Dxe) Target.S3.InstallReadyToLock(Target.Dxe());
      break;
    case FuzzStep::CreateS3Table:
      if (Dxe && Target.DxePcd.Peek(584) != 0)
        Target.S3.CreateTable(Target.Dxe(), Target.DxePcd, *Modules.Dxe, Target.S3.Table);
      break;
    case FuzzStep::ReadyToBoot:
      if (Dxe) Target.Dxe().SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "boot manager");
      break;
    }
  }
}

std::optional<std::string> RunFuzzInput(const FuzzSurface &Surface, const uint8_t *Data, size_t Size, Board &Target,
                                        const std::function<BootTarget(Board &)> &Start) {
  FuzzInput In(Data, Size);
  const std::vector<FuzzStep> Steps = Surface.Prepare(In, Target);
  try {
    const BootTarget Modules = Start(Target);
    RunFuzzSteps(Target, Steps, Modules);
    if (Surface.Check) return Surface.Check(Target, Modules);
  } catch (const BoardError &Error) {
    return Error.what();
  }
  return std::nullopt;
}

void FuzzFinding(const FuzzSurface &Surface, const Board &Target, const std::string &What) {
  const auto &Entries = Target.Log.All();
  std::fprintf(stderr, "%s: %s\nlast trace entries:\n", Surface.Name, What.c_str());
  for (size_t Index = Entries.size() > 12 ? Entries.size() - 12 : 0; Index < Entries.size(); Index++)
    std::fprintf(stderr, "  %s\n", Entries[Index].c_str());
  std::abort();
}

namespace {
// One run of the input on a fresh board on the host build.
std::optional<std::string> RunOnce(const FuzzSurface &Surface, const uint8_t *Data, size_t Size, Board &Target) {
  std::optional<HostPlatform> Host;
  return RunFuzzInput(Surface, Data, Size, Target, [&](Board &B) { return Host.emplace(B).Modules(); });
}
} // namespace

void RunFuzzSurfaceOnHost(const FuzzSurface &Surface, const uint8_t *Data, size_t Size) {
  // The trace costs a text per access and is read only to show a finding:
  // inputs run without it, and an input that finds something runs again
  // with it (the run is deterministic).
  {
    Board Quiet;
    Quiet.Log.Enabled = false;
    if (!RunOnce(Surface, Data, Size, Quiet)) return;
  }
  Board Target;
  if (std::optional<std::string> Problem = RunOnce(Surface, Data, Size, Target)) FuzzFinding(Surface, Target, *Problem);
  FuzzFinding(Surface, Target, "a finding without the trace that the run with the trace does not repeat");
}
