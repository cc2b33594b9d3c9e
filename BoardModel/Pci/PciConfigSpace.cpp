/*
 * Routes configuration accesses to function objects kept by bus, device and function, and gives
 * those objects plain little-endian byte storage that subclasses can override. A window access is
 * first split into an address and a 12-bit register offset, then takes the same Read or Write path
 * as a direct call. Both paths find the function through a one-entry cache, which Add resets.
 */
#include "Pci/PciConfigSpace.h"

#include "Base/BoardError.h"

uint64_t PciFunction::ConfigRead(uint16_t Offset, unsigned Size) {
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < Size && Offset + Index < Config.size(); Index++) {
    Value |= uint64_t{Config[Offset + Index]} << (8 * Index);
  }
  return Value;
}

void PciFunction::ConfigWrite(uint16_t Offset, unsigned Size, uint64_t Value) {
  // The identifier registers are read-only.
  for (unsigned Index = 0; Index < Size; Index++) {
    // Protection is per byte: a 4-byte write at offset 2 drops its two low bytes and still changes
    // bytes 4 and 5.
    if (Offset + Index >= 4 && Offset + Index < Config.size()) Config[Offset + Index] = uint8_t(Value >> (8 * Index));
  }
}

void PciFunction::SetBytes(uint16_t Offset, uint64_t Value, unsigned Size) {
  for (unsigned Index = 0; Index < Size; Index++)
    Config.at(Offset + Index) = uint8_t(Value >> (8 * Index));
}

PciFunction &PciConfigSpace::Add(PciAddress Address, std::unique_ptr<PciFunction> Function) {
  if (Address.Device > 31 || Address.Function > 7) throw BoardError("PCI device or function number out of range");
  auto &Slot = Functions[Address];
  Slot = std::move(Function);
  // Without this, a cached miss or a pointer to a replaced function would outlive the insertion.
  LastValid = false;
  return *Slot;
}

PciFunction *PciConfigSpace::Find(PciAddress Address) const {
  if (LastValid && LastAddress == Address) return LastFunction;
  auto It = Functions.find(Address);
  LastAddress = Address;
  LastFunction = It == Functions.end() ? nullptr : It->second.get();
  LastValid = true;
  return LastFunction;
}

uint64_t PciConfigSpace::Read(PciAddress Address, uint16_t Offset, unsigned Size) {
  PciFunction *Function = Find(Address);
  // Two bytes give 0xFFFF; eight are handled apart because shifting a 64-bit value by 64 is
  // undefined.
  if (Function == nullptr) return Size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * Size)) - 1;
  return Function->ConfigRead(Offset, Size);
}

void PciConfigSpace::Write(PciAddress Address, uint16_t Offset, unsigned Size, uint64_t Value) {
  if (PciFunction *Function = Find(Address)) Function->ConfigWrite(Offset, Size, Value);
}

namespace {
PciAddress Decode(uint64_t Offset) {
  // Offset 0x1A3010 gives bus 1, device 20, function 3.
  return {uint8_t(Offset >> 20), uint8_t((Offset >> 15) & 0x1F), uint8_t((Offset >> 12) & 7)};
}
} // namespace

uint64_t PciConfigSpace::MmioRead(uint64_t Offset, unsigned Size) {
  return Read(Decode(Offset), uint16_t(Offset & 0xFFF), Size);
}

void PciConfigSpace::MmioWrite(uint64_t Offset, unsigned Size, uint64_t Value) {
  Write(Decode(Offset), uint16_t(Offset & 0xFFF), Size, Value);
}
