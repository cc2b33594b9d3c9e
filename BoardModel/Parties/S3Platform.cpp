/*
 * Plays the platform around the S3 save library in DXE. AtDxeStart sets up the chosen parties; the
 * shared record and the message buffer are passed on through two PCD tokens, and CreateTable finds
 * the record through its token. When the target calls the bound service, Communicate reads
 * message, record and table from target memory and keeps a snapshot in Received, which later
 * changes to the table do not alter.
 */
#include "Parties/S3Platform.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Base/BoardError.h"
#include "Base/GuidNames.h"
#include "Base/PcdDatabase.h"
#include "Base/Platform.h"
#include "Base/Status.h"
#include "Dxe/DxeCore.h"
#include "Guid/BoardGuids.h"
#include "Guid/S3Save.h"

namespace {
constexpr uint64_t kCommBufferSize = 64;

uint64_t AllocateFromPool(DxeCore &Dxe, uint64_t Size, unsigned Type, const char *What) {
  auto Block = Dxe.Heap().Allocate(Size, Type);
  if (!Block) throw BoardError(std::string("the board's pool has no room for ") + What);
  return Block->Address;
}
} // namespace

// The order matters: the record's PCD has to be defined before CreateTable looks it up, and
// injected failures come last so that they do not hit the allocations made here. TableAtLoad has
// an effect only together with RecordBeforeLoad.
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
    Pcd.Define(S3Platform::kCommBufferToken, 64, Buffer);
  }
  if (RecordBeforeLoad) {
    uint64_t Record = AllocateFromPool(Dxe, sizeof(ORV_S3_LIB_PRIVATE_DATA), EfiRuntimeServicesData, "the S3 record");
    Target.Mem().Store(Record, ORV_S3_LIB_PRIVATE_DATA{});
    Log.Add("platform earlier driver creates the S3 record and sets PcdS3LibPrivateDataPtr");
    Pcd.Define(S3Platform::kRecordToken, 64, Record);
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

// Needs a record whose address is already in the PCD, and throws without one. Desc must keep the
// header and the four-byte marker inside Size; the defaults put the marker at 0x40 to 0x43 of 0x80
// bytes.
uint64_t S3Platform::CreateTable(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target, const S3TableSpec &Desc) {
  uint64_t Record = Pcd.Peek(S3Platform::kRecordToken);
  if (Record == 0) throw BoardError("the S3 save table creator found no shared record in PcdS3LibPrivateDataPtr");
  auto Block = Dxe.Heap().Allocate(Desc.Size, EfiBootServicesData);
  if (!Block) throw BoardError("the board's pool has no room for the S3 save table");
  Memory &Mem = Target.Mem();
  // Clears the whole block so that no pool contents show through; with the default EndOffset of
  // 0x60 the end marker reads as 0 until something writes it.
  std::vector<uint8_t> Zero(Desc.Size, 0);
  Mem.Write(Block->Address, Zero.data(), Zero.size());
  S3_SAVE_TABLE_HEADER Header{};
  Header.Signature = Desc.Signature;
  Header.BoundaryOffset = Desc.BoundaryOffset;
  Header.EndOffset = Desc.EndOffset;
  Mem.Store(Block->Address, Header);
  Mem.Store<uint32_t>(Block->Address + Desc.BoundaryOffset, Desc.BoundaryMarker);
  // Linked in once the contents are complete. A second call replaces the pointer and leaves the
  // earlier block allocated.
  Mem.Store<uint64_t>(Record + offsetof(ORV_S3_LIB_PRIVATE_DATA, Table), Block->Address);
  Log.Add(
      [&] { return "platform S3 table creator stores pool#" + std::to_string(Block->Id) + " in the shared record"; });
  return Block->Address;
}

uint64_t S3Platform::Communicate(DxeCore &Dxe, PcdDatabase &Pcd, Platform &Target, uint64_t This, uint64_t CommBuffer,
                                 uint64_t CommSize) {
  // A rejected call is logged but adds nothing to Received.
  if (This != Interface || CommBuffer == 0) {
    Log.Add("smm.Communicate -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  Memory &Mem = Target.Mem();
  SmmMessage M;
  // CommSize may be null and then counts as 0. The value is just recorded; how many bytes are read
  // below depends on the message structure's size alone.
  M.Size = CommSize ? Mem.Load<uint64_t>(CommSize) : 0;
  M.Bytes.resize(sizeof(S3_SAVE_COMMUNICATE_MESSAGE));
  Mem.Read(CommBuffer, M.Bytes.data(), M.Bytes.size());
  S3_SAVE_COMMUNICATE_MESSAGE Message;
  std::memcpy(&Message, M.Bytes.data(), sizeof Message);
  M.HeaderGuid = GuidName(Message.HeaderGuid);
  M.MessageLength = Message.MessageLength;
  M.Command = Message.Data.Command;
  uint64_t Record = Pcd.Peek(S3Platform::kRecordToken);
  // Without the test for 0, a null PrivateData would pass for the record while the PCD is still
  // unset.
  M.PrivateDataIsRecord = Record != 0 && Message.Data.PrivateData == Record;
  std::string Line = "smm.Communicate " + M.HeaderGuid + " size=" + std::to_string(M.Size) +
                     " length=" + std::to_string(M.MessageLength) + " command=" + std::to_string(M.Command);
  if (M.PrivateDataIsRecord) {
    ORV_S3_LIB_PRIVATE_DATA R = Mem.Load<ORV_S3_LIB_PRIVATE_DATA>(Record);
    M.BootScriptLocked = R.BootScriptLocked;
    M.TableClosed = R.TableClosed;
    // The block's address is compared as well, so a pointer into the middle of a block counts as
    // no pool block.
    const PoolBlock *Table = R.Table ? Dxe.Heap().Find(R.Table) : nullptr;
    if (R.Table == 0) {
      M.Table = "NULL";
    } else if (Table == nullptr || Table->Address != R.Table) {
      M.Table = "not a pool block";
    } else {
      M.Table = "pool#" + std::to_string(Table->Id) + (Table->Freed ? " (freed)" : "");
      // A freed block is named but not read. The size test also keeps Size - 2 from wrapping: in a
      // table of 0x80 bytes the last accepted EndOffset is 0x7E, and a huge one fails without an
      // overflowing addition.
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
