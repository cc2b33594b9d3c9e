// Inconsistent scenarios and bad board files get an error naming the fault.
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "BoardFiles/Scenario.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
std::string ErrorOf(const std::function<void()> &Run) {
  try {
    Run();
  } catch (const BoardError &Error) {
    return Error.what();
  }
  return "";
}

TEST(PcdDatabase, WrongWidthOrUnknownTokenIsNamed) {
  Trace Log;
  PcdDatabase Pcd("DXE", Log);
  Pcd.Define(1, 32, 0x100);
  EXPECT_EQ(Pcd.Get(1, 32), 0x100u);
  EXPECT_EQ(ErrorOf([&] { Pcd.Get(1, 8); }), "Get8 of DXE PCD token 1, which is 32-bit");
  EXPECT_EQ(ErrorOf([&] { Pcd.Set(2, 64, 0); }),
            "Set64 of DXE PCD token 2, which the board's PCD database does not hold");
  EXPECT_NE(ErrorOf([&] { Pcd.Define(3, 8, 0x100); }).find("does not fit in 8 bits"), std::string::npos);
}

TEST(BoardFile, ErrorsGiveFileLineAndWhatWasExpected) {
  const struct {
    const char *Yaml;
    const char *Error;
  } kCases[] = {
      {"dxe-pcd: [{token: 1, width: 32}]\nbogus: 1\n", "b.yaml:2:1: unknown key 'bogus' in the board file"},
      {"dxe-pcd:\n  - {token: one, width: 32}\n", "b.yaml:2:13: expected a number for token, found 'one'"},
      {"dxe-pcd:\n  - {token: 1, width: 12}\n", "b.yaml:2:5: DXE PCD token 1: width must be"},
      {"script: [consumer-calls-board-hook, reboot]\n", "b.yaml:1:37: unknown script step 'reboot'"},
      {"indirect-registers: {0x10: 0x100000000}\n", "b.yaml:1:28: register value must be at most 0xFFFFFFFF"},
      {"dxe-pcd: [\n", "b.yaml:2:1:"},
      {"- a\n- b\n", "b.yaml: expected a map of board sections"},
  };
  for (const auto &Case : kCases) {
    std::string Error = ErrorOf([&] {
      Board B;
      ApplyBoardFile(ParseBoardFile(Case.Yaml, "b.yaml"), B);
    });
    EXPECT_EQ(Error.rfind(Case.Error, 0), 0u) << Case.Yaml << " gave: " << Error;
  }
}

// A board that lacks a PCD entry the firmware reads, or gives it another
// width, is a fault of the board file (exit 2), not of the firmware.
TEST(BoardFile, PcdEntryTheBootReadsMissingOrOfAnotherWidthIsBadInput) {
  const struct {
    const char *Yaml;
    const char *Error;
  } kCases[] = {
      {"dxe-pcd: [{token: 1, width: 32, value: 0xE0}]\n", "Get64 of DXE PCD token 584, which the board's PCD"},
      {"pei-pcd: [{token: 584, width: 8, value: 0}, {token: 571, width: 32, value: 0}]\n",
       "Set32 of PEI PCD token 584, which is 8-bit"},
  };
  for (const auto &Case : kCases) {
    for (Build Which : {Build::Host, Build::Images}) {
      ModuleBoard B(Which, DefaultBoardWith(Case.Yaml));
      try {
        B.BootAll();
        ADD_FAILURE() << Case.Yaml << " booted";
      } catch (const BoardInputError &Error) {
        EXPECT_EQ(std::string(Error.what()).rfind(Case.Error, 0), 0u) << Error.what();
      }
    }
  }
}

TEST(DefaultBoard, BootsOnTheHostBuild) {
  Board B;
  Report Out = BootOnHost(B, DefaultBoardFile());
  EXPECT_EQ(Out.Find("BoardDxe", "entry point"), "EFI_SUCCESS");
  EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "Hook5 (slot 5)"), "TRUE");
  EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "GetLanMacAddresses"), "EFI_SUCCESS");
}
} // namespace
