// PCI configuration space: functions by bus, device and function, reached
// through the memory-mapped configuration window. Reads of absent functions
// return all ones and writes to them are dropped.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Base/Bus.h"

#define PCIE_WINDOW_BASE 0xE0000000ull
#define PCIE_WINDOW_SIZE 0x10000000ull

// One PCI function with 4 KiB of configuration space. Subclasses intercept
// registers with behaviour (index/data pairs, capabilities with protocols).
class PciFunction {
public:
  virtual ~PciFunction() = default;
  virtual uint64_t ConfigRead(uint16_t Offset, unsigned Size);
  virtual void ConfigWrite(uint16_t Offset, unsigned Size, uint64_t Value);

  uint8_t Byte(uint16_t Offset) const { return Config[Offset]; }
  void SetBytes(uint16_t Offset, uint64_t Value, unsigned Size);
  std::array<uint8_t, 4096> Config{};
};

struct PciAddress {
  uint8_t Bus, Device, Function;
  auto operator<=>(const PciAddress &) const = default;
};
// "bb:dd.f" in hexadecimal.
std::string PciAddressText(PciAddress Address);

class PciConfigSpace final : public MmioDevice {
public:
  PciFunction &Add(PciAddress Address, std::unique_ptr<PciFunction> Function);
  PciFunction *Find(PciAddress Address) const;
  uint64_t Read(PciAddress Address, uint16_t Offset, unsigned Size);
  void Write(PciAddress Address, uint16_t Offset, unsigned Size, uint64_t Value);

  uint64_t MmioRead(uint64_t Offset, unsigned Size) override;
  void MmioWrite(uint64_t Offset, unsigned Size, uint64_t Value) override;

private:
  std::map<PciAddress, std::unique_ptr<PciFunction>> Functions;
  // The last function looked up, present or not: the firmware's accesses
  // come in runs to one function (a capability walk, a VPD poll).
  mutable PciAddress LastAddress{};
  mutable PciFunction *LastFunction = nullptr;
  mutable bool LastValid = false;
};
