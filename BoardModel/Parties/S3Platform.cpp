#include "Parties/S3Platform.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Base/BoardError.h"
#include "Base/GuidNames.h"
#include "Base/Status.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "BoardFiles/CallFailures.h"
#include "BoardFiles/Scenario.h"
#include "Guid/BoardGuids.h"
#include "Guid/S3Save.h"

namespace {
constexpr uint64_t kRecordToken = 584, kCommBufferToken = 585;
constexpr uint64_t kCommBufferSize = 64;

uint64_t AllocateFromPool(DxeCore &Dxe, uint64_t Size, unsigned Type, const char *What) {
  auto Block = Dxe.Heap().Allocate(Size, Type);
  if (!Block) throw BoardError(std::string("the board's pool has no room for ") + What);
  return Block->Address;
}

std::string HexBytes(const std::vector<uint8_t> &Bytes, size_t From, size_t To) {
  std::string Out;
  for (size_t Index = From; Index < To && Index < Bytes.size(); Index++) {
    char Text[4];
    std::snprintf(Text, sizeof Text, "%02X", Bytes[Index]);
    Out += (Index > From ? " " : "") + std::string(Text);
  }
  return Out;
}

S3TableSpec ParseTable(const BoardFileReader &R, const YAML::Node &N, S3TableSpec Desc) {
  R.Keys(N, "S3 save table", {"signature", "size", "boundary-offset", "boundary-marker", "end-offset"});
  if (const YAML::Node S = N["signature"]) {
    if (S.IsScalar() && S.Scalar().size() == 4 && !std::isdigit(static_cast<unsigned char>(S.Scalar()[0]))) {
      std::memcpy(&Desc.Signature, S.Scalar().data(), 4);
    } else {
      Desc.Signature = uint32_t(R.Number(S, "signature", 0xFFFFFFFF));
    }
  }
  if (N["size"]) Desc.Size = R.Number(N["size"], "size", 1 << 20);
  if (N["boundary-offset"]) Desc.BoundaryOffset = R.Number(N["boundary-offset"], "boundary-offset");
  if (N["boundary-marker"])
    Desc.BoundaryMarker = uint32_t(R.Number(N["boundary-marker"], "boundary-marker", 0xFFFFFFFF));
  if (N["end-offset"]) Desc.EndOffset = R.Number(N["end-offset"], "end-offset");
  if (Desc.Size < sizeof(S3_SAVE_TABLE_HEADER)) R.Fail(N, "an S3 save table holds at least its 48-byte header");
  // Compared without adding to the offsets, which could wrap past 2^64 and
  // place a marker before the table.
  if (Desc.BoundaryOffset > Desc.Size - 4 || Desc.EndOffset > Desc.Size - 2)
    R.Fail(N, "the boundary marker (4 bytes at " + Hex(Desc.BoundaryOffset) + ") and the end marker (2 bytes at " +
                  Hex(Desc.EndOffset) + ") must lie inside the table of " + Hex(Desc.Size) + " bytes");
  // A marker over the two offsets would change where they point.
  if (Desc.BoundaryOffset + 4 > offsetof(S3_SAVE_TABLE_HEADER, BoundaryOffset) &&
      Desc.BoundaryOffset < sizeof(S3_SAVE_TABLE_HEADER))
    R.Fail(N, "the boundary marker must not overlap the header's BoundaryOffset and EndOffset");
  return Desc;
}
} // namespace

void S3Platform::AtDxeStart(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target) {
  if (SmmCommunication) {
    Interface = Target.AllocateRegion("SMM communication protocol", 8);
    Target.StorePointer(
        Interface, Target.BindService("smm.Communicate", 3, [this, &Dxe, &Pcd, &Target](std::span<const uint64_t> A) {
          return Communicate(Dxe, Pcd, Target, A[0], A[1], A[2]);
        }));
    Dxe.InstallFromOutside(EFI_SMM_COMMUNICATION_PROTOCOL_GUID, Interface, "SMM core");
  }
  if (CommBuffer) {
    Buffer = AllocateFromPool(Dxe, kCommBufferSize, EfiRuntimeServicesData, "the SMM communication buffer");
    // The provider hands the buffer over as its pool left it.
    Target.Mem().Write(Buffer, std::vector<uint8_t>(kCommBufferSize, Dxe.PoolFill).data(), kCommBufferSize);
    Log.Add("platform SMM buffer provider sets PcdS3CommBufferPtr");
    Pcd.Define(kCommBufferToken, 64, Buffer);
  }
  if (RecordBeforeLoad) {
    uint64_t Record = AllocateFromPool(Dxe, sizeof(ORV_S3_LIB_PRIVATE_DATA), EfiRuntimeServicesData, "the S3 record");
    Target.Mem().Store(Record, ORV_S3_LIB_PRIVATE_DATA{});
    Log.Add("platform earlier driver creates the S3 record and sets PcdS3LibPrivateDataPtr");
    Pcd.Define(kRecordToken, 64, Record);
    if (TableAtLoad) CreateTable(Dxe, Pcd, Target, *TableAtLoad);
  }
  if (ReadyToLockAtLoad) InstallReadyToLock(Dxe);
  for (unsigned N : Failures.PoolAllocations)
    Dxe.Heap().FailAllocation(N);
  for (const auto &S : Failures.Services)
    Dxe.InjectStatus(S.Name, S.Status, S.Call);
}

void S3Platform::InstallReadyToLock(DxeCore &Dxe) {
  // The interface carries nothing; only its presence counts.
  auto Block = Dxe.Heap().Allocate(8, EfiBootServicesData);
  if (!Block) throw BoardError("the board's pool has no room for the ready-to-lock protocol");
  Dxe.InstallFromOutside(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, Block->Address, "SMM IPL");
}

uint64_t S3Platform::CreateTable(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target, const S3TableSpec &Desc) {
  uint64_t Record = Pcd.Peek(kRecordToken);
  if (Record == 0) throw BoardError("the S3 save table creator found no shared record in PcdS3LibPrivateDataPtr");
  auto Block = Dxe.Heap().Allocate(Desc.Size, EfiBootServicesData);
  if (!Block) throw BoardError("the board's pool has no room for the S3 save table");
  Memory &Mem = Target.Mem();
  std::vector<uint8_t> Zero(Desc.Size, 0);
  Mem.Write(Block->Address, Zero.data(), Zero.size());
  S3_SAVE_TABLE_HEADER Header{};
  Header.Signature = Desc.Signature;
  Header.BoundaryOffset = Desc.BoundaryOffset;
  Header.EndOffset = Desc.EndOffset;
  Mem.Store(Block->Address, Header);
  Mem.Store<uint32_t>(Block->Address + Desc.BoundaryOffset, Desc.BoundaryMarker);
  Mem.Store<uint64_t>(Record + offsetof(ORV_S3_LIB_PRIVATE_DATA, Table), Block->Address);
  Log.Add("platform S3 table creator stores pool#" + std::to_string(Block->Id) + " in the shared record");
  return Block->Address;
}

uint64_t S3Platform::Communicate(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target, uint64_t This, uint64_t CommBuffer,
                                 uint64_t CommSize) {
  if (This != Interface || CommBuffer == 0) {
    Log.Add("smm.Communicate -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  Memory &Mem = Target.Mem();
  SmmMessage M;
  M.Size = CommSize ? Mem.Load<uint64_t>(CommSize) : 0;
  M.Bytes.resize(sizeof(S3_SAVE_COMMUNICATE_MESSAGE));
  Mem.Read(CommBuffer, M.Bytes.data(), M.Bytes.size());
  S3_SAVE_COMMUNICATE_MESSAGE Message;
  std::memcpy(&Message, M.Bytes.data(), sizeof Message);
  M.HeaderGuid = GuidName(Message.HeaderGuid);
  M.MessageLength = Message.MessageLength;
  M.Command = Message.Data.Command;
  uint64_t Record = Pcd.Peek(kRecordToken);
  M.PrivateDataIsRecord = Record != 0 && Message.Data.PrivateData == Record;
  std::string Line = "smm.Communicate " + M.HeaderGuid + " size=" + std::to_string(M.Size) +
                     " length=" + std::to_string(M.MessageLength) + " command=" + std::to_string(M.Command);
  if (M.PrivateDataIsRecord) {
    ORV_S3_LIB_PRIVATE_DATA R = Mem.Load<ORV_S3_LIB_PRIVATE_DATA>(Record);
    M.BootScriptLocked = R.BootScriptLocked;
    M.TableClosed = R.TableClosed;
    const PoolBlock *Table = R.Table ? Dxe.Heap().Find(R.Table) : nullptr;
    if (R.Table == 0) {
      M.Table = "NULL";
    } else if (Table == nullptr || Table->Address != R.Table) {
      M.Table = "not a pool block";
    } else {
      M.Table = "pool#" + std::to_string(Table->Id) + (Table->Freed ? " (freed)" : "");
      if (!Table->Freed && Table->Size >= sizeof(S3_SAVE_TABLE_HEADER)) {
        uint64_t EndOffset = Mem.Load<uint64_t>(R.Table + offsetof(S3_SAVE_TABLE_HEADER, EndOffset));
        if (EndOffset <= Table->Size - 2) M.EndMarker = Mem.Load<uint16_t>(R.Table + EndOffset);
      }
    }
    Line += " record=shared locked=" + std::to_string(M.BootScriptLocked) + " closed=" + std::to_string(M.TableClosed) +
            " table=" + M.Table + (M.EndMarker ? " end-marker=" + Hex(*M.EndMarker) : "");
  } else {
    Line += " record=unknown";
  }
  Log.Add(Line + " -> EFI_SUCCESS");
  Received.push_back(std::move(M));
  return EFI_SUCCESS;
}

void ApplyS3SaveSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "s3-save",
         {"smm-communication", "comm-buffer", "ready-to-lock-at-load", "record-before-load", "table-at-load", "table"});
  S3Platform &S = B.S3;
  if (N["smm-communication"]) S.SmmCommunication = R.Flag(N["smm-communication"], "smm-communication");
  if (N["comm-buffer"]) S.CommBuffer = R.Flag(N["comm-buffer"], "comm-buffer");
  if (N["ready-to-lock-at-load"]) S.ReadyToLockAtLoad = R.Flag(N["ready-to-lock-at-load"], "ready-to-lock-at-load");
  if (N["record-before-load"]) S.RecordBeforeLoad = R.Flag(N["record-before-load"], "record-before-load");
  if (N["table"]) S.Table = ParseTable(R, N["table"], S3TableSpec{});
  if (N["table-at-load"]) {
    if (!S.RecordBeforeLoad) R.Fail(N["table-at-load"], "table-at-load needs record-before-load: true");
    S.TableAtLoad = ParseTable(R, N["table-at-load"], S3TableSpec{});
  }
}

void SmmReadyToLockStep(ScriptContext &C, const ScriptStep &) { C.Target.S3.InstallReadyToLock(C.Target.Dxe()); }

void CheckCreateS3TableStep(const BoardFileReader &R, const ScriptStep &Step, const Board &Target) {
  if (Step.Arguments && !Step.Arguments.IsNull()) ParseTable(R, Step.Arguments, Target.S3.Table);
}

void CreateS3TableStep(ScriptContext &C, const ScriptStep &Step) {
  S3TableSpec Desc = C.Target.S3.Table;
  if (Step.Arguments && !Step.Arguments.IsNull()) {
    BoardFileReader R(C.File.Path);
    Desc = ParseTable(R, Step.Arguments, Desc);
  }
  // A driver whose record could not be created or published leaves the
  // creator nothing to fill: the boot goes on without a table.
  if (C.Target.DxePcd.Has(kRecordToken) && C.Target.DxePcd.Peek(kRecordToken) == 0) {
    C.Target.Log.Add("platform S3 table creator finds no shared record and creates no table");
    return;
  }
  C.Target.S3.CreateTable(C.Target.Dxe(), C.Target.DxePcd, *C.Modules.Dxe, Desc);
}

void ReportS3Save(ScriptContext &C) {
  const std::string Section = "S3 save";
  uint64_t Record = C.Target.DxePcd.Has(kRecordToken) ? C.Target.DxePcd.Peek(kRecordToken) : 0;
  C.Out.AddFlag(Section, "shared record", Record != 0, "present", "none");
  if (Record) {
    ORV_S3_LIB_PRIVATE_DATA R = C.Modules.Dxe->Mem().Load<ORV_S3_LIB_PRIVATE_DATA>(Record);
    C.Out.AddNumber(Section, "BootScriptLocked", R.BootScriptLocked);
    C.Out.AddNumber(Section, "TableClosed", R.TableClosed);
  }
  const auto &Messages = C.Target.S3.Messages();
  C.Out.AddNumber(Section, "SMM messages received", Messages.size());
  for (size_t Index = 0; Index < Messages.size(); Index++) {
    const SmmMessage &M = Messages[Index];
    std::string Key = "SMM message " + std::to_string(Index + 1);
    C.Out.AddValue(Section, Key,
                   M.HeaderGuid + ", size " + std::to_string(M.Size) + ", length " + std::to_string(M.MessageLength) +
                       ", command " + std::to_string(M.Command) + ", record " +
                       (M.PrivateDataIsRecord ? "shared" : "unknown"),
                   JsonRecord({{"header", JsonString(M.HeaderGuid)},
                               {"size", JsonNumber(M.Size)},
                               {"length", JsonNumber(M.MessageLength)},
                               {"command", JsonNumber(M.Command)},
                               {"record", JsonString(M.PrivateDataIsRecord ? "shared" : "unknown")}}));
    std::vector<std::string> Bytes;
    for (size_t Byte = 16; Byte < 32 && Byte < M.Bytes.size(); Byte++)
      Bytes.push_back(JsonNumber(M.Bytes[Byte]));
    C.Out.AddValue(Section, Key + " bytes 16-31", HexBytes(M.Bytes, 16, 32), JsonArray(Bytes));
    if (M.PrivateDataIsRecord)
      C.Out.AddValue(Section, Key + " saw",
                     "locked " + std::to_string(M.BootScriptLocked) + ", closed " + std::to_string(M.TableClosed) +
                         ", table " + M.Table + (M.EndMarker ? ", end marker " + Hex(*M.EndMarker) : ""),
                     JsonRecord({{"locked", JsonNumber(M.BootScriptLocked)},
                                 {"closed", JsonNumber(M.TableClosed)},
                                 {"table", JsonString(M.Table)},
                                 {"end marker", M.EndMarker ? JsonNumber(*M.EndMarker) : "null"}}));
  }
}

void ApplyDxeFailuresSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "dxe-failures", {"pool", "services"});
  DxeFailures &F = B.S3.Failures;
  if (const YAML::Node Pool = N["pool"]) {
    if (!Pool.IsSequence()) R.Fail(Pool, "expected a list of allocation numbers (from 1) for pool");
    for (const auto &Item : Pool) {
      uint64_t Number = R.Number(Item, "allocation number", 1000000);
      if (Number == 0) R.Fail(Item, "allocations are counted from 1");
      F.PoolAllocations.push_back(unsigned(Number));
    }
  }
  if (const YAML::Node Services = N["services"]) {
    if (!Services.IsSequence()) R.Fail(Services, "expected a list of {service, status, call} for services");
    for (const auto &Item : Services) {
      R.Keys(Item, "injected service status", {"service", "status", "call", "mode"});
      if (!Item["service"]) R.Fail(Item, "an injected status needs a service");
      std::string Name = R.Text(Item["service"], "service");
      // Four services fail inside the DXE core, naming their event or GUID in
      // the trace; any other boot service, or a mode, goes through the
      // failures of every call the firmware makes.
      if ((Name != "CreateEvent" && Name != "CreateEventEx" && Name != "CloseEvent" &&
           Name != "InstallProtocolInterface") ||
          Item["mode"]) {
        if (CallFaults::ModesFor("bs." + Name).empty() || !std::isupper(static_cast<unsigned char>(Name[0])))
          R.Fail(Item["service"], "expected a boot service such as CloseEvent or LocateProtocol, found '" + Name + "'");
        ArmCallFailure(R, Item, "bs." + Name, B);
        continue;
      }
      if (!Item["status"]) R.Fail(Item, "an injected status needs a service and a status");
      const YAML::Node S = Item["status"];
      const std::optional<uint64_t> Named = S.IsScalar() ? StatusNamed(S.Scalar()) : std::nullopt;
      if (!Named && S.IsScalar() && S.Scalar().starts_with("EFI_")) R.Fail(S, "unknown status '" + S.Scalar() + "'");
      const uint64_t Status = Named ? *Named : R.Number(S, "status");
      unsigned Call = Item["call"] ? unsigned(R.Number(Item["call"], "call", 1000000)) : 1;
      if (Call == 0) R.Fail(Item["call"], "calls are counted from 1");
      F.Services.push_back({Name, Status, Call});
    }
  }
}
