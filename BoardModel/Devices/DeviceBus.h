// The serial buses behind the bus-access PPI: byte-register devices by bus
// number and 7-bit address. Bus 5 carries a channel-select device (0x71)
// whose mask in register 0 connects the devices behind its channels: the
// board-identifier device (0x39) sits behind channel 0x10. Device 0x33 shows
// its identification registers (4 to 7) only behind channel 0x01, while its
// programming registers (3, 8 to 11) sit on the bus itself and are written
// with no channel selected. Failures can be injected on chosen accesses.
// Every access is traced.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Base/Trace.h"

// Registers of a device that answer on the bus itself (no Channel) or only
// while the channel-select mask has the Channel bit set.
struct RegisterGroup {
  std::vector<uint8_t> Registers;
  std::optional<uint8_t> Channel;
};

// A device with a fixed set of byte registers; other registers do not
// acknowledge.
class RegisterDevice {
public:
  RegisterDevice(std::string Name, std::vector<RegisterGroup> Groups);
  bool Has(uint8_t Register) const { return Values.count(Register) != 0; }
  // Sets a register's value (board set-up); throws BoardError for a register
  // that the device does not have.
  void Set(uint8_t Register, uint8_t Value);
  uint8_t Get(uint8_t Register) const;
  const std::string &Name() const { return DeviceName; }
  // The channel mask bit that connects the register, if it sits behind one.
  std::optional<uint8_t> Channel(uint8_t Register) const;
  std::string RegisterList() const;

private:
  std::string DeviceName;
  std::map<uint8_t, uint8_t> Values;
  std::map<uint8_t, uint8_t> ChannelBits; // registers behind a channel
};

// An access that fails: matching reads or writes after the first Skip fail
// Count times with Status (64-bit encoding). An error status leaves the
// device untouched; a warning lets the access happen and is returned.
struct BusFault {
  bool Write = false;
  uint8_t Bus = 5, Address = 0;
  std::optional<uint8_t> Register, Value;
  unsigned Skip = 0;
  unsigned Count = ~0u;
  uint64_t Status = 0;
  unsigned Seen = 0;
};

struct BusAccess {
  bool Write;
  uint8_t Bus, Address, Register, Value;
  uint64_t Status;
};

class DeviceBus {
public:
  static constexpr uint8_t kBoardBus = 5;
  static constexpr uint8_t kChannelSelect = 0x71;
  static constexpr uint8_t kBoardIdentifier = 0x39;
  static constexpr uint8_t kSetupDevice = 0x33;

  explicit DeviceBus(Trace &Log);
  DeviceBus(const DeviceBus &) = delete;
  DeviceBus &operator=(const DeviceBus &) = delete;

  // The device at Address on bus 5; throws BoardError naming the devices
  // there when there is none.
  RegisterDevice &Device(uint8_t Address);
  void AddFault(const BusFault &Fault) { Faults.push_back(Fault); }

  // Byte accesses as the bus-access PPI performs them; the status uses the
  // 64-bit encoding.
  uint64_t Write(uint8_t Bus, uint8_t Address, uint8_t Register, uint8_t Value);
  uint64_t Read(uint8_t Bus, uint8_t Address, uint8_t Register, uint8_t &Value);
  const std::vector<BusAccess> &History() const { return Accesses; }
  std::string DeviceList() const;

private:
  RegisterDevice *Find(uint8_t Bus, uint8_t Address, uint8_t Register);
  std::optional<uint64_t> InjectedStatus(bool Write, uint8_t Bus, uint8_t Address, uint8_t Register, uint8_t Value);

  Trace &Log;
  std::map<uint8_t, RegisterDevice> Devices;
  std::vector<BusFault> Faults;
  std::vector<BusAccess> Accesses;
};
