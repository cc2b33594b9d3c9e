/*
 * Models register devices on a serial bus, with channel gating and injected failures. An access
 * first consults the faults, then, unless an error was injected, looks for a device that answers,
 * and finally goes to the trace and the history whatever its outcome. The channel-select device is
 * an ordinary register device, so a write to its register 0 changes which registers later accesses
 * can reach.
 */
#include "Devices/DeviceBus.h"

#include "Base/BoardError.h"
#include "Base/Status.h"
#include "Uefi/UefiBaseType.h"

RegisterDevice::RegisterDevice(std::string Name, std::vector<RegisterGroup> Groups) : DeviceName(std::move(Name)) {
  for (const RegisterGroup &Group : Groups) {
    for (uint8_t Register : Group.Registers) {
      Values[Register] = 0;
      // Only registers behind a channel get an entry; a missing entry is how Channel reports that
      // a register sits directly on the bus.
      if (Group.Channel) ChannelBits[Register] = *Group.Channel;
    }
  }
}

std::optional<uint8_t> RegisterDevice::Channel(uint8_t Register) const {
  auto It = ChannelBits.find(Register);
  return It == ChannelBits.end() ? std::nullopt : std::optional<uint8_t>(It->second);
}

void RegisterDevice::Set(uint8_t Register, uint8_t Value) {
  // The test must come first, because the map assignment below would otherwise create the
  // register.
  if (!Has(Register))
    throw BoardError(DeviceName + " has no register " + std::to_string(Register) + "; it has " + RegisterList());
  Values[Register] = Value;
}

uint8_t RegisterDevice::Get(uint8_t Register) const {
  auto It = Values.find(Register);
  // An absent register also reads as 0, so a caller that must tell the two apart asks Has first.
  return It == Values.end() ? 0 : It->second;
}

std::string RegisterDevice::RegisterList() const {
  std::string List;
  for (const auto &[Register, Value] : Values)
    List += (List.empty() ? "" : ", ") + std::to_string(Register);
  return List;
}

DeviceBus::DeviceBus(Trace &Log) : Log(Log) {
  // The mask starts at 0, so registers behind a channel stay out of reach until a channel is
  // selected.
  Devices.emplace(kChannelSelect, RegisterDevice("channel-select device 0x71", {{{0}, std::nullopt}}));
  Devices.emplace(kBoardIdentifier, RegisterDevice("board-identifier device 0x39", {{{0}, 0x10}}));
  Devices.emplace(kSetupDevice,
                  RegisterDevice("device 0x33", {{{4, 5, 6, 7}, 0x01}, {{3, 8, 9, 10, 11}, std::nullopt}}));
}

std::string DeviceBus::DeviceList() const {
  std::string List;
  for (const auto &[Address, Device] : Devices)
    List += (List.empty() ? "" : ", ") + Hex(Address);
  return List;
}

RegisterDevice &DeviceBus::Device(uint8_t Address) {
  auto It = Devices.find(Address);
  if (It == Devices.end())
    throw BoardError("bus 5 has no device at " + Hex(Address) + "; its devices are at " + DeviceList());
  return It->second;
}

// The device that acknowledges an access: it exists, has the register, and
// the register is connected (on the bus itself or behind a selected channel).
RegisterDevice *DeviceBus::Find(uint8_t Bus, uint8_t Address, uint8_t Register) {
  if (Bus != kBoardBus) return nullptr;
  auto It = Devices.find(Address);
  if (It == Devices.end() || !It->second.Has(Register)) return nullptr;
  std::optional<uint8_t> Channel = It->second.Channel(Register);
  // One shared bit is enough: a mask of 0x11 connects a register on channel 0x10, while 0x01 does
  // not.
  if (Channel && (Devices.at(kChannelSelect).Get(0) & *Channel) == 0) return nullptr;
  return &It->second;
}

std::optional<uint64_t> DeviceBus::InjectedStatus(bool Write, uint8_t Bus, uint8_t Address, uint8_t Register,
                                                  uint8_t Value) {
  for (auto &F : Faults) {
    if (F.Write != Write || F.Bus != Bus || F.Address != Address) continue;
    // An unset Register or Value matches anything, and Value is compared for writes only.
    if ((F.Register && *F.Register != Register) || (Write && F.Value && *F.Value != Value)) continue;
    // Counts matching accesses, including those let through. With Skip 1 and Count 2, the second
    // and third matches return the fault's status. The first fault inside its window ends the
    // search, so later faults do not count that access.
    unsigned Seen = ++F.Seen;
    if (Seen > F.Skip && Seen - F.Skip <= F.Count) return F.Status;
  }
  return std::nullopt;
}

namespace {
std::string Where(uint8_t Bus, uint8_t Address, uint8_t Register) {
  return std::to_string(Bus) + ":" + Hex(Address) + "[" + std::to_string(Register) + "]";
}
// In the 64-bit encoding errors have the top bit set; success and warnings do not.
bool IsError(uint64_t Status) { return (Status >> 63) != 0; }
} // namespace

uint64_t DeviceBus::Write(uint8_t Bus, uint8_t Address, uint8_t Register, uint8_t Value) {
  std::optional<uint64_t> Injected = InjectedStatus(true, Bus, Address, Register, Value);
  uint64_t Status = Injected.value_or(EFI_SUCCESS);
  if (!IsError(Status)) {
    if (RegisterDevice *Device = Find(Bus, Address, Register)) {
      Device->Set(Register, Value);
    } else {
      // Nothing acknowledged the access, so this replaces even an injected warning.
      Status = EFI_DEVICE_ERROR;
    }
  }
  Log.Add([&] {
    return "bus.WriteByte " + Where(Bus, Address, Register) + " <- " + Hex(Value) + " -> " + StatusText(Status);
  });
  Accesses.push_back({true, Bus, Address, Register, Value, Status});
  return Status;
}

// Value is left as the caller had it when the read fails; the history then records 0 in its place.
uint64_t DeviceBus::Read(uint8_t Bus, uint8_t Address, uint8_t Register, uint8_t &Value) {
  std::optional<uint64_t> Injected = InjectedStatus(false, Bus, Address, Register, 0);
  uint64_t Status = Injected.value_or(EFI_SUCCESS);
  if (!IsError(Status)) {
    if (RegisterDevice *Device = Find(Bus, Address, Register)) {
      Value = Device->Get(Register);
    } else {
      Status = EFI_DEVICE_ERROR;
    }
  }
  Log.Add([&] {
    return "bus.ReadByte " + Where(Bus, Address, Register) + " -> " + (IsError(Status) ? "" : Hex(Value) + " ") +
           StatusText(Status);
  });
  Accesses.push_back({false, Bus, Address, Register, IsError(Status) ? uint8_t(0) : Value, Status});
  return Status;
}
