// boardemu on images it cannot take: exit code 2 and a message naming the
// file and the field, before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "BoardFiles/BoardFileSyntax.h"
#include "ImageBytes.h"
#include "RunCommand.h"

namespace {

TEST(BoardemuCommand, BadImagesAreBadInput) {
  const std::string Scratch = testing::TempDir() + "boardemu-image-dir";
  std::filesystem::create_directories(Scratch);
  const struct {
    const char *What;
    std::string Option, Path;
    const char *Error;
  } kCases[] = {
      {"a directory as the driver", "--dxe-image", Scratch, "is a directory"},
      {"a directory as the PEI module", "--pei-image", Scratch, "is a directory"},
      {"a missing file", "--pei-image", Scratch + "/none.te", "cannot read the file"},
      {"TE without relocations, based outside flash", "--pei-image",
       BrokenCopy("BoardPei.te", "low-base", [](auto &B) { Put<uint64_t>(B, 16, 0x400000); }),
       "TE DataDirectory[0] (base relocations) is empty"},
      {"TE image base above 4 GiB", "--pei-image",
       BrokenCopy("BoardPei.te", "high-base", [](auto &B) { Put<uint64_t>(B, 16, 0x100400000); }), "TE ImageBase"},
      {"no PE headers", "--dxe-image",
       BrokenCopy("BoardDxe.efi", "no-headers", [](auto &B) { Put<uint32_t>(B, PeFields(B).Opt + 60, 0); }),
       "OptionalHeader SizeOfHeaders"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.What);
    CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " " + Case.Option + " " + Case.Path);
    EXPECT_EQ(Run.ExitCode, 2) << Case.What << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Path + ": "), std::string::npos) << Case.What << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Error), std::string::npos) << Case.What << ": " << Run.Output;
  }
  for (const auto &Case : kCases) {
    if (Case.Path != Scratch) std::filesystem::remove(Case.Path);
  }
  std::filesystem::remove_all(Scratch);
}

// What the command-line parser refuses is usage: exit 2, led by the tool's
// name like every other message of the tools.
TEST(CommandLines, UsageErrorsBeginWithTheToolName) {
  const struct {
    const char *Tool, *Arguments, *Error;
  } kCases[] = {
      {"boardemu", "--no-such-option", "--no-such-option"},
      {"boardemu", "--trace", "--trace"},
      {"boardemu", "/nonexistent/board.yaml", "File does not exist: /nonexistent/board.yaml"},
      {"boardemu", "--gdb 70000", "--gdb"},
      {"imagetool", "check x.efi --machine arm", "arm not in {x64,ia32}"},
      {"imagetool", "info", "image is required"},
      {"imagetool", "convert x.efi", "convert"},
      {"imagetool", "", "a subcommand is required"},
  };
  for (const auto &Case : kCases) {
    std::string Tool = Case.Tool == std::string("boardemu") ? BOARDEMU_PATH : IMAGETOOL_PATH;
    CommandResult Run = RunCommand(Tool + " " + Case.Arguments);
    EXPECT_EQ(Run.ExitCode, 2) << Case.Arguments << ": " << Run.Output;
    EXPECT_TRUE(Run.Output.starts_with(std::string(Case.Tool) + ": ")) << Case.Arguments << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Error), std::string::npos) << Case.Arguments << ": " << Run.Output;
  }
}

// Refused as the file is loaded, so the host build and the images alike.
TEST(BoardemuCommand, BoardValuesTheModelCannotPlaceAreBadInputOnBothBuilds) {
  const std::string Path = testing::TempDir() + "low-uart.yaml";
  std::ofstream(Path) << "uart: {mmio-base: 0x100000}\n";
  for (const char *Build : {"", " --host"}) {
    CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + Build + " " + Path);
    EXPECT_EQ(Run.ExitCode, 2) << Build << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(Path + ":1:19: a memory-mapped UART at 0x100000 overlaps the emulator's low memory"),
              std::string::npos)
        << Run.Output;
  }
  std::filesystem::remove(Path);
}

// Nine levels of nine aliases to the level before stand for 9^9 nodes: the
// reader counts them as it walks and refuses the file at its node bound
// instead of walking them all.
TEST(BoardemuCommand, BoardFileOfNestedAliasesIsRefusedAtTheNodeBound) {
  const std::string Path = testing::TempDir() + "nested-aliases.yaml";
  {
    std::ofstream File(Path);
    File << "l0: &l0 [0, 0, 0, 0, 0, 0, 0, 0, 0]\n";
    for (int Level = 1; Level <= 9; Level++) {
      const std::string Below = "*l" + std::to_string(Level - 1);
      File << "l" << Level << ": &l" << Level << " [" << Below;
      for (int Copy = 1; Copy < 9; Copy++)
        File << ", " << Below;
      File << "]\n";
    }
  }
  CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " " + Path);
  EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
  EXPECT_NE(Run.Output.find(Path + ":"), std::string::npos) << Run.Output;
  EXPECT_NE(Run.Output.find("more than " + std::to_string(kMaxBoardFileNodes) + " nodes"), std::string::npos)
      << Run.Output;
  std::filesystem::remove(Path);
}

// An output path the command cannot open is refused before the boot; an
// output that fails as it is written (a full disk) is said after the report,
// and a boot that ended in a firmware fault keeps its exit code.
TEST(BoardemuCommand, OutputsThatCannotBeWrittenLoseNoReport) {
  std::stringstream Text;
  Text << std::ifstream(BOARD_SOURCE_DIR "/boards/default.yaml").rdbuf();
  std::string Board = Text.str();
  // The close-table notification then clears a buffer at an unmapped address.
  for (auto [From, To] : {std::pair<std::string, std::string>{"value: 0, name: PcdS3CommBufferPtr",
                                                              "value: 0xDEADBEEF, name: PcdS3CommBufferPtr"},
                          {"  comm-buffer: true", "  comm-buffer: false"}}) {
    ASSERT_NE(Board.find(From), std::string::npos) << From;
    Board.replace(Board.find(From), From.size(), To);
  }
  const std::string Fault = testing::TempDir() + "output-fault.yaml";
  std::ofstream(Fault) << Board;
  const struct {
    const char *What;
    std::string Arguments;
    int ExitCode;
    bool Reported;
  } kCases[] = {
      {"a folder that is not there", " --trace /nonexistent-folder/trace.txt", 2, false},
      {"a full disk", " --trace /dev/full", 2, true},
      {"a full disk after a firmware fault", " " + Fault + " --coverage /dev/full", 1, true},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.What);
    CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + Case.Arguments);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
    EXPECT_EQ(Run.Output.find("entry point: ") != std::string::npos, Case.Reported) << Run.Output;
    EXPECT_NE(Run.Output.find("boardemu: cannot write the "), std::string::npos) << Run.Output;
  }
  std::filesystem::remove(Fault);
}

TEST(BoardemuCommand, JsonReportIsVersionedAndTyped) {
  CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " --host --json");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  for (const char *Part : {"{\n  \"schema-version\": 1,\n  \"sections\": {", "\"entry point\": \"EFI_SUCCESS\"",
                           "\"BOARD_HOOK_PROTOCOL installed\": true", "\"NULL slots\": [3, 6, 7, 8, 9, 10, 11]",
                           "\"events still open\": 0,"})
    EXPECT_NE(Run.Output.find(Part), std::string::npos) << Part << " in " << Run.Output;
}

TEST(BoardemuCommand, PrintsItsVersion) {
  CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " --version");
  EXPECT_EQ(Run.ExitCode, 0);
  EXPECT_EQ(Run.Output, BOARD_FIRMWARE_VERSION "\n");
}
} // namespace
