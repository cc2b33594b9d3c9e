// The platform's PPIs that BoardPei uses on bus 5, as models: the bus-access
// PPI (byte access to the DeviceBus), the channel-record PPI and the
// channel-apply PPI. Each call is traced with its arguments; records are
// named by the letter that GetChannelRecords gave them, never by address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Devices/DeviceBus.h"
#include "Pei/PeiCore.h"

class PeiBoardPpis {
public:
  PeiBoardPpis(Platform &Target, PeiCore &Core, DeviceBus &Devices, Trace &Log);

  // Installs one more instance of each PPI, as the platform's modules would.
  void InstallBusAccess();
  void InstallChannelRecord();
  void InstallChannelApply();

  struct Channel {
    uint8_t Bus, SelectAddress, Mask;
    uint32_t Number;
  };
  struct Applied {
    uint8_t Bus, SelectAddress, Mask;
    std::string Record; // "recordA", "recordB", "recordC", or what else it was
    uint32_t Count;
  };
  const std::vector<Channel> &Channels() const { return Registered; }
  const std::vector<Applied> &AppliedRecords() const { return ApplyCalls; }
  unsigned RecordRequests() const { return RecordSerial; }

private:
  uint64_t Table(uint64_t &Address, unsigned Slots, const char *Name);
  uint64_t Status(uint64_t Value) { return Target.ToModuleStatus(Value); }
  // A pointer argument, without what lies above the module's pointer width.
  uint64_t Address(uint64_t Value) const { return Target.PointerSize() == 8 ? Value : Value & 0xFFFFFFFF; }
  uint64_t WriteByte(std::span<const uint64_t> Args);
  uint64_t ReadByte(std::span<const uint64_t> Args);
  uint64_t GetChannelRecords(std::span<const uint64_t> Args);
  uint64_t RegisterChannel(std::span<const uint64_t> Args);
  uint64_t ApplyChannelRecord(std::span<const uint64_t> Args);
  std::string RecordName(uint64_t Record);

  Platform &Target;
  PeiCore &Core;
  DeviceBus &Devices;
  Trace &Log;
  uint64_t BusAccessTable = 0, ChannelRecordTable = 0, ChannelApplyTable = 0;
  unsigned RecordSerial = 0;
  std::vector<Channel> Registered;
  std::vector<Applied> ApplyCalls;
};
