// Traces and fault reports that say where the firmware was: the verbose
// trace (--trace-where) and a fault's registers and backtrace, with names
// from the debug companion when no map lies beside the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RunCommand.h"

namespace {
const std::string kImages = BOARD_IMAGE_DIR "/";

// A file that cannot be opened gives an empty string and no error, so the checks on the text have
// to notice it.
std::string ReadText(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// A newline at the end of the text adds no empty last line, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> All;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);)
    All.push_back(Line);
  return All;
}

// Boots the same board twice and pairs the lines by index, so both boots must trace the same
// events in the same order.
TEST(WhereReports, VerboseTraceIsTheTraceWithPlaces) {
  const std::string Plain = testing::TempDir() + "plain.trace", Where = testing::TempDir() + "where.trace";
  const std::string Boardemu = BOARDEMU_PATH;
  ASSERT_EQ(RunCommand(Boardemu + " --trace " + Plain).ExitCode, 0);
  ASSERT_EQ(RunCommand(Boardemu + " --trace " + Where + " --trace-where").ExitCode, 0);
  std::vector<std::string> Bare = Lines(ReadText(Plain)), Placed = Lines(ReadText(Where));
  ASSERT_EQ(Bare.size(), Placed.size());
  size_t InFirmware = 0;
  for (size_t Index = 0; Index < Bare.size(); Index++) {
    // "BoardDxe.efi!ReadNicMacAddress+0x33 0x20016DB: entry", or "-: entry"
    // for what the board did on its own.
    size_t Colon = Placed[Index].find(": ");
    // Stops here because npos + 2 would wrap round to 1 and compare the wrong text. In "-: entry"
    // the separator is at 1, so the bare line starts at 3.
    ASSERT_NE(Colon, std::string::npos) << Placed[Index];
    EXPECT_EQ(Placed[Index].substr(Colon + 2), Bare[Index]);
    InFirmware += Placed[Index].starts_with("BoardDxe.efi!") || Placed[Index].starts_with("BoardPei.te!");
  }
  // Two empty traces would pass the size check and skip the loop; they fail here, as 0 is not
  // greater than 0.
  EXPECT_GT(InFirmware, Bare.size() / 2);
  EXPECT_NE(ReadText(Where).find("BoardDxe.efi!ReadNicMacAddress+0x"), std::string::npos);
  EXPECT_NE(ReadText(Where).find("BoardPei.te!BoardIdNotify+0x"), std::string::npos);
}

TEST(WhereReports, FaultShowsRegistersAndBacktraceWithoutAMap) {
  const std::string Dir = testing::TempDir() + "where-no-map/";
  std::filesystem::create_directories(Dir);
  // No map is among the copied files, so the function names expected below have to come from the
  // .debug files.
  for (const char *File : {"BoardDxe.efi", "BoardDxe.debug", "BoardPei.te", "BoardPei.debug"})
    std::filesystem::copy_file(kImages + File, Dir + File, std::filesystem::copy_options::overwrite_existing);
  // The close-table notification clears its message at a communication
  // buffer the platform puts at an unmapped address.
  std::string Board = ReadText(BOARD_SOURCE_DIR "/boards/default.yaml");
  for (auto [From, To] : {std::pair<std::string, std::string>{"value: 0, name: PcdS3CommBufferPtr",
                                                              "value: 0xDEADBEEF, name: PcdS3CommBufferPtr"},
                          {"  comm-buffer: true", "  comm-buffer: false"}}) {
    // The edit is by exact text and changes the first match only; a reworded default.yaml stops
    // the test here instead of booting an unchanged board.
    size_t At = Board.find(From);
    ASSERT_NE(At, std::string::npos) << From;
    Board.replace(At, From.size(), To);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // boardemu reads it.
  std::ofstream(Dir + "fault.yaml") << Board;

  CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " " + Dir + "fault.yaml --dxe-image " + Dir +
                                 "BoardDxe.efi --pei-image " + Dir + "BoardPei.te");
  EXPECT_EQ(Run.ExitCode, 1) << Run.Output;
  for (const char *Expected : {"to unmapped memory at 0xDEADBEEF", "ZeroMem+0x",
                               "  registers: rax=", " rip=", "  frame 0: BoardDxe.efi!ZeroMem+0x",
                               "  frame 1: BoardDxe.efi!OrvS3SaveCloseTableCallBack+0x"})
    EXPECT_NE(Run.Output.find(Expected), std::string::npos) << Expected << "\n" << Run.Output;
  // The notification is the outermost firmware frame, so the backtrace must end with it.
  EXPECT_EQ(Run.Output.find("  frame 2:"), std::string::npos) << Run.Output;
}
} // namespace
