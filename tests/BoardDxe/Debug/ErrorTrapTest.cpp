// The error trap on a simulator and on hardware (where the board model ends
// the endless display loop) and the P-state timed wait. The width-coded
// access routines that end in it are tested on both builds with the debug
// variant (tests/PrintOn/AccessWidthTest.cpp).
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/Debug/DebugLib.h"
#include "HostBoard.h"

namespace {
using ::testing::ElementsAre;

constexpr char kHardware[] = "processor: {cpuid: hardware}\n";

TEST(ErrorTrap, ReturnsUnderTheSimulatorAfterExactlyTwoPortWrites) {
  HostBoard B("processor: {cpuid: simulator}\n");
  size_t Mark = B.Target.Log.Mark();
  EXPECT_EQ(ErrorTrap(0x70268), FALSE);
  EXPECT_THAT(B.Target.Log.Since(Mark),
              ElementsAre("io.w16 0xE0 <- 0xDEAD", "io.w32 0x80 <- 0x70268", "cpuid eax=0xBACCD00B ecx=0x70268"));
  EXPECT_THAT(B.Target.PostCodes.Traps(), ElementsAre(0x70268u));
}

// Traps on hardware are reached through firmware frames of the UEFI calling
// convention; the model's exception must unwind through them.
UINT64 EFIAPI TrapFromFirmware(UINT64 Code) { return ErrorTrap(UINT32(Code)) ? 1 : 2; }

TEST(ErrorTrap, OnHardwareScrollsTheCodeUntilTheModelEndsTheRun) {
  HostBoard B(kHardware);
  try {
    B.Host.Call(reinterpret_cast<uint64_t>(&TrapFromFirmware), {0x70268});
    FAIL() << "the trap returned on hardware";
  } catch (const FirmwareTrap &Trap) {
    EXPECT_EQ(Trap.Code, 0x70268u);
    EXPECT_THAT(Trap.Display,
                ElementsAre(0x680000DEu, 0x0000DEADu, 0x00DEAD00u, 0xDEAD0007u, 0xAD000702u, 0x00070268u, 0x680000DEu));
    EXPECT_THAT(Trap.what(), ::testing::HasSubstr("(a cycle of six)"));
  }
  EXPECT_THAT(B.Target.PostCodes.TrapMarkers(), ElementsAre(0xDEADu));
  EXPECT_EQ(B.Target.PostCodes.PostCodes().front(), 0x70268u);
}

TEST(ErrorTrap, EndsABootOnHardwareAsAFirmwareTrap) {
  // The S3 save library traps when the configuration window register is off.
  HostBoard B("processor: {cpuid: hardware, msr: {0xC0010058: 0}}\n");
  try {
    Boot(B.Target, DefaultBoardFile(), B.Host.Modules());
    FAIL() << "the boot went on after a trap on hardware";
  } catch (const FirmwareTrap &Trap) {
    EXPECT_EQ(Trap.Code >> 16, 0x0009u);
    EXPECT_EQ(Trap.Display.size(), PostCodePorts::kDisplayValuesSeen);
  }
}

struct PStateCase {
  uint64_t Definition;
  uint64_t TicksPerStep;
  uint64_t Status = 0xFFFFFFFA; // the current P-state in bits 2:0
};

class PStateWait : public testing::TestWithParam<PStateCase> {};

TEST_P(PStateWait, LastsTheTicksOfTheCurrentPStatePerDisplayStep) {
  constexpr uint64_t kStep = 1000000;
  // The current P-state's definition is MSR 0xC0010064 + the P-state; the
  // other definitions hold a frequency the wait must not take.
  const uint64_t Definition = 0xC0010064 + (GetParam().Status & 7);
  HostBoard B(std::string("processor:\n  cpuid: hardware\n  tsc-step: ") + std::to_string(kStep) +
              "\n  msr: {0xC0010063: " + std::to_string(GetParam().Status) +
              ", 0xC0010064: 0xFFFF, 0xC0010066: 0xFFFF, 0xC0010067: 0xFFFF, " + std::to_string(Definition) + ": " +
              std::to_string(GetParam().Definition) + "}\n");
  EXPECT_THROW(ErrorTrap(0x90001), FirmwareTrap);
  // Six steps have passed when the display starts its second cycle. Each
  // step reads the counter once for the deadline and once more per PAUSE.
  const uint64_t Ticks = GetParam().TicksPerStep;
  const uint64_t Elapsed = B.Target.Cpu.Tsc();
  if (Ticks == 0) {
    EXPECT_EQ(Elapsed, 6 * 2 * kStep);
  } else {
    EXPECT_GT(Elapsed, 6 * Ticks);
    EXPECT_LE(Elapsed, 6 * (Ticks + 3 * kStep));
  }
  EXPECT_EQ(B.Target.Log.Matching("msr.r 0xC0010063").size(), 6u);
  char DefinitionRead[32];
  std::snprintf(DefinitionRead, sizeof DefinitionRead, "msr.r 0x%llX", (unsigned long long) Definition);
  EXPECT_EQ(B.Target.Log.Matching(DefinitionRead).size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Definitions, PStateWait,
                         testing::Values(PStateCase{0x0010, 8000000000},             // 16 x 200 MHz for 2.5 s
                                         PStateCase{0x0110, 8000000000},             // divisor 1
                                         PStateCase{0x0210, 4000000000},             // divisor 2
                                         PStateCase{0x0310, 2666666665},             // divisor 3
                                         PStateCase{0x0010, 8000000000, 0xFFFFFFFB}, // P-state 3
                                         PStateCase{0xFFC010, 8000000000},           // bits above 13 ignored
                                         PStateCase{0x3F00, 0},                      // frequency 0: no wait
                                         PStateCase{0x00FF, 127500000000}));         // largest frequency
} // namespace

namespace {
TEST(ProcessorSection, RejectsUnknownCpuidBehaviourAndAStoppedCounter) {
  const std::pair<const char *, const char *> kBad[] = {
      {"processor: {cpuid: maybe}\n", "<test board>:1:20: expected 'simulator' or 'hardware'"},
      {"processor: {tsc-step: 0}\n", "<test board>:1:23: tsc-step must be at least 1"},
      {"processor: {dr9: 1}\n", "<test board>:1:13: unknown key 'dr9' in processor"},
  };
  for (auto [Yaml, Message] : kBad) {
    try {
      HostBoard B(Yaml);
      ADD_FAILURE() << "accepted " << Yaml;
    } catch (const BoardError &Error) {
      EXPECT_THAT(Error.what(), ::testing::StartsWith(Message));
    }
  }
  HostBoard B("processor: {dr2: 0x99CC, dr7: 0x400, cr4: 8, msr: {0xC001100A: 1}}\n");
  EXPECT_EQ(B.Target.Cpu.Register(ProcessorRegister::Dr2), 0x99CCu);
  EXPECT_EQ(B.Target.Cpu.Register(ProcessorRegister::Cr4), 8u);
  EXPECT_EQ(B.Target.Cpu.Msr(0xC001100A), 1u);
}
} // namespace
