// The host bridge at bus 0, device 0, function 0, with its indirect register
// space behind the extended index (0xC0), index (0xC4) and data (0xC8)
// registers. Registers never written read as their board-file value or 0.
#pragma once
#include <cstdint>
#include <map>

#include "Base/Trace.h"
#include "Pci/PciConfigSpace.h"

class HostBridge final : public PciFunction {
public:
  explicit HostBridge(Trace &Log) : Log(Log) {}
  uint64_t ConfigRead(uint16_t Offset, unsigned Size) override;
  void ConfigWrite(uint16_t Offset, unsigned Size, uint64_t Value) override;

  uint32_t Register(uint32_t Address) const;
  void SetRegister(uint32_t Address, uint32_t Value) { Registers[Address] = Value; }

private:
  uint64_t IndexOf() const { return (uint64_t{ExtendedIndex} << 32) | Index; }
  Trace &Log;
  uint32_t ExtendedIndex = 0, Index = 0;
  std::map<uint32_t, uint32_t> Registers;
};
