// PCI bridges and the LAN controllers of the board. Each controller family
// keeps its MAC address in its own place (VPD keyword text, serial-number
// bytes of the extended configuration space, or registers behind memory BAR
// 0); a controller is described by its MAC address and the model lays the
// bytes where its family keeps them.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Pci/PciConfigSpace.h"

using MacAddress = std::array<uint8_t, 6>;

enum class LanFamily { Vpd, SerialNumberA, SerialNumberB, SerialNumberC, PortRegisters, ReceiveAddress };

// Board-file names of the families ("vpd", "serial-number-a", ...).
const char *LanFamilyName(LanFamily Family);
std::optional<LanFamily> LanFamilyFromName(const std::string &Name);
// The family the board's controllers of this identifier (vendor in bits 15:0,
// device in bits 31:16) belong to, and a typical identifier of each family.
LanFamily LanFamilyOf(uint32_t Identifier);
uint32_t DefaultLanIdentifier(LanFamily Family);
// Size of BAR 0 of the families that keep their address behind it.
uint64_t LanBarSize(LanFamily Family);

// The VPD capability of a VPD-family function.
struct VpdSettings {
  uint8_t Offset = 0x60;        // configuration offset of the capability
  unsigned ReadyAfterPolls = 1; // Address-register reads that still see the flag clear
  bool NeverReady = false;      // the device never completes a read
  unsigned Ports = 2;           // the port count (VA) and the V2.. keywords laid out
};

struct LanControllerSpec {
  LanFamily Family = LanFamily::ReceiveAddress;
  PciAddress At{};         // device of the controller; function 0 is the first
  uint32_t Identifier = 0; // 0: the family's default
  MacAddress Mac{};        // the address the family's storage holds for function 0
  unsigned Functions = 1;  // functions 0 to Functions - 1
  uint64_t Bar = 0;        // BAR 0 of function 0 (BAR families); function k at Bar + k * size
  bool Bar64 = false;      // a 64-bit memory BAR
  VpdSettings Vpd;
};

// One function of a LAN controller: configuration space, the VPD capability
// with its Address/Data register protocol, and the memory behind BAR 0.
class LanFunction final : public PciFunction, public MmioDevice {
public:
  uint64_t ConfigRead(uint16_t Offset, unsigned Size) override;
  void ConfigWrite(uint16_t Offset, unsigned Size, uint64_t Value) override;
  uint64_t MmioRead(uint64_t Offset, unsigned Size) override;
  void MmioWrite(uint64_t Offset, unsigned Size, uint64_t Value) override;

  // Adds a VPD capability at Offset (linked by the caller) holding Image.
  void SetVpd(uint8_t Offset, std::vector<uint8_t> Image, unsigned ReadyAfterPolls, bool NeverReady);
  // Reads started at Address or above never complete, as on a device whose
  // VPD storage ends there.
  void StallVpdReadsFrom(uint16_t Address) { VpdStallFrom = Address; }
  void SetDeviceBytes(uint64_t Offset, const uint8_t *Bytes, size_t Count);
  // Address-register reads seen since the last read was started.
  unsigned VpdPolls() const { return Polls; }

private:
  uint8_t RegisterByte(uint16_t Offset);
  bool InVpdRegisters(uint16_t Offset) const {
    return VpdOffset != 0 && Offset >= VpdOffset + 2 && Offset < VpdOffset + 8;
  }

  std::map<uint64_t, uint8_t> DeviceMemory;
  uint8_t VpdOffset = 0;
  std::vector<uint8_t> VpdImage;
  unsigned VpdReadyAfter = 0;
  bool VpdNeverReady = false;
  uint16_t VpdStallFrom = 0x8000; // beyond any VPD address
  uint16_t VpdAddress = 0;
  bool VpdFlag = false, VpdPending = false;
  unsigned Polls = 0;
  uint32_t VpdData = 0xFFFFFFFF;
};

// The VPD image of a card with this many ports: identifier string, the
// read-only keywords with VA and V2.. holding consecutive MAC addresses, and
// the end tag.
std::vector<uint8_t> BuildVpdImage(const MacAddress &Mac, unsigned Ports);

// Adds a PCI-to-PCI bridge; throws BoardError when the location is taken.
void AddPciBridge(PciConfigSpace &Pci, PciAddress At, uint8_t Secondary, uint8_t Subordinate, uint32_t Identifier);
// Adds the controller's functions and maps their BARs on Devices; throws BoardError on
// an inconsistent description.
void AddLanController(PciConfigSpace &Pci, Bus &Devices, const LanControllerSpec &Desc);
