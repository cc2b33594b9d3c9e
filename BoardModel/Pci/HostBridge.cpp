/*
 * Serves the indirect register window of the host bridge: writes to the index registers select the
 * address that a data access then reads or stores, and other accesses go to the plain
 * configuration space.
 */
#include "Pci/HostBridge.h"

uint32_t HostBridge::Register(uint32_t Address) const {
  auto It = Registers.find(Address);
  return It == Registers.end() ? 0 : It->second;
}

uint64_t HostBridge::ConfigRead(uint16_t Offset, unsigned Size) {
  if (Offset == 0xC8 && Size == 4) {
    // Only addresses with a zero extended index are backed by Registers; others read as all ones
    // and drop writes.
    uint32_t Value = ExtendedIndex == 0 ? Register(Index) : 0xFFFFFFFF;
    Log.Add([&] { return "indirect.r " + Hex(IndexOf()) + " -> " + Hex(Value); });
    return Value;
  }
  if (Offset == 0xC0 && Size == 4) return ExtendedIndex;
  if (Offset == 0xC4 && Size == 4) return Index;
  return PciFunction::ConfigRead(Offset, Size);
}

void HostBridge::ConfigWrite(uint16_t Offset, unsigned Size, uint64_t Value) {
  if (Size == 4 && Offset == 0xC0) {
    ExtendedIndex = uint32_t(Value);
  } else if (Size == 4 && Offset == 0xC4) {
    Index = uint32_t(Value);
  } else if (Size == 4 && Offset == 0xC8) {
    Log.Add([&] { return "indirect.w " + Hex(IndexOf()) + " <- " + Hex(Value); });
    if (ExtendedIndex == 0) Registers[Index] = uint32_t(Value);
  } else {
    PciFunction::ConfigWrite(Offset, Size, Value);
  }
}
