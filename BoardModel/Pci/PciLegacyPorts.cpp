/*
 * Turns a latched port address into configuration accesses: a dword write sets the address, and
 * data-port accesses then go to the function and register it selects while its enable bit is set.
 */
#include "Pci/PciLegacyPorts.h"

namespace {
constexpr uint32_t kEnable = 0x80000000;

PciAddress Target(uint32_t Address) {
  return {uint8_t(Address >> 16), uint8_t((Address >> 11) & 0x1F), uint8_t((Address >> 8) & 7)};
}
} // namespace

uint64_t PciLegacyPorts::PortRead(uint16_t Port, unsigned Size) {
  if (Port < PCI_LEGACY_DATA_PORT) return Address >> (8 * (Port - PCI_LEGACY_ADDRESS_PORT));
  if ((Address & kEnable) == 0) return ~uint64_t{0};
  // With register 0x10 latched, port 0xCFE reaches offset 0x12.
  return Pci.Read(Target(Address), uint16_t((Address & 0xFF) + (Port - PCI_LEGACY_DATA_PORT)), Size);
}

void PciLegacyPorts::PortWrite(uint16_t Port, unsigned Size, uint64_t Value) {
  if (Port == PCI_LEGACY_ADDRESS_PORT && Size == 4) {
    Address = uint32_t(Value);
  } else if (Port >= PCI_LEGACY_DATA_PORT && (Address & kEnable) != 0) {
    Pci.Write(Target(Address), uint16_t((Address & 0xFF) + (Port - PCI_LEGACY_DATA_PORT)), Size, Value);
  }
}
