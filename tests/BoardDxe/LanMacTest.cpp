// LAN MAC address collection: logical buses, the endpoint search, the
// controller families and the two lists a consumer receives. The scenarios
// that call GetLanMacAddresses through the hook protocol run on both builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LanBoard.h"

namespace {
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds the PCD part of a board description. Lan1 and Lan2 hold the logical location of the
// bridge above each controller, bus in bits 15:8, device in 7:3, function in 2:0; 0 leaves that
// LAN unconfigured. The numbers are written in decimal: 0xE0, which is 00:1C.0, appears as 224.
std::string Pcd(unsigned Lan1, unsigned Lan2, unsigned PortMode = 0, unsigned BoardConfig = 0) {
  return "dxe-pcd:\n"
         "  - {token: 1, width: 32, value: " +
         std::to_string(Lan1) +
         "}\n"
         "  - {token: 449, width: 32, value: " +
         std::to_string(Lan2) +
         "}\n"
         "  - {token: 3, width: 8, value: " +
         std::to_string(PortMode) +
         "}\n"
         "  - {token: 4, width: 8, value: " +
         std::to_string(BoardConfig) + "}\n";
}

// One bridge at 00:1C.0 (location 0xE0) with bus 2 below it, identity bus ranges.
const char kBridge[] = "pci: {bridges: [{at: '00:1c.0', secondary: 2, subordinate: 2}]}\n";

// Like Log.Since, but keeps only entries that start with Prefix. A prefix such as "mmio.r8" picks
// one access width, and "indirect." picks both reads and writes.
std::vector<std::string> Since(const Trace &Log, size_t Mark, const std::string &Prefix) {
  std::vector<std::string> Out;
  for (const auto &Entry : Log.Since(Mark))
    if (Entry.rfind(Prefix, 0) == 0) Out.push_back(Entry);
  return Out;
}

// Each expected list is written as its count, a colon and the addresses. The addresses ending in
// FF show how each family forms the second one: the VPD card's port 2 carries into the next byte
// (00-FF becomes 01-00), while serial number B wraps the last byte alone (44-FF becomes 44-00).
TEST(LanFamilies, EachIdentifierIsReadWhereItsFamilyKeepsTheAddress) {
  const struct {
    const char *Controller; // lan-controllers entry at 02:00.0, mac 02-00-00-00-00-FF unless given
    const char *List1, *List2;
  } kCases[] = {
      // VPD card: list 1 port 1 (V2); list 2 port 2 (V3) with port mode 0.
      {"{family: vpd, mac: 02-00-00-00-00-FF}", "1: 02-00-00-00-00-FF", "1: 02-00-00-00-01-00"},
      {"{family: vpd, id: 0xFFFF15B3, mac: 02-00-00-00-00-FF}", "1: 02-00-00-00-00-FF", "1: 02-00-00-00-01-00"},
      // Serial number A is tested before the vendor-wide family C.
      {"{family: serial-number-a, mac: 02-11-22-33-44-FF}", "1: 02-11-22-33-44-FF", "1: 02-11-22-33-44-FF"},
      // Serial number B: list 2 adds 1 to the last byte, without carry.
      {"{family: serial-number-b, mac: 02-11-22-33-44-FF}", "1: 02-11-22-33-44-FF", "1: 02-11-22-33-44-00"},
      {"{family: serial-number-c, mac: 02-11-22-33-44-FF}", "1: 02-11-22-33-44-FF", "1: 02-11-22-33-44-FF"},
      {"{family: serial-number-c, id: 0x16D914E4, mac: 02-11-22-33-44-55}", "1: 02-11-22-33-44-55",
       "1: 02-11-22-33-44-55"},
      {"{family: port-registers, id: 0x15728086, mac: 02-AA-BB-CC-DD-EE, bar: 0xC0000000}", "1: 02-AA-BB-CC-DD-EE",
       "1: 02-AA-BB-CC-DD-EE"},
      {"{family: port-registers, id: 0x104E8086, mac: 02-AA-BB-CC-DD-EE, bar: 0x4000000000, bar64: true}",
       "1: 02-AA-BB-CC-DD-EE", "1: 02-AA-BB-CC-DD-EE"},
      // An Intel device outside the port-register list, and another vendor.
      {"{family: receive-address, id: 0x15738086, mac: 02-01-02-03-04-05, bar: 0xC0000000}", "1: 02-01-02-03-04-05",
       "1: 02-01-02-03-04-05"},
      {"{family: receive-address, id: 0x816810EC, mac: 02-01-02-03-04-05, bar: 0xC0020000, bar64: true}",
       "1: 02-01-02-03-04-05", "1: 02-01-02-03-04-05"},
  };
  for (const auto &Case : kCases) {
    std::string Controller = std::string(Case.Controller);
    // Position 1 is just behind the opening brace, so the location becomes the first key of the
    // entry and the table need not repeat it.
    Controller.insert(1, "at: '02:00.0', ");
    // Both LANs name the same bridge, so the two lists are read from the one controller at 02:00.0
    // and differ only by the rule of its family.
    LanBoard::OnBothBuilds(Pcd(0xE0, 0xE0) + kBridge + "lan-controllers: [" + Controller + "]\n", [&](LanBoard &B) {
      LanBoard::Lists Got = B.GetLanMacAddresses();
      EXPECT_EQ(Got.Status, EFI_SUCCESS);
      EXPECT_EQ(Got.List1, Case.List1) << Case.Controller;
      EXPECT_EQ(Got.List2, Case.List2) << Case.Controller;
      // Memory space and bus master are switched on for every family.
      EXPECT_EQ(B.Target.Pci.Find({2, 0, 0})->Byte(0x04) & 0x06, 0x06) << Case.Controller;
    });
  }
}

// Configuration space of bus 2 starts at 0xE0200000, that is 0xE0000000 + (2 << 20). For the
// 64-bit BAR, 0x4 in the lower half holds only type bits and 0x40 is the upper half, which gives
// the base 0x4000000000. The port-register family reads the BAR again before its second group of
// bytes, so a change that keeps the base in a variable would fail here.
TEST(LanFamilies, AccessWidthsAndOrderPerFamily) {
  const struct {
    const char *Controller;
    std::vector<std::string> Accesses; // from the identifier read on, list 1 only
  } kCases[] = {
      {"{family: serial-number-a, at: '02:00.0', mac: 02-11-22-33-44-55}",
       {"mmio.r32 0xE0200000 -> 0x165F14E4", "mmio.r8 0xE0200004 -> 0x0", "mmio.w8 0xE0200004 <- 0x6",
        "mmio.r8 0xE0200145 -> 0x2", "mmio.r8 0xE0200144 -> 0x11", "mmio.r8 0xE0200143 -> 0x22",
        "mmio.r8 0xE0200142 -> 0x33", "mmio.r8 0xE0200141 -> 0x44", "mmio.r8 0xE0200140 -> 0x55"}},
      {"{family: serial-number-b, at: '02:00.0', mac: 02-11-22-33-44-55}",
       {"mmio.r32 0xE0200000 -> 0x16D814E4", "mmio.r8 0xE0200004 -> 0x0", "mmio.w8 0xE0200004 <- 0x6",
        "mmio.r8 0xE0200147 -> 0x2", "mmio.r8 0xE0200146 -> 0x11", "mmio.r8 0xE0200145 -> 0x22",
        "mmio.r8 0xE0200142 -> 0x33", "mmio.r8 0xE0200141 -> 0x44", "mmio.r8 0xE0200140 -> 0x55"}},
      {"{family: port-registers, at: '02:00.0', mac: 02-11-22-33-44-55, bar: 0x4000000000, bar64: true}",
       {"mmio.r32 0xE0200000 -> 0x15728086", "mmio.r8 0xE0200004 -> 0x0", "mmio.w8 0xE0200004 <- 0x6",
        "mmio.r32 0xE0200010 -> 0x4", "mmio.r32 0xE0200014 -> 0x40", "mmio.r8 0x40001E2120 -> 0x2",
        "mmio.r8 0x40001E2121 -> 0x11", "mmio.r8 0x40001E2122 -> 0x22", "mmio.r8 0x40001E2123 -> 0x33",
        "mmio.r32 0xE0200010 -> 0x4", "mmio.r32 0xE0200014 -> 0x40", "mmio.r8 0x40001E2140 -> 0x44",
        "mmio.r8 0x40001E2141 -> 0x55"}},
      // A 32-bit BAR: no read of the upper half.
      {"{family: receive-address, at: '02:00.0', mac: 02-11-22-33-44-55, bar: 0xC0000000}",
       {"mmio.r32 0xE0200000 -> 0x10D38086", "mmio.r8 0xE0200004 -> 0x0", "mmio.w8 0xE0200004 <- 0x6",
        "mmio.r32 0xE0200010 -> 0xC0000000", "mmio.r8 0xC0005400 -> 0x2", "mmio.r8 0xC0005401 -> 0x11",
        "mmio.r8 0xC0005402 -> 0x22", "mmio.r8 0xC0005403 -> 0x33", "mmio.r8 0xC0005404 -> 0x44",
        "mmio.r8 0xC0005405 -> 0x55"}},
  };
  for (const auto &Case : kCases) {
    // LAN 2 is 0, so no accesses for the second list mix with the expected ones.
    LanBoard::OnBothBuilds(Pcd(0xE0, 0) + kBridge + "lan-controllers: [" + Case.Controller + "]\n", [&](LanBoard &B) {
      size_t Mark = B.Target.Log.Mark();
      B.GetLanMacAddresses();
      std::vector<std::string> All = B.Target.Log.Since(Mark);
      // The slice starts at the 32-bit identifier read; the bridge and bus accesses before it are
      // left out.
      auto First = std::find(All.begin(), All.end(), Case.Accesses.front());
      ASSERT_NE(First, All.end()) << Case.Controller;
      std::vector<std::string> Slice(First, All.end());
      // Cuts the slice to the expected length. Taking the smaller size avoids padding a short
      // trace with empty strings, and the comparison then fails on the missing accesses.
      Slice.resize(std::min(Slice.size(), Case.Accesses.size()));
      EXPECT_THAT(Slice, ElementsAreArray(Case.Accesses)) << Case.Controller;
    });
  }
}

// The top two bits of the logical bus choose the register and the low six are added to the first
// bus in bits 23:16. For 0x4018 the bus is 0x40, so register 0x1C0A4 is read; first bus 0x80 plus
// 0 gives 0x80 and the result 0x8018. For 0x4512 with the range 0x40 to 0x43, 0x40 + 5 is 0x45,
// above the last bus in bits 31:24, and the bus becomes 0.
TEST(ResolveLogicalBdf, MapsTheBusThroughItsRangeRegister) {
  const struct {
    uint32_t Register, RangeValue, Value;
    uint16_t Expected;
  } kCases[] = {
      {0x1C0A4, 0x7F400000, 0x4512, 0x4512},     // first 0x40, last 0x7F: in range
      {0x1C0A4, 0x43400000, 0x4512, 0x0012},     // last 0x43 < 0x45: bus 0, device and function kept
      {0x1C0A4, 0xBF800000, 0x4018, 0x8018},     // a range that starts elsewhere
      {0x1C0A0, 0x3F000000, 0xFFFF0A3F, 0x0A3F}, // bits 31:16 ignored
      {0x1C0AC, 0xFFF00000, 0xFF07, 0x0007},     // 0xF0 + 0x3F exceeds 0xFF, compared without wrapping
      {0x1C0AC, 0xFFC00000, 0xFF07, 0xFF07},
      {0x1C0A8, 0x00FF0000, 0x8000, 0x0000}, // an empty range (first above last)
  };
  for (const auto &Case : kCases) {
    // The board description is rebuilt for each case, so a range value cannot leak into the next
    // one.
    LanBoard B("indirect-registers: {" + std::to_string(Case.Register) + ": " + std::to_string(Case.RangeValue) +
               "}\n");
    size_t Mark = B.Target.Log.Mark();
    EXPECT_EQ(ResolveLogicalBdf(Case.Value), Case.Expected) << std::hex << Case.Value;
    // One entry and no other: a single register is read, and none is written.
    EXPECT_THAT(Since(B.Target.Log, Mark, "indirect."),
                ElementsAre("indirect.r " + Hex(Case.Register) + " -> " + Hex(Case.RangeValue)));
  }
}

// The search starts at the subordinate bus and goes down while it is above the secondary one. With
// 3 and 5 and a device on bus 4 it tests 5, then 4, and stops after two reads. With nothing found
// it ends on the secondary bus without testing it. When the subordinate number is the lower one,
// as in 5 and 3, the loop does not start and 3 comes back.
TEST(FindEndpointBus, SearchesDownFromTheSubordinateBusAndNeverTestsTheSecondary) {
  const struct {
    uint8_t Secondary, Subordinate;
    std::vector<uint8_t> Populated;
    uint8_t Expected;
    unsigned VendorReads;
  } kCases[] = {
      {3, 5, {4}, 4, 2},    {3, 5, {5}, 5, 1}, {3, 5, {}, 3, 2},       {3, 5, {3}, 3, 2},
      {5, 3, {3, 4}, 3, 0}, {4, 4, {4}, 4, 0}, {0, 0xFF, {}, 0, 0xFF},
  };
  for (const auto &Case : kCases) {
    LanBoard B;
    // The bridge sits at 00:1C.0, the location 0xE0 passed below. Its configuration space is at
    // 0xE00E0000, with the secondary bus number at offset 0x19 and the subordinate one at 0x1A.
    AddPciBridge(B.Target.Pci, {0, 0x1C, 0}, Case.Secondary, Case.Subordinate, 0x14518086);
    // A populated bus gets a single function, device 0 function 0, with nothing but its identifier
    // set.
    for (uint8_t Bus : Case.Populated) {
      auto Device = std::make_unique<PciFunction>();
      Device->SetBytes(0, 0x10D38086, 4);
      B.Target.Pci.Add({Bus, 0, 0}, std::move(Device));
    }
    size_t Mark = B.Target.Log.Mark();
    EXPECT_EQ(FindEndpointBus(0xE0), Case.Expected);
    std::vector<std::string> Reads = Since(B.Target.Log, Mark, "mmio.r8");
    // The fixed indexes below need both bus number reads to be there.
    ASSERT_GE(Reads.size(), 2u);
    EXPECT_EQ(Reads[0], "mmio.r8 0xE00E0019 -> " + Hex(Case.Secondary));
    EXPECT_EQ(Reads[1], "mmio.r8 0xE00E001A -> " + Hex(Case.Subordinate));
    // The two bus number reads are taken off; what remains is one read for each bus tested. The
    // widest case, 0 to 0xFF, tests 255 buses.
    EXPECT_EQ(Reads.size() - 2, Case.VendorReads);
    // The address looked for is the start of the secondary bus's configuration space, 0xE0300000
    // for bus 3. The space behind it makes the whole number match, not just the beginning of a
    // longer one.
    for (size_t Index = 2; Index < Reads.size(); Index++)
      EXPECT_EQ(Reads[Index].find(Hex(0xE0000000u + (unsigned(Case.Secondary) << 20)) + " "), std::string::npos);
  }
}

// Three ways to have no controller: no location configured, a location where no bridge answers,
// and a bridge with an empty bus. In each the call still reports success and both counts are 0.
TEST(GetLanMacAddresses, UnconfiguredOrAbsentControllersLeaveEmptyListsAndStillWait) {
  const struct {
    std::string Board;
  } kCases[] = {
      {Pcd(0, 0)},
      // Both bridges resolve to 0x8888 (logical 0x88 is physical 0x88).
      {Pcd(0x8888, 0x8888) + "indirect-registers: {0x1C0A8: 0xBF800000}\n"},
      // A bridge whose bus holds no function.
      {Pcd(0xE0, 0xE0) + kBridge},
  };
  for (const auto &Case : kCases) {
    LanBoard::OnBothBuilds(Case.Board, [&](LanBoard &B) {
      size_t Mark = B.Target.Log.Mark();
      uint64_t Clock = B.Target.Dxe().Clock();
      LanBoard::Lists Got = B.GetLanMacAddresses();
      EXPECT_EQ(Got.Status, EFI_SUCCESS);
      EXPECT_EQ(Got.List1, "0");
      EXPECT_EQ(Got.List2, "0");
      EXPECT_THAT(Got.Head, ElementsAre(0xA5, 0xA5, 0xA5));
      // The wait is part of the result even with nothing found: the clock moves by 1000 and the
      // stall is the last thing logged.
      EXPECT_EQ(B.Target.Dxe().Clock() - Clock, 1000u);
      EXPECT_EQ(B.Target.Log.Since(Mark).back(), "bs.Stall 1000");
      // The command register is set by an 8-bit write, so no such write means that no absent
      // device was switched on.
      EXPECT_TRUE(Since(B.Target.Log, Mark, "mmio.w8").empty()) << Case.Board;
    });
  }
}

// Port mode matters for list 2 only. Modes 0 and 1 stay on function 0 and differ in the VPD port;
// 2 and 255 go to function 1, whose configuration space lies 0x1000 higher, and use port 2. With
// the card's base address ending in 20, port 1 gives 20 and port 2 gives 21.
TEST(GetLanMacAddresses, PortModePicksFunctionOneForListTwoAndTheVpdPort) {
  const struct {
    unsigned PortMode;
    const char *Identifier; // the read of list 2's identifier
    const char *List2;
  } kCases[] = {
      {0, "mmio.r32 0xE0200000 -> 0x101315B3", "1: 02-00-00-00-00-21"},   // function 0, port 2 (V3)
      {1, "mmio.r32 0xE0200000 -> 0x101315B3", "1: 02-00-00-00-00-20"},   // function 0, port 1 (V2)
      {2, "mmio.r32 0xE0201000 -> 0x101315B3", "1: 02-00-00-00-00-21"},   // function 1, port 2
      {255, "mmio.r32 0xE0201000 -> 0x101315B3", "1: 02-00-00-00-00-21"}, // 255 + 1 matches no list
  };
  for (const auto &Case : kCases) {
    LanBoard::OnBothBuilds(
        Pcd(0, 0xE0, Case.PortMode) + kBridge +
            "lan-controllers: [{family: vpd, at: '02:00.0', functions: 2, mac: 02-00-00-00-00-20}]\n",
        [&](LanBoard &B) {
          size_t Mark = B.Target.Log.Mark();
          LanBoard::Lists Got = B.GetLanMacAddresses();
          EXPECT_EQ(Got.List1, "0");
          EXPECT_EQ(Got.List2, Case.List2) << Case.PortMode;
          // The prefix limits the reads to the card's own configuration space, so a failure prints
          // only the accesses that matter.
          EXPECT_THAT(Since(B.Target.Log, Mark, "mmio.r32 0xE020"), testing::Contains(Case.Identifier))
              << Case.PortMode;
        });
  }
}

// Port mode 0 reads function 0 and adds nothing to FF. Port mode 2 reads function 1, and FF + 1
// becomes 00 with the 44 before it unchanged.
TEST(GetLanMacAddresses, SerialNumberCAddsTheFunctionNumberWithWrapAround) {
  for (auto [PortMode, List2] : {std::pair{0u, "1: 02-11-22-33-44-FF"}, std::pair{2u, "1: 02-11-22-33-44-00"}}) {
    LanBoard::OnBothBuilds(
        Pcd(0, 0xE0, PortMode) + kBridge +
            "lan-controllers: [{family: serial-number-c, at: '02:00.0', functions: 2, mac: 02-11-22-33-44-FF}]\n",
        [&](LanBoard &B) { EXPECT_EQ(B.GetLanMacAddresses().List2, List2) << PortMode; });
  }
}

// The two cards have clearly different addresses, so the result shows which card was read. LAN 2's
// location is 0xE8, device 0x1D shifted left by 3.
TEST(GetLanMacAddresses, BoardConfigSevenTakesTheAddressFromTheFirstCard) {
  // LAN 1 below 00:1C.0 on bus 2; LAN 2 below 00:1D.0 on bus 3.
  const std::string Board = std::string("pci: {bridges: [{at: '00:1c.0', secondary: 2, subordinate: 2},"
                                        " {at: '00:1d.0', secondary: 3, subordinate: 3}]}\n") +
                            "lan-controllers:\n"
                            "  - {family: vpd, at: '02:00.0', mac: 02-00-00-00-01-10}\n"
                            "  - {family: vpd, at: '03:00.0', mac: 02-00-00-00-02-20}\n";
  // With board config 0, LAN 2 uses its own card: 02-20 plus 1 for port 2.
  LanBoard::OnBothBuilds(Pcd(0xE0, 0xE8) + Board,
                         [](LanBoard &B) { EXPECT_EQ(B.GetLanMacAddresses().List2, "1: 02-00-00-00-02-21"); });
  // The same board and locations with board config 7. Only that value differs, so the change of
  // card comes from it alone.
  LanBoard::OnBothBuilds(Pcd(0xE0, 0xE8, 0, 7) + Board, [](LanBoard &Shared) {
    LanBoard::Lists Got = Shared.GetLanMacAddresses();
    EXPECT_EQ(Got.List1, "1: 02-00-00-00-01-10");
    EXPECT_EQ(Got.List2, "1: 02-00-00-00-01-11"); // port 2 of the first card
  });
}

// An identified card counts even when its address cannot be read. A consumer therefore has to
// expect an all-zero address in a list whose count is 1, unlike the absent controllers above,
// which give a count of 0.
TEST(GetLanMacAddresses, ACardWithoutUsableVpdLeavesACountedZeroEntry) {
  LanBoard::OnBothBuilds(
      Pcd(0xE0, 0) + kBridge +
          "lan-controllers: [{family: vpd, at: '02:00.0', mac: 02-00-00-00-00-20, vpd: {never-ready: true}}]\n",
      [](LanBoard &B) { EXPECT_EQ(B.GetLanMacAddresses().List1, "1: 00-00-00-00-00-00"); });
}
} // namespace
