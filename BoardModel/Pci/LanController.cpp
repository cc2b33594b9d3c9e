#include "Pci/LanController.h"

#include <cstdio>
#include <memory>

#include "Base/BoardError.h"
#include "Text/Hex.h"

namespace {
struct FamilyInfo {
  LanFamily Family;
  const char *Name;
  uint32_t DefaultIdentifier;
};
// A row's DefaultIdentifier has to map back to the same family in LanFamilyOf, or AddLanController
// would reject a spec that leaves the identifier at 0.
const FamilyInfo kFamilies[] = {
    {LanFamily::Vpd, "vpd", 0x101315B3},
    {LanFamily::SerialNumberA, "serial-number-a", 0x165F14E4},
    {LanFamily::SerialNumberB, "serial-number-b", 0x16D814E4},
    {LanFamily::SerialNumberC, "serial-number-c", 0x165A14E4},
    {LanFamily::PortRegisters, "port-registers", 0x15728086},
    {LanFamily::ReceiveAddress, "receive-address", 0x10D38086},
};
const uint32_t kPortRegisterIdentifiers[] = {0x15728086, 0x15898086, 0x158B8086, 0x15FF8086, 0x104E8086};

constexpr uint64_t kPortMacLow = 0x1E2120, kPortMacHigh = 0x1E2140, kReceiveAddress = 0x5400;
constexpr uint16_t kSerialNumber = 0x140;

// Treats the address as one 48-bit big-endian number so that a carry crosses bytes:
// 02:00:00:00:00:FF plus 1 gives 02:00:00:00:01:00. All FF plus 1 wraps to zero.
MacAddress Plus(MacAddress Mac, unsigned Increment) {
  uint64_t Value = 0;
  for (uint8_t Byte : Mac)
    Value = (Value << 8) | Byte;
  Value += Increment;
  for (int Index = 5; Index >= 0; Index--, Value >>= 8)
    Mac[Index] = uint8_t(Value);
  return Mac;
}

void AppendText(std::vector<uint8_t> &Image, const std::string &Text) {
  Image.insert(Image.end(), Text.begin(), Text.end());
}

std::string HexText(const MacAddress &Mac) {
  std::string Text;
  for (uint8_t Byte : Mac)
    Text += HexDigits(Byte, 2);
  return Text;
}
} // namespace

std::string PciAddressText(PciAddress Address) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02X:%02X.%X", Address.Bus, Address.Device, Address.Function);
  return Text;
}

const char *LanFamilyName(LanFamily Family) {
  for (const auto &Info : kFamilies) {
    if (Info.Family == Family) return Info.Name;
  }
  return "?";
}

std::optional<LanFamily> LanFamilyFromName(const std::string &Name) {
  for (const auto &Info : kFamilies) {
    if (Name == Info.Name) return Info.Family;
  }
  return std::nullopt;
}

// The low half is the vendor and the high half the device. The two exact 0x14E4 identifiers must
// be tested before the vendor-wide match, which would otherwise claim them for SerialNumberC;
// whatever matches nothing is ReceiveAddress.
LanFamily LanFamilyOf(uint32_t Identifier) {
  if ((Identifier & 0xFFFF) == 0x15B3) return LanFamily::Vpd;
  if (Identifier == 0x165F14E4) return LanFamily::SerialNumberA;
  if (Identifier == 0x16D814E4) return LanFamily::SerialNumberB;
  if ((Identifier & 0xFFFF) == 0x14E4) return LanFamily::SerialNumberC;
  for (uint32_t Known : kPortRegisterIdentifiers) {
    if (Identifier == Known) return LanFamily::PortRegisters;
  }
  return LanFamily::ReceiveAddress;
}

uint32_t DefaultLanIdentifier(LanFamily Family) {
  for (const auto &Info : kFamilies) {
    if (Info.Family == Family) return Info.DefaultIdentifier;
  }
  return 0;
}

// A size of 0 tells AddLanController that the family has no BAR to map. The other sizes have to
// cover the MAC registers above, such as 0x1E2140 within 0x400000.
uint64_t LanBarSize(LanFamily Family) {
  if (Family == LanFamily::PortRegisters) return 0x400000;
  if (Family == LanFamily::ReceiveAddress) return 0x20000;
  return 0;
}

// ---- one function -------------------------------------------------------------

uint8_t LanFunction::RegisterByte(uint16_t Offset) {
  if (!InVpdRegisters(Offset)) return Config[Offset];
  // The bytes at +2 and +3 form the address with the flag in bit 15; the data register follows at
  // +4, lowest byte first, so +6 gives bits 16 to 23.
  switch (Offset - VpdOffset) {
  case 2: return uint8_t(VpdAddress);
  case 3: return uint8_t(((VpdAddress >> 8) & 0x7F) | (VpdFlag ? 0x80 : 0));
  default: return uint8_t(VpdData >> (8 * (Offset - VpdOffset - 4)));
  }
}

uint64_t LanFunction::ConfigRead(uint16_t Offset, unsigned Size) {
  // Each read of the flag byte while a VPD read is under way is one poll; the
  // device completes the read on the poll after ReadyAfterPolls polls.
  unsigned FlagByte = VpdOffset + 3u;
  if (VpdOffset != 0 && VpdPending && Offset <= FlagByte && Offset + Size > FlagByte) {
    Polls++;
    if (!VpdNeverReady && VpdAddress < VpdStallFrom && Polls > VpdReadyAfter) {
      VpdData = 0;
      for (unsigned Index = 0; Index < 4; Index++) {
        size_t At = size_t{VpdAddress} + Index;
        VpdData |= uint32_t(At < VpdImage.size() ? VpdImage[At] : 0xFF) << (8 * Index);
      }
      VpdFlag = true;
      VpdPending = false;
    }
  }
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < Size && Offset + Index < Config.size(); Index++)
    Value |= uint64_t{RegisterByte(uint16_t(Offset + Index))} << (8 * Index);
  return Value;
}

void LanFunction::ConfigWrite(uint16_t Offset, unsigned Size, uint64_t Value) {
  bool FlagWritten = false, FlagSet = false;
  // Works byte by byte so that a driver may write address and flag together or in parts; a write
  // that misses the byte at +3 changes the address without starting anything.
  for (unsigned Index = 0; Index < Size && Offset + Index < Config.size(); Index++) {
    uint16_t At = uint16_t(Offset + Index);
    uint8_t Byte = uint8_t(Value >> (8 * Index));
    if (At < 4 || (At >= 0x10 && At < 0x18)) continue; // identifier and BAR 0 are fixed
    if (InVpdRegisters(At)) {
      if (At == VpdOffset + 2) VpdAddress = uint16_t((VpdAddress & 0x7F00) | Byte);
      if (At == VpdOffset + 3) {
        VpdAddress = uint16_t((VpdAddress & 0x00FF) | ((Byte & 0x7F) << 8));
        FlagWritten = true;
        FlagSet = (Byte & 0x80) != 0;
      }
      continue; // the data register takes no writes: the VPD is read-only
    }
    Config[At] = Byte;
  }
  if (FlagWritten) {
    // Flag clear starts a read; flag set asks for a write, which the
    // read-only VPD completes at once without storing anything.
    VpdFlag = false;
    VpdPending = !FlagSet;
    // A new request replaces one still pending and starts its poll count afresh.
    Polls = 0;
  }
}

uint64_t LanFunction::MmioRead(uint64_t Offset, unsigned Size) {
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < Size; Index++) {
    auto It = DeviceMemory.find(Offset + Index);
    Value |= uint64_t{It == DeviceMemory.end() ? uint8_t{0} : It->second} << (8 * Index);
  }
  return Value;
}

void LanFunction::MmioWrite(uint64_t Offset, unsigned Size, uint64_t Value) {
  for (unsigned Index = 0; Index < Size; Index++)
    DeviceMemory[Offset + Index] = uint8_t(Value >> (8 * Index));
}

void LanFunction::SetVpd(uint8_t Offset, std::vector<uint8_t> Image, unsigned ReadyAfterPolls, bool NeverReady) {
  VpdOffset = Offset;
  VpdImage = std::move(Image);
  VpdReadyAfter = ReadyAfterPolls;
  VpdNeverReady = NeverReady;
  SetBytes(Offset, 0x0003, 2); // VPD, last in the list
}

void LanFunction::SetDeviceBytes(uint64_t Offset, const uint8_t *Bytes, size_t Count) {
  for (size_t Index = 0; Index < Count; Index++)
    DeviceMemory[Offset + Index] = Bytes[Index];
}

// ---- VPD image ------------------------------------------------------------------

std::vector<uint8_t> BuildVpdImage(const MacAddress &Mac, unsigned Ports) {
  // The image is a chain of tagged blocks: name, keywords, end. AddLanController lets through at
  // most 4 ports, which keeps VA to one digit, the port keywords to V2 through V5 and the name's
  // length within one byte.
  std::vector<uint8_t> Image;
  const std::string Name = "Board LAN adapter, " + std::to_string(Ports) + " ports";
  Image.push_back(0x82); // identifier string
  Image.push_back(uint8_t(Name.size()));
  Image.push_back(0);
  AppendText(Image, Name);

  std::vector<uint8_t> Keywords;
  auto Keyword = [&](const char *Key, const std::string &Value) {
    Keywords.push_back(uint8_t(Key[0]));
    Keywords.push_back(uint8_t(Key[1]));
    Keywords.push_back(uint8_t(Value.size()));
    AppendText(Keywords, Value);
  };
  Keyword("PN", "LAN-" + std::to_string(Ports) + "P-0001");
  Keyword("SN", HexText(Mac));
  Keyword("VA", std::string(1, char('0' + Ports)));
  for (unsigned Port = 0; Port < Ports; Port++) {
    const char Key[2] = {'V', char('2' + Port)};
    Keyword(Key, HexText(Plus(Mac, Port)));
  }
  // The checksum makes the bytes from the start through itself sum to zero.
  size_t Length = Keywords.size() + 3 + 1;
  // Length counts the keywords plus the RV entry of three header bytes and one checksum byte. Two
  // ports give 14 + 15 + 4 + 15 + 15 = 63 bytes of keywords, so 67, stored low byte first as 0x43
  // 0x00.
  Image.push_back(0x90); // read-only keywords
  Image.push_back(uint8_t(Length));
  Image.push_back(uint8_t(Length >> 8));
  Image.insert(Image.end(), Keywords.begin(), Keywords.end());
  Image.push_back('R');
  Image.push_back('V');
  Image.push_back(1);
  uint8_t Sum = 0;
  for (uint8_t Byte : Image)
    Sum = uint8_t(Sum + Byte);
  Image.push_back(uint8_t(-Sum));
  Image.push_back(0x78); // end tag
  return Image;
}

// ---- building the board ------------------------------------------------------------

void AddPciBridge(PciConfigSpace &Pci, PciAddress At, uint8_t Secondary, uint8_t Subordinate, uint32_t Identifier) {
  if (Pci.Find(At) != nullptr) throw BoardError("PCI location " + PciAddressText(At) + " is already taken");
  auto Bridge = std::make_unique<PciFunction>();
  Bridge->SetBytes(0x00, Identifier, 4);
  Bridge->SetBytes(0x0A, 0x0604, 2); // PCI-to-PCI bridge
  Bridge->SetBytes(0x0E, 0x01, 1);   // type 1 header
  // The primary bus is the one the bridge sits on; Secondary to Subordinate is the range of buses
  // reached through it.
  Bridge->SetBytes(0x18, At.Bus, 1);
  Bridge->SetBytes(0x19, Secondary, 1);
  Bridge->SetBytes(0x1A, Subordinate, 1);
  Pci.Add(At, std::move(Bridge));
}

// The checks come before the first change, so a spec they reject leaves the PCI space and the MMIO
// map as they were.
void AddLanController(PciConfigSpace &Pci, Bus &Devices, const LanControllerSpec &Desc) {
  const std::string Where = "LAN controller at " + PciAddressText(Desc.At);
  const uint32_t Identifier = Desc.Identifier != 0 ? Desc.Identifier : DefaultLanIdentifier(Desc.Family);
  if (LanFamilyOf(Identifier) != Desc.Family)
    throw BoardError(Where + ": identifier " + Hex(Identifier) + " belongs to the " +
                     LanFamilyName(LanFamilyOf(Identifier)) + " family, not " + LanFamilyName(Desc.Family));
  if (Desc.At.Function != 0) throw BoardError(Where + ": a controller starts at function 0");
  if (Desc.Functions < 1 || Desc.Functions > 8) throw BoardError(Where + ": functions must be 1 to 8");
  for (uint8_t Function = 0; Function < Desc.Functions; Function++) {
    PciAddress At{Desc.At.Bus, Desc.At.Device, Function};
    if (Pci.Find(At) != nullptr) throw BoardError(Where + ": PCI location " + PciAddressText(At) + " is already taken");
  }

  const uint64_t BarSize = LanBarSize(Desc.Family);
  if (BarSize == 0 && (Desc.Bar != 0 || Desc.Bar64))
    throw BoardError(Where + ": a " + std::string(LanFamilyName(Desc.Family)) +
                     " controller keeps its MAC address in configuration space and has no BAR to set");
  if (BarSize != 0) {
    const uint64_t Span = BarSize * Desc.Functions;
    if (Desc.Bar == 0)
      throw BoardError(Where + ": a " + std::string(LanFamilyName(Desc.Family)) + " controller needs a BAR");
    if (Desc.Bar % BarSize != 0)
      throw BoardError(Where + ": BAR " + Hex(Desc.Bar) + " is not aligned to its size " + Hex(BarSize));
    // The comparison with 4 GiB comes first so that the subtraction cannot wrap. At 0xFFC00000 one
    // function of 0x400000 bytes just fits, two do not.
    if (!Desc.Bar64 && (Desc.Bar >= 0x100000000ull || Span > 0x100000000ull - Desc.Bar))
      throw BoardError(Where + ": BAR " + Hex(Desc.Bar) + " does not fit a 32-bit BAR; set bar64");
    if (auto Conflict = Devices.WindowConflict(Desc.Bar, Span))
      throw BoardError(Where + ": BAR " + Hex(Desc.Bar) + " " + *Conflict);
  }
  if (Desc.Family == LanFamily::Vpd) {
    // From 0x60 on, the eight-byte capability stays clear of the MSI entry at 0x50, and at 0xF8 it
    // ends at 0xFF, the last byte of conventional configuration space.
    if (Desc.Vpd.Offset < 0x60 || Desc.Vpd.Offset > 0xF8 || Desc.Vpd.Offset % 4 != 0)
      throw BoardError(Where + ": the VPD capability offset must be a multiple of 4 from 0x60 to 0xF8");
    if (Desc.Vpd.Ports > 4) throw BoardError(Where + ": a VPD card has at most 4 ports");
  }

  for (uint8_t Function = 0; Function < Desc.Functions; Function++) {
    PciAddress At{Desc.At.Bus, Desc.At.Device, Function};
    auto Owned = std::make_unique<LanFunction>();
    LanFunction &F = *Owned;
    F.SetBytes(0x00, Identifier, 4);
    F.SetBytes(0x06, 0x0010, 2); // status: capability list
    F.SetBytes(0x0A, 0x0200, 2); // Ethernet controller
    // Bit 7 marks a multi-function device, which tells software to look beyond function 0.
    F.SetBytes(0x0E, Desc.Functions > 1 ? 0x80 : 0x00, 1);
    F.SetBytes(0x34, 0x40, 1);
    F.SetBytes(0x40, 0x5001, 2); // power management, next 0x50
    F.SetBytes(0x50, 0x0005, 2); // MSI, last unless VPD follows

    // Functions of a BAR family get consecutive addresses; the others share Desc.Mac, and a VPD
    // card lists its ports in V2 onwards.
    const MacAddress Mac = Plus(Desc.Mac, BarSize != 0 ? Function : 0);
    switch (Desc.Family) {
    case LanFamily::Vpd:
      F.SetBytes(0x51, Desc.Vpd.Offset, 1);
      F.SetVpd(Desc.Vpd.Offset, BuildVpdImage(Desc.Mac, Desc.Vpd.Ports), Desc.Vpd.ReadyAfterPolls, Desc.Vpd.NeverReady);
      break;
    case LanFamily::SerialNumberA:
      // The serial number is the MAC address, lowest byte first, padded with zeros.
      for (unsigned Index = 0; Index < 6; Index++)
        F.SetBytes(uint16_t(kSerialNumber + 5 - Index), Mac[Index], 1);
      break;
    case LanFamily::SerialNumberB:
    case LanFamily::SerialNumberC: {
      // The serial number is the EUI-64 made from the MAC address (FF FE
      // inserted after the third byte), lowest byte first.
      const uint8_t Eui64[8] = {Mac[0], Mac[1], Mac[2], 0xFF, 0xFE, Mac[3], Mac[4], Mac[5]};
      // For 02:11:22:33:44:55 the bytes from 0x140 on are 55 44 33 FE FF 22 11 02.
      for (unsigned Index = 0; Index < 8; Index++)
        F.SetBytes(uint16_t(kSerialNumber + 7 - Index), Eui64[Index], 1);
      break;
    }
    case LanFamily::PortRegisters:
      F.SetDeviceBytes(kPortMacLow, Mac.data(), 4);
      F.SetDeviceBytes(kPortMacHigh, Mac.data() + 4, 2);
      break;
    case LanFamily::ReceiveAddress: F.SetDeviceBytes(kReceiveAddress, Mac.data(), 6); break;
    }
    if (Desc.Family == LanFamily::SerialNumberA || Desc.Family == LanFamily::SerialNumberB ||
        Desc.Family == LanFamily::SerialNumberC) {
      // Extended capabilities: one at 0x100, then the device serial number
      // capability whose eight serial bytes start at 0x140.
      F.SetBytes(0x100, 0x13C10001, 4);
      // The upper 12 bits of such a header hold the next offset: 0x13C in the one above, 0 here,
      // which ends the list.
      F.SetBytes(0x13C, 0x00010003, 4);
    }
    if (BarSize != 0) {
      const uint64_t Bar = Desc.Bar + Function * BarSize;
      F.SetBytes(0x10, Bar | (Desc.Bar64 ? 0x4 : 0x0), 4);
      if (Desc.Bar64) F.SetBytes(0x14, Bar >> 32, 4);
      Devices.MapMmio(Bar, BarSize, F, "BAR 0 of the LAN controller at " + PciAddressText(At));
    }
    // Moving the pointer does not move the object, so the reference given to MapMmio stays valid
    // as long as Pci keeps the function.
    Pci.Add(At, std::move(Owned));
  }
}
