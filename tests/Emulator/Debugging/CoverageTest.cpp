// boardemu --coverage on the default board: what ran of each image, as an
// lcov tracefile through the debug companions and as a per-function report.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DebugInfo/DebugCompanion.h"
#include "Debugging/Coverage.h"
#include "ImageBytes.h"
#include "ModuleBoard.h"
#include "RunCommand.h"
#include "Text/Hex.h"

namespace {
// The number of the first line of the source file (under the source tree)
// that holds Text, or 0.
unsigned LineHolding(const std::string &File, const std::string &Text) {
  std::ifstream Source(BOARD_SOURCE_DIR "/" + File);
  unsigned Line = 0;
  for (std::string Read; std::getline(Source, Read);) {
    Line++;
    if (Read.find(Text) != std::string::npos) return Line;
  }
  return 0;
}

TEST(Coverage, TracefileAndReportTellWhatRan) {
  const std::string Path = testing::TempDir() + "boot.info";
  CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " --coverage " + Path);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  const std::string Info = Text.str();
  const unsigned MacLine = LineHolding("BoardDxe/LanMac.cpp", "EFI_STATUS EFIAPI GetLanMacAddresses(");
  ASSERT_NE(MacLine, 0u);
  for (const std::string &Expected : {
           std::string("TN:BoardPei\nSF:" BOARD_SOURCE_DIR "/BoardPei/BoardIdNotify.cpp\n"),
           std::string("TN:BoardDxe\nSF:" BOARD_SOURCE_DIR "/BoardDxe/LanMac.cpp\n"),
           // The function begins on the line of its name; the consumer calls it once.
           "FN:" + std::to_string(MacLine) + ",GetLanMacAddresses\nFNDA:1,GetLanMacAddresses\n",
           std::string("FNDA:0,ErrorTrap\n"), // nothing fails on the default board
           std::string("FNDA:3,GetPcdPpi\n"),
       })
    EXPECT_NE(Info.find(Expected), std::string::npos) << Expected;
  // Every record is closed, and every block is on a line of its file.
  EXPECT_EQ(Info.find("BRDA:0,"), std::string::npos);
  EXPECT_TRUE(Info.ends_with("end_of_record\n"));
  // The code after an instruction the emulator steps over (the DR2 read)
  // runs once per call, not once more for the translation that resumes it.
  const unsigned DrLine = LineHolding("BoardDxe/Debug/DebugChannels.cpp", "return HalReadDr2() == DEBUG_MAILBOX_PORT");
  ASSERT_NE(DrLine, 0u);
  EXPECT_NE(Info.find("FNDA:2,MailboxIsEnabled\n"), std::string::npos);
  EXPECT_NE(Info.find("DA:" + std::to_string(DrLine) + ",2\n"), std::string::npos) << DrLine;

  EXPECT_NE(Run.Output.find("Coverage of BoardDxe.efi\n  functions run: "), std::string::npos) << Run.Output;
  EXPECT_NE(Run.Output.find("  GetLanMacAddresses: blocks "), std::string::npos) << Run.Output;
  EXPECT_NE(Run.Output.find("  ErrorTrap: blocks 0 of "), std::string::npos) << Run.Output;
}

// Every process that boots with BOARD_COVERAGE_DIR adds what it ran to the
// folder, however many boots it made.
TEST(Coverage, RunsOfProcessesAddUp) {
  const std::string Dir = testing::TempDir() + "coverage-runs";
  std::filesystem::remove_all(Dir);
  for (int Boot = 0; Boot < 2; Boot++)
    ASSERT_EQ(RunCommand("BOARD_COVERAGE_DIR=" + Dir + " " + BOARDEMU_PATH).ExitCode, 0);
  CommandResult Report = RunCommand(std::string(BOARDEMU_PATH) + " --coverage-runs " + Dir);
  ASSERT_EQ(Report.ExitCode, 0) << Report.Output;
  for (const char *Function : {"  GetLanMacAddresses: blocks ", "  BoardIdNotify: blocks "}) {
    size_t At = Report.Output.find(Function);
    ASSERT_NE(At, std::string::npos) << Report.Output;
    std::string Line = Report.Output.substr(At, Report.Output.find('\n', At) - At);
    EXPECT_TRUE(Line.ends_with(", entered 2 times")) << Line;
  }
}

// Where coverage cannot read what it needs it says so: a runs file naming an
// image that is gone is bad input; a function whose bytes stop being
// instructions is named with where they stop; a companion a test boot cannot
// read leaves that image unrecorded, with a message, and the boot goes on.
TEST(Coverage, SaysWhyWhereItCannotRead) {
  const std::string Dir = testing::TempDir() + "coverage-unreadable/";
  std::filesystem::remove_all(Dir);
  std::filesystem::create_directories(Dir);
  std::ofstream(Dir + "BoardDxe.efi.runs") << "/nonexistent/BoardDxe.efi\n0 1\n";
  CommandResult Runs = RunCommand(std::string(BOARDEMU_PATH) + " --coverage-runs " + Dir);
  EXPECT_EQ(Runs.ExitCode, 2) << Runs.Output;
  EXPECT_NE(Runs.Output.find("/nonexistent/BoardDxe.efi"), std::string::npos) << Runs.Output;

  // 0x06 is no instruction in 64-bit mode: ErrorTrap, which the default
  // board never runs, begins with it.
  const std::optional<DebugCompanion> Companion = DebugCompanion::ForImage(BOARD_IMAGE_DIR "/BoardDxe.efi");
  ASSERT_TRUE(Companion);
  const auto Trap = std::find_if(Companion->Functions().begin(), Companion->Functions().end(),
                                 [](const CompanionFunction &F) { return F.Name == "ErrorTrap"; });
  ASSERT_NE(Trap, Companion->Functions().end());
  const std::string Undecodable = BrokenCopy("BoardDxe.efi", "undecodable", [&](std::vector<uint8_t> &B) {
    std::fill_n(B.begin() + RvaToFileOffset(ParseImage(B), uint32_t(Trap->Rva), "ErrorTrap"), 4, uint8_t(0x06));
  });
  std::filesystem::copy_file(BOARD_IMAGE_DIR "/BoardDxe.debug", testing::TempDir() + "undecodable-BoardDxe.debug",
                             std::filesystem::copy_options::overwrite_existing);
  CommandResult Blocks =
      RunCommand(std::string(BOARDEMU_PATH) + " --dxe-image " + Undecodable + " --coverage " + Dir + "boot.info");
  EXPECT_EQ(Blocks.ExitCode, 0) << Blocks.Output;
  EXPECT_NE(Blocks.Output.find("ErrorTrap from RVA " + Hex(Trap->Rva)), std::string::npos) << Blocks.Output;

  const std::string Image = testing::TempDir() + "bad-companion-BoardDxe.efi";
  std::filesystem::copy_file(BOARD_IMAGE_DIR "/BoardDxe.efi", Image, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(testing::TempDir() + "bad-companion-BoardDxe.debug") << "not an image";
  CommandResult Boot =
      RunCommand("BOARD_COVERAGE_DIR=" + Dir + "runs " + std::string(BOARDEMU_PATH) + " --dxe-image " + Image);
  EXPECT_EQ(Boot.ExitCode, 0) << Boot.Output;
  EXPECT_NE(Boot.Output.find("coverage: not recorded: " + testing::TempDir() + "bad-companion-BoardDxe.debug"),
            std::string::npos)
      << Boot.Output;
}

// The counters a fuzzer reads: every block of the image written, the same
// for the same boot, and nothing of one boot left in the next.
TEST(Coverage, BlockRunsCountEachBlockOfOneBoot) {
  Coverage Runs;
  std::vector<uint8_t> Counts[2];
  for (std::vector<uint8_t> &Count : Counts) {
    Board Target;
    Report Out;
    const BoardFile File = DefaultBoardFile();
    ApplyBoardFile(File, Target);
    RunOnImages(
        Target, File, TestImageFiles(), Out, [&](ImageMachine &M) { Runs.Attach(M.Dxe, M.DxeImagePath()); },
        [&](ImageMachine &M) {
          Count.assign(Runs.BlockCount(M.Dxe), 0xEE);
          Runs.BlockRuns(M.Dxe, Count);
          Runs.Detach();
          Runs.ClearRuns();
        });
  }
  EXPECT_EQ(Counts[0], Counts[1]);
  EXPECT_EQ(std::count(Counts[0].begin(), Counts[0].end(), 0xEE), 0);
  const auto Entered = std::count_if(Counts[0].begin(), Counts[0].end(), [](uint8_t Runs) { return Runs != 0; });
  EXPECT_GT(Entered, 0);
  EXPECT_LT(size_t(Entered), Counts[0].size()); // the error trap does not run
}

// "basic blocks run: R of N" and "basic blocks excused: E" of an image in a
// text report, as {R, N, E}.
std::array<unsigned, 3> BlockCounts(const std::string &Report, const std::string &Image) {
  std::array<unsigned, 3> Counts{};
  size_t At = Report.find("Coverage of " + Image + "\n");
  if (At == std::string::npos) return Counts;
  At = Report.find("basic blocks run: ", At);
  std::sscanf(Report.c_str() + At, "basic blocks run: %u of %u", &Counts[0], &Counts[1]);
  At = Report.find("basic blocks excused: ", At);
  if (At != std::string::npos) std::sscanf(Report.c_str() + At, "basic blocks excused: %u", &Counts[2]);
  return Counts;
}

// The check of one default-board boot's runs against a policy: excused
// blocks leave the blocks counted, and the check fails (exit 3) on an image
// below its minimum or without runs and on an excused block that ran; an
// entry that names no block of its image is a bad policy (exit 2).
TEST(Coverage, CheckHoldsTheRunsToThePolicy) {
  const std::string Dir = testing::TempDir() + "coverage-check";
  std::filesystem::remove_all(Dir);
  ASSERT_EQ(RunCommand("BOARD_COVERAGE_DIR=" + Dir + " " + BOARDEMU_PATH).ExitCode, 0);
  const std::string TrapEntry = "BOOLEAN ErrorTrap(UINT32 Code) {";
  const std::string MacEntry = "EFI_STATUS EFIAPI GetLanMacAddresses(UINT8 *Buffer, LAN_MAC_LIST *List2) {";
  ASSERT_NE(LineHolding("BoardDxe/Debug/ErrorTrap.cpp", TrapEntry), 0u);
  ASSERT_NE(LineHolding("BoardDxe/LanMac.cpp", MacEntry), 0u);
  auto Excuse = [](const std::string &Function, const std::string &Line) {
    return "excused:\n  - images: [BoardDxe.efi]\n    function: " + Function + "\n    line: '  " + Line +
           "  '\n    reason: a test\n";
  };
  const struct {
    const char *Name;
    std::string Policy;
    int ExitCode;
  } kCases[] = {
      {"an excused block that never ran", "minimum: {BoardDxe.efi: 1}\n" + Excuse("ErrorTrap", TrapEntry), 0},
      {"an excused block that ran", "minimum: {BoardDxe.efi: 1}\n" + Excuse("GetLanMacAddresses", MacEntry), 3},
      {"an image below its minimum", "minimum: {BoardDxe.efi: 100, BoardPei.te: 1}\n", 3},
      {"an image without runs", "minimum: {BoardPei.te: 1, Other.efi: 1}\n", 3},
      {"an entry that matches no block", "minimum: {BoardDxe.efi: 1}\n" + Excuse("ErrorTrap", "return Status;"), 2},
  };
  const std::string Report = std::string(BOARDEMU_PATH) + " --coverage-runs " + Dir;
  CommandResult Plain = RunCommand(Report);
  ASSERT_EQ(Plain.ExitCode, 0) << Plain.Output;
  const std::array<unsigned, 3> All = BlockCounts(Plain.Output, "BoardDxe.efi");
  ASSERT_GT(All[1], 0u) << Plain.Output;
  EXPECT_EQ(All[2], 0u);
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    const std::string Path = testing::TempDir() + "policy.yaml";
    std::ofstream(Path) << Case.Policy;
    CommandResult Run = RunCommand(Report + " --coverage-check " + Path);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
    if (Case.ExitCode != 0) continue;
    // The excused block of ErrorTrap leaves the blocks counted and is not run.
    const std::array<unsigned, 3> Checked = BlockCounts(Run.Output, "BoardDxe.efi");
    EXPECT_GE(Checked[2], 1u);
    EXPECT_EQ(Checked[0], All[0]);
    EXPECT_EQ(Checked[1] + Checked[2], All[1]);
    EXPECT_NE(Run.Output.find("  ErrorTrap: blocks 0 of "), std::string::npos) << Run.Output;
  }
}
} // namespace
