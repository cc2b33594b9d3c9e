// The legacy PCI configuration mechanism: an address written to port 0xCF8,
// data at ports 0xCFC to 0xCFF. The register offset in the address is used
// as it stands, not rounded down to a dword, as the board's chipset does.
#pragma once
#include <cstdint>

#include "Base/Bus.h"
#include "Pci/PciConfigSpace.h"

#define PCI_LEGACY_ADDRESS_PORT 0xCF8
#define PCI_LEGACY_DATA_PORT 0xCFC

class PciLegacyPorts final : public PortDevice {
public:
  explicit PciLegacyPorts(PciConfigSpace &Pci) : Pci(Pci) {}
  uint64_t PortRead(uint16_t Port, unsigned Size) override;
  void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) override;

private:
  PciConfigSpace &Pci;
  uint32_t Address = 0;
};
