// Boards that make the firmware fault or wait forever end the run as a
// firmware fault on both builds, with the same trace up to the fault: the
// host build runs module code natively, so without care a bad pointer would
// bring the whole tool down there, and a counter that never reaches a
// deadline would hang it. Both builds give the fault the same kind, for
// those who sort outcomes by it.
#include <gtest/gtest.h>

#include "BarOfZeroBoard.h"
#include "Devices/PostCodePorts.h"
#include "ModuleBoard.h"
#include "Platforms/EmulatedPlatform.h"

namespace {
constexpr char kLanPcds[] = "dxe-pcd:\n"
                            "  - {token: 1, width: 32, value: 0x00E0}\n"
                            "  - {token: 449, width: 32, value: 0x4018}\n"
                            "  - {token: 3, width: 8, value: 2}\n"
                            "  - {token: 4, width: 8, value: 0}\n";

struct HostileCase {
  const char *Name;
  std::string Yaml;
  bool Faults; // false: the boot completes
  std::string Message;
  // The kind of firmware fault, or "board" for an error of the board itself;
  // empty where the builds tell it apart differently (a BAR of 0: the images
  // meet the pool checker, the host build the board's unreachable read).
  const char *Kind = "";
  uint64_t Address = 0; // the address an emulated fault must name, when not 0
};

class HostileBoard : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileBoard, EndsTheSameWayOnBothBuilds) {
  const HostileCase &C = GetParam();
  ExpectSameTraceOnBothBuilds([&](Build Which) {
    ModuleBoard B(Which, DefaultBoardWith(C.Yaml));
    if (!C.Faults) {
      EXPECT_NO_THROW(B.BootAll());
      return B.TraceEntries();
    }
    try {
      B.BootAll();
      ADD_FAILURE() << "the boot completed";
    } catch (const FirmwareTrap &Trap) {
      ADD_FAILURE() << "a trap, not a fault: " << Trap.what();
    } catch (const FirmwareFault &Fault) {
      EXPECT_NE(std::string(Fault.what()).find(C.Message), std::string::npos) << Fault.what();
      if (*C.Kind != 0) {
        EXPECT_STREQ(Fault.Kind == FirmwareFaultKind::Hang ? "hang" : "memory", C.Kind) << Fault.what();
      }
      if (const auto *Emulated = dynamic_cast<const EmulationFault *>(&Fault); Emulated != nullptr && C.Address != 0) {
        EXPECT_EQ(Emulated->Address, C.Address) << Fault.what();
      }
    } catch (const BoardError &Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Message), std::string::npos) << Error.what();
      if (*C.Kind != 0) {
        EXPECT_STREQ("board", C.Kind) << Error.what();
      }
    }
    return B.TraceEntries();
  });
}

// PcdS3LibPrivateDataPtr, read by the table's creator and adopted by the
// driver.
std::string PrivateDataPointer(const char *Value) {
  return std::string(kLanPcds) + "  - {token: 584, width: 64, value: " + Value +
         "}\n  - {token: 585, width: 64, value: 0}\n";
}
// PcdS3CommBufferPtr, where the driver builds its close-table message.
std::string CommBufferPointer(const char *Value) {
  return std::string(kLanPcds) + "  - {token: 584, width: 64, value: 0}\n  - {token: 585, width: 64, value: " + Value +
         "}\ns3-save: {comm-buffer: false}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, HostileBoard,
    testing::Values(
        // The table's creator writes through the record pointer.
        HostileCase{"RecordPointerDeadbeef", PrivateDataPointer("0xDEADBEEF"), true, "0xDEADBEF7", "board"},
        HostileCase{"RecordPointerLow", PrivateDataPointer("0x10"), true, "0x18", "board"},
        // The driver's close-table notification writes its message there.
        // (Under the address sanitizer the host build faults on the shadow
        // of the address, so only the kind of fault is checked.)
        HostileCase{"CommBufferDeadbeef", CommBufferPointer("0xDEADBEEF"), true, "firmware fault", "memory"},
        HostileCase{"CommBufferLow", CommBufferPointer("0x10"), true, "firmware fault", "memory"},
        // A BAR of 0: the driver reads its MAC address registers at 0, and
        // faults reading the first of them on both builds (the host build
        // finds it as the board model reads for the hardware facade).
        HostileCase{"BarOfZero", kBarOfZeroBoard, true, " at " + Hex(kBarOfZeroFaultAddress), "",
                    kBarOfZeroFaultAddress},
        // A bridge whose secondary bus lies above its subordinate bus: the
        // endpoint search falls back to the secondary bus.
        HostileCase{"BridgeSecondaryAboveSubordinate",
                    "pci:\n  bridges:\n"
                    "    - {at: \"00:1c.0\", secondary: 0x05, subordinate: 0x02}\n"
                    "    - {at: \"80:03.0\", secondary: 0x83, subordinate: 0x81}\n",
                    false, ""},
        // A trap on hardware waits on the time-stamp counter between display
        // steps: a counter that wraps below the deadline, or one that crawls,
        // would keep it waiting for ever.
        // P-state 0 at 200 MHz: a display step is 0x1DCD6500 ticks, and its
        // deadline lies 0x10 below the counter's wrap.
        HostileCase{"TrapWithAWrappingCounter",
                    "processor: {cpuid: hardware, tsc-start: 0xFFFFFFFFE2328AF0, tsc-step: 0x1000,\n"
                    "            msr: {0xC0010058: 0, 0xC0010064: 0x01}}\n",
                    true, "time-stamp counter", "hang"},
        HostileCase{"TrapWithASlowCounter",
                    "processor: {cpuid: hardware, tsc-step: 1, msr: {0xC0010058: 0, 0xC0010064: 0x10}}\n", true,
                    "time-stamp counter", "hang"}),
    [](const testing::TestParamInfo<HostileCase> &Info) { return std::string(Info.param.Name); });
} // namespace
