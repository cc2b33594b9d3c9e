/*
 * Publishes three PPI tables in the module's memory and binds their slots to handlers that act on
 * the device bus or record their arguments. GetChannelRecords stamps three caller buffers with a
 * tag, a serial number and a letter; ApplyChannelRecord later reads that stamp back to name the
 * record it is given. Pointer arguments are cut to the module's pointer width before use, and
 * results are converted to its status width on return.
 */
#include "Pei/PeiBoardPpis.h"

#include <array>
#include <cstring>

#include "Base/Status.h"
#include "Guid/BoardGuids.h"
#include "Ppi/BusAccess.h"
#include "Ppi/ChannelApply.h"
#include "Ppi/ChannelRecord.h"

namespace {
// What GetChannelRecords writes into a record: a tag, the request's serial
// number and the record's letter, so that a record handed back can be named.
constexpr char kRecordTag[8] = {'C', 'H', 'A', 'N', 'R', 'E', 'C', 0};
// The tag fills bytes 0 to 7, the serial number starts at 8 and the letter is byte 12, so
// CHANNEL_RECORD must be larger than 12 bytes.
constexpr size_t kTagSize = sizeof kRecordTag, kSerialOffset = 8, kLetterOffset = 12;

// Arguments narrower than a stack slot arrive with undefined upper bits.
uint8_t Byte(uint64_t Value) { return uint8_t(Value); }
uint32_t Word32(uint64_t Value) { return uint32_t(Value); }
} // namespace

PeiBoardPpis::PeiBoardPpis(Platform &Target, PeiCore &Core, DeviceBus &Devices, Trace &Log)
    : Target(Target), Core(Core), Devices(Devices), Log(Log) {}

// Address is the caller's member, set on the first call, so a table keeps one location for the
// life of the object.
uint64_t PeiBoardPpis::Table(uint64_t &Address, unsigned Slots, const char *Name) {
  if (Address == 0) Address = Target.AllocateRegion(Name, Slots * Target.PointerSize());
  return Address;
}

void PeiBoardPpis::InstallBusAccess() {
  // The slots are filled once; a further call installs the same table again as another PPI
  // instance.
  if (BusAccessTable == 0) {
    uint64_t T = Table(BusAccessTable, BusAccessSlotCount, "bus-access PPI");
    const unsigned P = Target.PointerSize();
    Target.StorePointer(T + BusAccessSlot0 * P, Target.BindService("bus.Slot0", 0, [this](auto) -> uint64_t {
      Log.Add("bus.Slot0 (not provided) -> EFI_UNSUPPORTED");
      return Status(EFI_UNSUPPORTED);
    }));
    Target.StorePointer(T + BusAccessWriteByte * P,
                        Target.BindService("bus.WriteByte", 5, [this](auto A) { return WriteByte(A); }));
    Target.StorePointer(T + BusAccessReadByte * P,
                        Target.BindService("bus.ReadByte", 5, [this](auto A) { return ReadByte(A); }));
  }
  // Installing can run the module's notify callbacks at once, and these may call through the
  // table, so its slots must be filled by now.
  Core.InstallFromOutside(BUS_ACCESS_PPI_GUID, BusAccessTable, "bus driver");
}

void PeiBoardPpis::InstallChannelRecord() {
  if (ChannelRecordTable == 0) {
    uint64_t T = Table(ChannelRecordTable, ChannelRecordSlotCount, "channel-record PPI");
    const unsigned P = Target.PointerSize();
    Target.StorePointer(
        T + ChannelRecordGetRecords * P,
        Target.BindService("chan.GetChannelRecords", 3, [this](auto A) { return GetChannelRecords(A); }));
    Target.StorePointer(T + ChannelRecordRegisterChannel * P,
                        Target.BindService("chan.RegisterChannel", 5, [this](auto A) { return RegisterChannel(A); }));
  }
  Core.InstallFromOutside(CHANNEL_RECORD_PPI_GUID, ChannelRecordTable, "channel driver");
}

void PeiBoardPpis::InstallChannelApply() {
  if (ChannelApplyTable == 0) {
    uint64_t T = Table(ChannelApplyTable, ChannelApplySlotCount, "channel-apply PPI");
    Target.StorePointer(
        T + ChannelApplyRecord * Target.PointerSize(),
        Target.BindService("chan.ApplyChannelRecord", 6, [this](auto A) { return ApplyChannelRecord(A); }));
  }
  Core.InstallFromOutside(CHANNEL_APPLY_PPI_GUID, ChannelApplyTable, "channel driver");
}

uint64_t PeiBoardPpis::WriteByte(std::span<const uint64_t> A) {
  if (!Core.CheckServices(A[0], "bus.WriteByte")) return Status(EFI_INVALID_PARAMETER);
  return Status(Devices.Write(Byte(A[1]), Byte(A[2]), Byte(A[3]), Byte(A[4])));
}

uint64_t PeiBoardPpis::ReadByte(std::span<const uint64_t> A) {
  if (!Core.CheckServices(A[0], "bus.ReadByte")) return Status(EFI_INVALID_PARAMETER);
  uint64_t Data = Address(A[4]);
  // Checked before the bus is touched, so a rejected call causes no device read.
  if (Data == 0) {
    Log.Add("bus.ReadByte (NULL buffer) -> EFI_INVALID_PARAMETER");
    return Status(EFI_INVALID_PARAMETER);
  }
  uint8_t Value = 0;
  uint64_t Result = Devices.Read(Byte(A[1]), Byte(A[2]), Byte(A[3]), Value);
  // Bit 63 marks an error in the 64-bit status, so the caller's byte is stored only when the read
  // did not fail. The test has to come before the status is converted to the module's width.
  if ((Result >> 63) == 0) Target.Mem().Store<uint8_t>(Data, Value);
  return Status(Result);
}

uint64_t PeiBoardPpis::RegisterChannel(std::span<const uint64_t> A) {
  if (!Core.CheckServices(A[0], "chan.RegisterChannel")) return Status(EFI_INVALID_PARAMETER);
  Channel C{Byte(A[1]), Byte(A[2]), Byte(A[3]), Word32(A[4])};
  // Registrations are kept in call order, duplicates included.
  Registered.push_back(C);
  Log.Add([&] {
    return "chan.RegisterChannel " + std::to_string(C.Bus) + " " + Hex(C.SelectAddress) + " " + Hex(C.Mask) + " " +
           std::to_string(C.Number) + " -> EFI_SUCCESS";
  });
  return Status(EFI_SUCCESS);
}

uint64_t PeiBoardPpis::GetChannelRecords(std::span<const uint64_t> Args) {
  // This service takes no services pointer: all three arguments are record pointers. Masking them
  // first lets a 32-bit NULL with stray upper bits still compare as zero.
  const uint64_t A[3] = {Address(Args[0]), Address(Args[1]), Address(Args[2])};
  auto Call = [&] {
    std::string Text = "chan.GetChannelRecords";
    for (unsigned Index = 0; Index < 3; Index++)
      Text += A[Index] == 0 ? " NULL" : std::string(" record") + char('A' + Index);
    return Text;
  };
  // One NULL rejects the whole request before the serial number moves or a record is written, so
  // earlier records stay current.
  if (A[0] == 0 || A[1] == 0 || A[2] == 0) {
    Log.Add([&] { return Call() + " -> EFI_INVALID_PARAMETER"; });
    return Status(EFI_INVALID_PARAMETER);
  }
  // The first accepted request gets serial number 1. All three records of a request share the
  // number, and raising it makes the records of the previous request recognizable as old.
  RecordSerial++;
  for (unsigned Index = 0; Index < 3; Index++) {
    // The whole record is written, with zeros in the bytes that the stamp does not cover.
    std::array<uint8_t, sizeof(CHANNEL_RECORD)> Record{};
    std::memcpy(Record.data(), kRecordTag, kTagSize);
    std::memcpy(Record.data() + kSerialOffset, &RecordSerial, sizeof RecordSerial);
    Record[kLetterOffset] = uint8_t('A' + Index);
    Target.Mem().Write(A[Index], Record.data(), Record.size());
  }
  Log.Add([&] { return Call() + " -> EFI_SUCCESS"; });
  return Status(EFI_SUCCESS);
}

// Identifies a record by its contents, so a copy at another address gets the same name. A record B
// stamped by request 1 reads as "recordB (of an earlier request)" once request 2 has succeeded.
std::string PeiBoardPpis::RecordName(uint64_t Record) {
  if (Record == 0) return "NULL";
  std::array<uint8_t, sizeof(CHANNEL_RECORD)> Bytes{};
  Target.Mem().Read(Record, Bytes.data(), Bytes.size());
  unsigned Serial = 0;
  std::memcpy(&Serial, Bytes.data() + kSerialOffset, sizeof Serial);
  char Letter = char(Bytes[kLetterOffset]);
  if (std::memcmp(Bytes.data(), kRecordTag, kTagSize) != 0 || Letter < 'A' || Letter > 'C')
    return "a record the channel-record PPI did not fill";
  return std::string("record") + Letter + (Serial == RecordSerial ? "" : " (of an earlier request)");
}

uint64_t PeiBoardPpis::ApplyChannelRecord(std::span<const uint64_t> A) {
  if (!Core.CheckServices(A[0], "chan.ApplyChannelRecord")) return Status(EFI_INVALID_PARAMETER);
  // The name is resolved now because the module may reuse the record's memory after the call. A
  // NULL or unrecognized record is logged under that description and still answered with success.
  Applied Call{Byte(A[1]), Byte(A[2]), Byte(A[3]), RecordName(Address(A[4])), Word32(A[5])};
  ApplyCalls.push_back(Call);
  Log.Add([&] {
    return "chan.ApplyChannelRecord " + std::to_string(Call.Bus) + " " + Hex(Call.SelectAddress) + " " +
           Hex(Call.Mask) + " " + Call.Record + " " + std::to_string(Call.Count) + " -> EFI_SUCCESS";
  });
  return Status(EFI_SUCCESS);
}
