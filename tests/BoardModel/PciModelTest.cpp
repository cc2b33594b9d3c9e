// The PCI slice of the board model: board-file entries, the legacy ports,
// the VPD register protocol and the VPD image of a card.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "ErrorOf.h"
#include "Pci/LanController.h"

namespace {
TEST(PciBoardFile, BadEntriesArePositionedAndNamed) {
  // Errors in one value point at that value ("fast" at column 28), while those that concern the
  // controller as a whole point at its opening brace, column 19. The BAR cases turn on the size
  // 0x20000: 0xC0001000 leaves a remainder of 0x1000, 0xC0000000 reaches 0xC001FFFF and so covers
  // the UART at 0xC0010000, and 0xFFFFFFFFFFFE0000 plus the size is exactly 2^64. That last
  // address is tried with and without bar64, because the 32-bit limit gives a different error.
  const struct {
    const char *Yaml;
    const char *Error;
  } kCases[] = {
      {"lan-controllers: [{family: fast, at: '02:00.0', mac: 02-00-00-00-00-01}]\n",
       "b.yaml:1:28: unknown LAN family 'fast'"},
      {"lan-controllers: [{family: vpd, at: '2.0', mac: 02-00-00-00-00-01}]\n",
       "b.yaml:1:37: expected bus:device.function"},
      {"lan-controllers: [{family: vpd, at: '02:20.0', mac: 02-00-00-00-00-01}]\n",
       "b.yaml:1:37: PCI device number must be at most 0x1F"},
      {"lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-01}]\n", "b.yaml:1:53: expected a MAC address"},
      {"lan-controllers: [{family: vpd, at: '02:00.0'}]\n", "b.yaml:1:19: a LAN controller needs mac"},
      {"lan-controllers: [{family: serial-number-a, id: 0x16D814E4, at: '02:00.0', mac: 02-00-00-00-00-01}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: identifier 0x16D814E4 belongs to the serial-number-b family"},
      {"lan-controllers: [{family: vpd, at: '02:00.1', mac: 02-00-00-00-00-01}]\n",
       "b.yaml:1:19: LAN controller at 02:00.1: a controller starts at function 0"},
      {"lan-controllers: [{family: vpd, at: '00:00.0', mac: 02-00-00-00-00-01}]\n",
       "b.yaml:1:19: LAN controller at 00:00.0: PCI location 00:00.0 is already taken"},
      {"lan-controllers: [{family: receive-address, at: '02:00.0', mac: 02-00-00-00-00-01}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: a receive-address controller needs a BAR"},
      {"lan-controllers: [{family: receive-address, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0xC0001000}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: BAR 0xC0001000 is not aligned to its size 0x20000"},
      {"lan-controllers: [{family: port-registers, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0x100000000}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: BAR 0x100000000 does not fit a 32-bit BAR"},
      {"lan-controllers: [{family: port-registers, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0xE0000000}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: BAR 0xE0000000 overlaps the PCI configuration window"},
      {"lan-controllers: [{family: receive-address, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0x1000000}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: BAR 0x1000000 overlaps the emulator's low memory"},
      {"uart: {mmio-base: 0xC0010000}\n"
       "lan-controllers: [{family: receive-address, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0xC0000000}]\n",
       "b.yaml:2:19: LAN controller at 02:00.0: BAR 0xC0000000 overlaps the memory-mapped UART at 0xC0010000-"},
      {"lan-controllers: [{family: receive-address, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0xFFFFFFFFFFFE0000, "
       "bar64: true}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: BAR 0xFFFFFFFFFFFE0000 runs past the end of the 64-bit address space"},
      {"lan-controllers: [{family: receive-address, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0xFFFFFFFFFFFE0000}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: BAR 0xFFFFFFFFFFFE0000 does not fit a 32-bit BAR"},
      {"lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-01, bar: 0xC0000000}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: a vpd controller keeps its MAC address in configuration space"},
      {"lan-controllers: [{family: serial-number-b, at: '02:00.0', mac: 02-00-00-00-00-01, vpd: {ports: 2}}]\n",
       "b.yaml:1:89: only a vpd controller has VPD settings"},
      {"lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-01, vpd: {offset: 0x62}}]\n",
       "b.yaml:1:19: LAN controller at 02:00.0: the VPD capability offset must be a multiple of 4"},
      {"lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-01, vpd: {ports: 5}}]\n",
       "b.yaml:1:85: VPD port count must be at most 0x4"},
      {"pci: {bridges: [{at: '00:1c.0', secondary: 2}]}\n", "b.yaml:1:17: a bridge needs subordinate"},
      {"pci: {bridges: [{at: '00:1c.0', secondary: 2, subordinate: 2}, {at: '00:1c.0', secondary: 3, "
       "subordinate: 3}]}\n",
       "b.yaml:1:64: PCI location 00:1C.0 is already taken"},
  };
  for (const auto &Case : kCases) {
    std::string Error = BoardFileErrorOf(Case.Yaml);
    // rfind with position 0 can match only at the start, so this is a prefix test. A file that is
    // accepted gives an empty error and fails it.
    EXPECT_EQ(Error.rfind(Case.Error, 0), 0u) << Case.Yaml << " gave: " << Error;
  }
}

// Fills a function so that each byte of its configuration space holds its own offset; a value read
// through the ports then tells which bytes it came from.
TEST(PciLegacyPorts, UseTheByteOffsetAsItStands) {
  Board B;
  auto Function = std::make_unique<PciFunction>();
  // The counter is 16 bits wide because it must reach 0x100 to end the loop; an 8-bit one would
  // wrap from 0xFF to 0.
  for (uint16_t Offset = 0; Offset < 0x100; Offset++)
    Function->SetBytes(Offset, Offset, 1);
  // The board takes ownership here, so the function must be filled before this line.
  B.Pci.Add({3, 4, 5}, std::move(Function));
  // Bit 31 enables the access, followed by bus, device and function: 0x80000000 + 0x30000 + 0x2000
  // + 0x500 = 0x80032500.
  const uint32_t Address = 0x80000000 | (3 << 16) | (4 << 11) | (5 << 8);
  // Offset 0x41 is deliberately not a multiple of 4. Its low two bits are kept, so the four bytes
  // read next are 0x41 to 0x44, lowest first, giving 0x44434241. A model that rounded down would
  // give 0x43424140.
  B.PortWrite(0xCF8, 4, Address | 0x41);
  EXPECT_EQ(B.PortRead(0xCFC, 4), 0x44434241u);
  // The distance from 0xCFC is added to the offset: 0x41 + 2 = 0x43.
  EXPECT_EQ(B.PortRead(0xCFE, 1), 0x43u);
  EXPECT_EQ(B.PortRead(0xCF8, 4), Address | 0x41);
  B.PortWrite(0xCF8, 4, (Address | 0x41) & ~0x80000000u); // enable bit clear
  // With the enable bit clear no function answers, and the read gives all ones.
  EXPECT_EQ(B.PortRead(0xCFC, 4), 0xFFFFFFFFu);
}

TEST(VpdCapability, FlagSetAfterTheConfiguredPollsAndDataFollowsTheAddress) {
  for (unsigned ReadyAfter : {0u, 1u, 5u}) {
    LanFunction F;
    std::vector<uint8_t> Image(256);
    for (size_t Index = 0; Index < Image.size(); Index++)
      Image[Index] = uint8_t(Index);
    F.SetVpd(0x60, Image, ReadyAfter, false);
    F.ConfigWrite(0x62, 2, 0x0010);
    for (unsigned Poll = 0; Poll < ReadyAfter; Poll++)
      EXPECT_EQ(F.ConfigRead(0x62, 2), 0x0010u);
    EXPECT_EQ(F.ConfigRead(0x62, 2), 0x8010u);
    EXPECT_EQ(F.ConfigRead(0x64, 4), 0x13121110u);
    EXPECT_EQ(F.ConfigRead(0x60, 1), 0x03u);
  }
  LanFunction Never;
  Never.SetVpd(0x60, std::vector<uint8_t>(256), 0, true);
  Never.ConfigWrite(0x62, 2, 0);
  for (unsigned Poll = 0; Poll < 1000; Poll++)
    ASSERT_EQ(Never.ConfigRead(0x62, 2) & 0x8000, 0u);

  // VPD storage that ends at 0x40: reads below complete, reads from there on never do.
  LanFunction Short;
  Short.SetVpd(0x60, std::vector<uint8_t>(256), 0, false);
  Short.StallVpdReadsFrom(0x40);
  Short.ConfigWrite(0x62, 2, 0x003C);
  EXPECT_EQ(Short.ConfigRead(0x62, 2), 0x803Cu);
  Short.ConfigWrite(0x62, 2, 0x0040);
  for (unsigned Poll = 0; Poll < 1000; Poll++)
    ASSERT_EQ(Short.ConfigRead(0x62, 2), 0x0040u);
}

TEST(VpdImage, HoldsThePortKeywordsAndAValidChecksum) {
  // The address ends in 0xFF so that the second port's address has to carry: 02-00-00-00-00-FF is
  // followed by 02-00-00-00-01-00, not by a last byte that wraps alone.
  std::vector<uint8_t> Image = BuildVpdImage({0x02, 0, 0, 0, 0, 0xFF}, 2);
  std::string Text(Image.begin(), Image.end());
  // Each keyword is two letters, a length byte and the data; 0x0C is 12, the hexadecimal digits of
  // a MAC address. The strings are joined at run time because a digit right after "\x01" would be
  // read as part of the escape.
  EXPECT_NE(Text.find(std::string("VA\x01") + "2"), std::string::npos);
  EXPECT_NE(Text.find(std::string("V2\x0C") + "0200000000FF"), std::string::npos);
  EXPECT_NE(Text.find(std::string("V3\x0C") + "020000000100"), std::string::npos);
  // Two ports use V2 and V3, so a V4 would mean a port too many.
  EXPECT_EQ(Text.find("V4"), std::string::npos);
  // Skips the two letters and the length byte to land on the checksum byte itself.
  size_t Checksum = Text.find("RV\x01") + 3;
  uint8_t Sum = 0;
  // The sum runs from the first byte of the image up to and including the checksum, modulo 256,
  // and must come to 0. Bytes after the checksum are not part of it.
  for (size_t Index = 0; Index <= Checksum; Index++)
    Sum = uint8_t(Sum + Image[Index]);
  EXPECT_EQ(Sum, 0);
  // The image closes with the end tag.
  EXPECT_EQ(Image.back(), 0x78);
  EXPECT_LE(Image.size(), 256u);
}
} // namespace
