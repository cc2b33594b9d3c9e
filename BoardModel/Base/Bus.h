// The address map of the board: memory-mapped windows and I/O port ranges,
// each served by a device model. Every access that reaches a device is
// recorded in the trace; unclaimed memory is plain RAM and is not recorded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Base/Memory.h"
#include "Base/Trace.h"

class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t Offset, unsigned Size) = 0;
  virtual void MmioWrite(uint64_t Offset, unsigned Size, uint64_t Value) = 0;
};

class PortDevice {
public:
  virtual ~PortDevice() = default;
  virtual uint64_t PortRead(uint16_t Port, unsigned Size) = 0;
  virtual void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) = 0;
};

struct MmioWindow {
  uint64_t Base;
  uint64_t Size;
  MmioDevice *Device;
  std::string Name;
};

class Bus {
public:
  explicit Bus(Trace &Log) : Log(Log) {}
  // Adds a device window; one that WindowConflict refuses is a BoardError.
  void MapMmio(uint64_t Base, uint64_t Size, MmioDevice &Device, std::string Name);
  // Why a window of Size bytes at Base cannot be placed ("overlaps the ...",
  // "runs past ..."), or nothing: it must end below 2^64 and stay clear of the
  // other windows and of the memory the emulator keeps for itself.
  std::optional<std::string> WindowConflict(uint64_t Base, uint64_t Size) const;
  void MapPorts(uint16_t First, uint16_t Count, PortDevice &Device);
  // RAM behind addresses that no window claims (the host build's memory).
  void SetRam(Memory *Ram) { this->Ram = Ram; }

  uint64_t ReadMemory(uint64_t Address, unsigned Size);
  void WriteMemory(uint64_t Address, unsigned Size, uint64_t Value);
  uint64_t ReadPort(uint16_t Port, unsigned Size);
  void WritePort(uint16_t Port, unsigned Size, uint64_t Value);
  // The same, traced with ValueText in place of the value (for values that
  // are addresses, which traces never show).
  void WritePort(uint16_t Port, unsigned Size, uint64_t Value, const std::string &ValueText);
  const MmioWindow *FindWindow(uint64_t Address) const;
  const std::vector<MmioWindow> &Windows() const { return AllWindows; }

private:
  void DeliverPortWrite(uint16_t Port, unsigned Size, uint64_t Value);
  struct PortRange {
    uint16_t First, Count;
    PortDevice *Device;
  };
  Trace &Log;
  Memory *Ram = nullptr;
  std::vector<MmioWindow> AllWindows;
  std::vector<PortRange> PortRanges;
};
