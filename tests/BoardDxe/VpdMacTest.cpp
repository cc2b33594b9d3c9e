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
  explicit VpdCard(
      const std::string &Board = "lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-01}]\n")
      : LanBoard(Board) {}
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

// A two-function VPD card at 02:00.0 below the default board's LAN 1 bridge:
// function 0 holds Parts on a 256-byte image of 0xFF bytes, with Settings
// added to its per-function settings; function 1's V2 is all F.
std::string VpdCardBoard(const std::vector<std::pair<size_t, std::string>> &Parts, const std::string &Settings) {
  std::vector<uint8_t> Image(256, 0xFF);
  for (const auto &[At, Text] : Parts)
    std::copy(Text.begin(), Text.end(), Image.begin() + std::ptrdiff_t(At));
  std::string Bytes;
  for (uint8_t Byte : Image)
    Bytes += (Bytes.empty() ? "" : ", ") + std::to_string(Byte);
  return std::string(kBridge) +
         "lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-01, functions: 2, per-function: "
         "{0: {vpd-image: [" +
         Bytes + "]" + Settings +
         "}, 1: {vpd-image: [{text: VA}, 1, {text: '2'}, {text: V2}, 12, {text: FFFFFFFFFFFF}]}}}]\n";
}

// Port 1 is what LAN 1's list asks of function 0, so those cases run through
// GetLanMacAddresses on both builds (an untouched entry reads as zeros); a
// caller never asks for the other ports, which run through ReadVpdMacAddress
// on the host build (an untouched entry keeps its bytes).
TEST(VpdKeywords, PortCountAndKeywordDecideWhatIsWritten) {
  const struct {
    const char *Name;
    std::vector<std::pair<size_t, std::string>> Image;
    UINT8 Port;
    const char *Expected; // "unchanged": nothing written
    std::string Settings = "";
  } kCases[] = {
      {"port 1 is V2", {{0, kVa2}, {10, kV2}, {30, kV3}}, 1, "00-11-22-33-44-55"},
      {"port 2 is V3", {{0, kVa2}, {10, kV2}, {30, kV3}}, 2, "00-11-22-33-44-AB"},
      {"port 3 beyond the count", {{0, kVa2}, {10, kV2}, {30, kV3}}, 3, "unchanged"},
      {"no VA: count 0", {{10, kV2}}, 1, "unchanged"},
      {"VA 0 counts no port", {{0, std::string("VA\x01") + "0"}, {4, kV2}}, 1, "unchanged"},
      // Keywords V1 and V6 would be those of ports 0 and 5 if they existed.
      {"port 0 does not exist",
       {{0, std::string("VA\x01") + "9"}, {10, kV2}, {30, std::string("V1\x0C") + "0A0B0C0D0E0F"}},
       0,
       "unchanged"},
      {"port 5 does not exist",
       {{0, std::string("VA\x01") + "9"}, {10, kV2}, {30, std::string("V6\x0C") + "0A0B0C0D0E0F"}},
       5,
       "unchanged"},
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
      {"lower-case hex", {{0, kVa2}, {4, std::string("V2\x0C") + "a00a11223344"}}, 1, "10-61-11-22-33-44"},
      {"keyword value ending at the last byte", {{0, kVa2}, {241, kV2}}, 1, "00-11-22-33-44-55"},
      {"keyword value one byte past the end", {{0, kVa2}, {242, kV2.substr(0, 14)}}, 1, "unchanged"},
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
      {"no capability list on function 0", {{0, kVa2}, {4, kV2}}, 1, "unchanged", ", config: {0x34: 0}"},
      // The capability after power management reads as all ones: the walk ends there.
      {"a capability that reads all ones",
       {{0, kVa2}, {4, kV2}},
       1,
       "unchanged",
       ", config: {0x50: 0xFF, 0x51: 0xFF, 0x52: 0xFF, 0x53: 0xFF}"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    const std::string Board = VpdCardBoard(Case.Image, Case.Settings);
    if (Case.Port == 1) {
      const std::string Expected =
          std::string("1: ") + (std::string(Case.Expected) == "unchanged" ? "00-00-00-00-00-00" : Case.Expected);
      LanBoard::OnBothBuilds(Board, [&](LanBoard &B) { EXPECT_EQ(B.GetLanMacAddresses().List1, Expected); });
      continue;
    }
    VpdCard B(Board);
    EXPECT_EQ(B.Read(Case.Port), Case.Expected);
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

  // A device whose VPD storage ends early stops answering partway: the
  // keywords already read are not used.
  for (uint16_t StallFrom : {uint16_t(0x40), uint16_t(0xFC)}) {
    VpdCard B;
    B.Target.Log.Enabled = false;
    B.SetImage({{0, kVa2}, {10, kV2}, {30, kV3}});
    B.Function({2, 0, 0}).StallVpdReadsFrom(StallFrom);
    EXPECT_EQ(B.Read(2), "unchanged") << StallFrom;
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
      // The bytes just below "0" and "A".
      {"0/0@@0/00000", "2F-40-00-F0-00-00"},
  };
  for (const auto &Case : kCases) {
    UINT8 Image[16] = {};
    std::memcpy(Image + 2, Case.Text, 12);
    UINT8 Entry[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    HexTextToMac(Entry, Image, 2);
    EXPECT_EQ(LanBoard::Mac(Entry), Case.Expected) << Case.Text;
    EXPECT_EQ(Entry[6], 0xEE) << "a seventh byte written: " << Case.Text;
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
      // The function is gone when its second capability reads as all ones.
      {"a capability that reads all ones", {{0x50, 0xFFFF}, {0x52, 0xFFFF}}, 3},
  };
  for (const auto &Case : kCases) {
    VpdCard B;
    for (const auto &[Offset, Value] : Case.Bytes)
      B.Function({2, 0, 0}).SetBytes(Offset, Value, 2);
    size_t Mark = B.Target.Log.Mark();
    EXPECT_EQ(FindVpdCapability(kCard), 0) << Case.Name;
    EXPECT_EQ(B.Count(Mark, "io.r32 0xCFC"), Case.Reads) << Case.Name;
    // Without a VPD capability no VPD register is touched.
    Mark = B.Target.Log.Mark();
    EXPECT_EQ(B.Read(1), "unchanged") << Case.Name;
    EXPECT_EQ(B.Count(Mark, "mmio."), 0u) << Case.Name;
  }
  // An absent function: the pointer read at 0x34 alone.
  VpdCard B;
  size_t Mark = B.Target.Log.Mark();
  EXPECT_EQ(FindVpdCapability(0x0300), 0); // nothing at 03:00.0
  EXPECT_THAT(B.Target.Log.Since(Mark), ElementsAre("io.w32 0xCF8 <- 0x80030034", "io.r32 0xCFC -> 0xFFFFFFFF"));
}
} // namespace
