// The capability walk through the legacy ports, the VPD read protocol, the
// keyword matching and the hexadecimal conversion.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LanBoard.h"

namespace {
using ::testing::ElementsAre;

constexpr UINT16 kCard = 0x0200; // 02:00.0
// One bridge at 00:1C.0 (the default board's LAN 1 location) with bus 2 below it.
const char kBridge[] = "pci: {bridges: [{at: '00:1c.0', secondary: 2, subordinate: 2}]}\n";

// A VPD card at 02:00.0 whose VPD image the test sets.
struct VpdCard : LanBoard {
  VpdCard() : LanBoard("lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-01}]\n") {}
  // An image of 0xFF bytes with the given text placed at each position.
  void SetImage(const std::vector<std::pair<size_t, std::string>> &Parts, unsigned ReadyAfterPolls = 0,
                bool NeverReady = false) {
    std::vector<uint8_t> Image(256, 0xFF);
    for (const auto &[At, Text] : Parts)
      std::copy(Text.begin(), Text.end(), Image.begin() + std::ptrdiff_t(At));
    Function({2, 0, 0}).SetVpd(0x60, Image, ReadyAfterPolls, NeverReady);
  }
  // The entry after ReadVpdMacAddress, starting from EE bytes ("unchanged" if untouched).
  std::string Read(UINT8 Port) {
    UINT8 Entry[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ReadVpdMacAddress(kCard, Port, Entry);
    std::string Text = Mac(Entry);
    return Text == "EE-EE-EE-EE-EE-EE" ? "unchanged" : Text;
  }
  size_t Count(size_t Mark, const std::string &Prefix) {
    size_t N = 0;
    for (const auto &Entry : Target.Log.Since(Mark))
      N += Entry.rfind(Prefix, 0) == 0;
    return N;
  }
};

const std::string kVa2 = std::string("VA\x01") + "2";
const std::string kV2 = std::string("V2\x0C") + "001122334455";
const std::string kV3 = std::string("V3\x0C") + "0011223344AB";

TEST(VpdKeywords, PortCountAndKeywordDecideWhatIsWritten) {
  const struct {
    const char *Name;
    std::vector<std::pair<size_t, std::string>> Image;
    UINT8 Port;
    const char *Expected;
  } kCases[] = {
      {"port 1 is V2", {{0, kVa2}, {10, kV2}, {30, kV3}}, 1, "00-11-22-33-44-55"},
      {"port 2 is V3", {{0, kVa2}, {10, kV2}, {30, kV3}}, 2, "00-11-22-33-44-AB"},
      {"port 3 beyond the count", {{0, kVa2}, {10, kV2}, {30, kV3}}, 3, "unchanged"},
      {"no VA: count 0", {{10, kV2}}, 1, "unchanged"},
      {"ports 0 and 5 do not exist", {{0, std::string("VA\x01") + "9"}, {10, kV2}}, 0, "unchanged"},
      {"port 5", {{0, std::string("VA\x01") + "9"}, {10, kV2}}, 5, "unchanged"},
      {"length byte must be 0x0C", {{0, kVa2}, {10, std::string("V2\x0B") + "001122334455"}}, 1, "unchanged"},
      {"VA length byte must be 1", {{0, std::string("VA\x02") + "22"}, {10, kV2}}, 1, "unchanged"},
      {"a later duplicate wins",
       {{0, kVa2}, {10, kV2}, {40, std::string("V2\x0C") + "AABBCCDDEEFF"}},
       1,
       "AA-BB-CC-DD-EE-FF"},
      {"a later VA wins", {{0, kVa2}, {5, std::string("VA\x01") + "0"}, {10, kV2}}, 1, "unchanged"},
      {"VA A counts 17 ports",
       {{0, std::string("VA\x01") + "A"}, {10, std::string("V5\x0C") + "0A0B0C0D0E0F"}},
       4,
       "0A-0B-0C-0D-0E-0F"},
      {"VA below 0 counts near 2^32",
       {{0, std::string("VA\x01") + "/"}, {10, std::string("V5\x0C") + "0A0B0C0D0E0F"}},
       4,
       "0A-0B-0C-0D-0E-0F"},
      {"keyword value ending at the last byte", {{0, kVa2}, {241, kV2}}, 1, "00-11-22-33-44-55"},
      {"keyword value crossing the end", {{0, kVa2}, {10, kV2}, {242, kV2.substr(0, 14)}}, 1, "00-11-22-33-44-55"},
      {"VA value at the last byte", {{10, kV2}, {252, kVa2}}, 1, "00-11-22-33-44-55"},
      {"VA value beyond the end", {{10, kV2}, {253, kVa2.substr(0, 3)}}, 1, "unchanged"},
      // Counted but absent: the port's keyword is missing, nothing is converted.
      {"port counted, keyword absent", {{0, kVa2}, {10, kV2}}, 2, "unchanged"},
      {"keywords inside other data count",
       {{0, "\x82\x20\x01xxVA\x01"
            "2V2\x0C"
            "001122334455"}},
       1,
       "00-11-22-33-44-55"},
  };
  for (const auto &Case : kCases) {
    VpdCard B;
    B.SetImage(Case.Image);
    EXPECT_EQ(B.Read(Case.Port), Case.Expected) << Case.Name;
  }
}

// The whole VPD image of function 0 from the board file, on both builds:
// the keyword edge cases as a LAN card would hold them. LAN 1 is port 1
// (V2) of the card at 02:00.0 on the default board's PCD entries.
TEST(VpdKeywords, EdgeCasesOfAWholeImageFromTheBoardFile) {
  const std::string Va2 = "{text: VA}, 1, {text: '2'}";
  const std::string V2 = "{text: V2}, 12, {text: '001122334455'}";
  const struct {
    const char *Name;
    std::string Function0; // per-function settings of function 0
    const char *List1;
  } kCases[] = {
      {"VA and V2", "vpd-image: [" + Va2 + ", " + V2 + "]", "1: 00-11-22-33-44-55"},
      {"V2 length byte 0x0B", "vpd-image: [" + Va2 + ", {text: V2}, 11, {text: '001122334455'}]",
       "1: 00-00-00-00-00-00"},
      {"a later duplicate wins", "vpd-image: [" + Va2 + ", " + V2 + ", {text: V2}, 12, {text: AABBCCDDEEFF}]",
       "1: AA-BB-CC-DD-EE-FF"},
      {"V2 ending at the last byte", "vpd-image: [" + Va2 + ", {byte: 0, count: 237}, " + V2 + "]",
       "1: 00-11-22-33-44-55"},
      {"V2 one byte past the end", "vpd-image: [" + Va2 + ", {byte: 0, count: 238}, " + V2 + "]",
       "1: 00-00-00-00-00-00"},
      {"lower-case hex", "vpd-image: [" + Va2 + ", {text: V2}, 12, {text: 'a00a11223344'}]", "1: 10-61-11-22-33-44"},
      {"VA 0 counts no port", "vpd-image: [{text: VA}, 1, {text: '0'}, " + V2 + "]", "1: 00-00-00-00-00-00"},
      {"VA below 0 counts near 2^32", "vpd-image: [{text: VA}, 1, {text: '/'}, " + V2 + "]", "1: 00-11-22-33-44-55"},
      {"no capability list on function 0", "vpd-image: [" + Va2 + ", " + V2 + "], config: {0x34: 0}",
       "1: 00-00-00-00-00-00"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    LanBoard::OnBothBuilds(std::string(kBridge) +
                               "lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-01, functions: 2, "
                               "per-function: {0: {" +
                               C.Function0 + "}, 1: {vpd-image: [" + Va2 +
                               ", {text: V2}, 12, {text: FFFFFFFFFFFF}]}}}]\n",
                           [&](LanBoard &B) { EXPECT_EQ(B.GetLanMacAddresses().List1, C.List1); });
  }
}

TEST(VpdRead, SixtyFourTransfersWithSixteenBitPollsAndThirtyTwoBitData) {
  VpdCard B;
  B.SetImage({{0, "ABCD"}, {252, "WXYZ"}}, 2);
  size_t Mark = B.Target.Log.Mark();
  B.Read(1);
  std::vector<std::string> All = B.Target.Log.Since(Mark);
  auto First = std::find(All.begin(), All.end(), "mmio.w16 0xE0200062 <- 0x0");
  ASSERT_NE(First, All.end());
  EXPECT_THAT(std::vector<std::string>(First, First + 5),
              ElementsAre("mmio.w16 0xE0200062 <- 0x0", "mmio.r16 0xE0200062 -> 0x0", "mmio.r16 0xE0200062 -> 0x0",
                          "mmio.r16 0xE0200062 -> 0x8000", "mmio.r32 0xE0200064 -> 0x44434241"));
  EXPECT_EQ(All.back(), "mmio.r32 0xE0200064 -> 0x5A595857");
  EXPECT_EQ(B.Count(Mark, "mmio.w16 0xE0200062"), 64u);
  EXPECT_EQ(B.Count(Mark, "mmio.r16 0xE0200062"), 64u * 3);
  EXPECT_EQ(B.Count(Mark, "mmio.r32 0xE0200064"), 64u);
}

TEST(VpdRead, ANeverReadyDeviceEndsAfterThePollLimitAndLeavesTheEntry) {
  {
    VpdCard B;
    B.SetImage({{0, kVa2}, {10, kV2}}, 0, true);
    size_t Mark = B.Target.Log.Mark();
    EXPECT_EQ(B.Read(1), "unchanged");
    EXPECT_EQ(B.Count(Mark, "mmio.w16"), 1u);
    EXPECT_EQ(B.Count(Mark, "mmio.r16"), size_t{VPD_READY_POLL_LIMIT});
    EXPECT_EQ(B.Count(Mark, "mmio.r32"), 0u);
  }

  // A slow device that answers within the limit is read in full.
  VpdCard Slow;
  Slow.Target.Log.Enabled = false;
  Slow.SetImage({{0, kVa2}, {10, kV2}}, VPD_READY_POLL_LIMIT - 1);
  EXPECT_EQ(Slow.Read(1), "00-11-22-33-44-55");
}

TEST(HexTextToMac, NonHexBytesEnterWithTheirOwnCode) {
  const struct {
    const char *Text;
    const char *Expected;
  } kCases[] = {
      {"0123456789AB", "01-23-45-67-89-AB"},
      {"CDEFCDEFCDEF", "CD-EF-CD-EF-CD-EF"},
      {"a00aFFffG0zz", "10-61-FF-66-70-FA"},
      {"  ::\x01\x02"
       "000000",
       "20-BA-12-00-00-00"},
  };
  for (const auto &Case : kCases) {
    UINT8 Image[16] = {};
    std::memcpy(Image + 2, Case.Text, 12);
    UINT8 Entry[6];
    HexTextToMac(Entry, Image, 2);
    EXPECT_EQ(LanBoard::Mac(Entry), Case.Expected) << Case.Text;
  }
}

TEST(FindVpdCapability, WalksThroughTheLegacyPortsWithUnroundedOffsets) {
  VpdCard B;
  size_t Mark = B.Target.Log.Mark();
  // The model's card: power management at 0x40, MSI at 0x50, VPD third at 0x60.
  EXPECT_EQ(FindVpdCapability(kCard), 0x60);
  EXPECT_THAT(B.Target.Log.Since(Mark),
              ElementsAre("io.w32 0xCF8 <- 0x80020034", "io.r32 0xCFC -> 0x40", "io.w32 0xCF8 <- 0x80020040",
                          "io.r32 0xCFC -> 0x5001", "io.w32 0xCF8 <- 0x80020050", "io.r32 0xCFC -> 0x6005",
                          "io.w32 0xCF8 <- 0x80020060", "io.r32 0xCFC -> 0x3"));

  // An unaligned pointer is used as it stands: the dword at byte 0x41.
  LanFunction &F = B.Function({2, 0, 0});
  F.SetBytes(0x34, 0x41, 1);
  F.SetBytes(0x41, 0x00C803, 3);
  Mark = B.Target.Log.Mark();
  EXPECT_EQ(FindVpdCapability(kCard), 0x41);
  EXPECT_THAT(B.Target.Log.Since(Mark), testing::Contains("io.w32 0xCF8 <- 0x80020041"));
}

TEST(FindVpdCapability, EndsOnAZeroPointerAnAbsentFunctionOrALoop) {
  const struct {
    const char *Name;
    std::vector<std::pair<uint16_t, uint32_t>> Bytes; // 16-bit writes: capability ID and next pointer
    size_t Reads;                                     // data-port reads including the one at 0x34
  } kCases[] = {
      {"no VPD in the list", {{0x50, 0x0005}}, 3},
      {"empty list", {{0x34, 0x0000}}, 1},
      {"a list that points back", {{0x50, 0x4005}}, 1 + PCI_CAPABILITY_MAX_ENTRIES},
      {"an entry that points at itself", {{0x40, 0x4001}}, 1 + PCI_CAPABILITY_MAX_ENTRIES},
  };
  for (const auto &Case : kCases) {
    VpdCard B;
    for (const auto &[Offset, Value] : Case.Bytes)
      B.Function({2, 0, 0}).SetBytes(Offset, Value, 2);
    size_t Mark = B.Target.Log.Mark();
    EXPECT_EQ(FindVpdCapability(kCard), 0) << Case.Name;
    EXPECT_EQ(B.Count(Mark, "io.r32 0xCFC"), Case.Reads) << Case.Name;
    EXPECT_EQ(B.Read(1), "unchanged") << Case.Name;
  }
  VpdCard B;
  size_t Mark = B.Target.Log.Mark();
  EXPECT_EQ(FindVpdCapability(0x0300), 0); // nothing at 03:00.0
  EXPECT_EQ(B.Count(Mark, "io.r32 0xCFC -> 0xFFFFFFFF"), 1u);
}
} // namespace
