// Inconsistent scenarios and bad board files get an error naming the fault.
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "BoardFiles/Scenario.h"
#include "ErrorOf.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
// Feeds faulty board descriptions to the model at three depths and checks the error that comes
// back: direct calls on a PCD database, a board file refused while it is applied, and a file that
// applies but fails once the boot uses it. Expected texts are mostly compared as prefixes, so
// position and fault are pinned while the tail of a message may change. The last test boots the
// default board as the counterpart that must succeed.
TEST(PcdDatabase, WrongWidthOrUnknownTokenIsNamed) {
  Trace Log;
  PcdDatabase Pcd("DXE", Log);
  Pcd.Define(1, 32, 0x100);
  EXPECT_EQ(Pcd.Get(1, 32), 0x100u);
  EXPECT_EQ(ErrorOf<BoardError>([&] { Pcd.Get(1, 8); }), "Get8 of DXE PCD token 1, which is 32-bit");
  EXPECT_EQ(ErrorOf<BoardError>([&] { Pcd.Set(2, 64, 0); }),
            "Set64 of DXE PCD token 2, which the board's PCD database does not hold");
  // 0x100 needs nine bits and an 8-bit entry ends at 0xFF, so the value is refused at definition,
  // before anything can read it.
  EXPECT_NE(ErrorOf<BoardError>([&] { Pcd.Define(3, 8, 0x100); }).find("does not fit in 8 bits"), std::string::npos);
}

// Lines of Count copies of Item.
std::string Repeated(const std::string &Item, int Count) {
  std::string Out;
  for (int Index = 0; Index < Count; Index++)
    Out += Item;
  return Out;
}

// Values the model cannot place are refused as the file is applied, before
// either build runs anything.
TEST(BoardFile, ErrorsGiveFileLineAndWhatWasExpected) {
  const struct {
    std::string Yaml;
    const char *Error;
  } kCases[] = {
      {"dxe-pcd: [{token: 1, width: 32}]\nbogus: 1\n", "b.yaml:2:1: unknown key 'bogus' in the board file"},
      {"dxe-pcd:\n  - {token: one, width: 32}\n", "b.yaml:2:13: expected a number for token, found 'one'"},
      {"dxe-pcd:\n  - {token: 1, width: 12}\n", "b.yaml:2:5: DXE PCD token 1: width must be"},
      {"script: [consumer-calls-board-hook, reboot]\n", "b.yaml:1:37: unknown script step 'reboot'"},
      {"indirect-registers: {0x10: 0x100000000}\n", "b.yaml:1:28: register value must be at most 0xFFFFFFFF"},
      {"dxe-pcd: [\n", "b.yaml:2:1:"},
      {"- a\n- b\n", "b.yaml: expected a map of board sections"},
      {"uart: {mmio-base: 0xE0000100}\n",
       "b.yaml:1:19: a memory-mapped UART at 0xE0000100 overlaps the PCI configuration window at 0xE0000000-"},
      {"uart: {mmio-base: 0x100000}\n", "b.yaml:1:19: a memory-mapped UART at 0x100000 overlaps the emulator's low"},
      {"uart: {mmio-base: 0xFFF80000}\n", "b.yaml:1:19: a memory-mapped UART at 0xFFF80000 overlaps the flash"},
      {"uart: {mmio-base: 0xFFFFFFFFFFFFFFF0}\n", "b.yaml:1:19: a memory-mapped UART at 0xFFFFFFFFFFFFFFF0 runs past"},
      // Its page would end at 2^64, which the emulator's page arithmetic
      // wrapped to 0: a second boot on the same engine failed to map it.
      {"uart: {mmio-base: 0xFFFFFFFFFFFFF000}\n",
       "b.yaml:1:19: a memory-mapped UART at 0xFFFFFFFFFFFFF000 runs into the last 4 KiB page"},
      {"script:\n" + Repeated("  - ready-to-boot\n", 257), "b.yaml:258:5: a script runs at most 256 steps"},
      {"hob-list: [{kind: heap-buffer, id: 1, size: 0xFFFF}]\n",
       "b.yaml:1:12: this HOB takes 65576 bytes; a HOB holds at most 65535"},
      {"hob-list: [{kind: guid, text: " + std::string(65600, 'x') + "}]\n", "b.yaml:1:12: this HOB takes 65624 bytes"},
      {"hob-list:\n" + Repeated("  - {kind: other, size: 0xFF00}\n", 260), "b.yaml:258:5: the HOB list reaches"},
      {"heap-list-owner:\n  buffers:\n" + Repeated("    - {id: 1, size: 0xFFFF}\n", 40),
       "b.yaml:34:7: the heap list reaches"},
      // 2^64 - 3 + 4 wraps to 1, which once let the marker be written
      // before the table.
      {"s3-save: {table: {boundary-offset: 0xFFFFFFFFFFFFFFFD}}\n",
       "b.yaml:1:18: the boundary marker (4 bytes at 0xFFFFFFFFFFFFFFFD)"},
      {"s3-save: {table-at-load: {end-offset: 0x80}, record-before-load: true}\n",
       "b.yaml:1:26: the boundary marker (4 bytes at 0x40) and the end marker (2 bytes at 0x80)"},
      {"script: [{create-s3-table: {end-offset: 0xFFFFFFFFFFFFFFFF}}]\n", "b.yaml:1:28: the boundary marker"},
      {"script: [{create-s3-table: {colour: red}}]\n", "b.yaml:1:29: unknown key 'colour' in S3 save table"},
      {"s3-save: {table: {size: 0x40, boundary-offset: 0x30, end-offset: 0x38}}\nscript: [{create-s3-table: "
       "{boundary-offset: 0x3E}}]\n",
       "b.yaml:2:28: the boundary marker (4 bytes at 0x3E)"},
      {"script: [{ready-to-boot: {now: true}}]\n", "b.yaml:1:26: the script step ready-to-boot takes no arguments"},
  };
  for (const auto &Case : kCases) {
    std::string Error = BoardFileErrorOf(Case.Yaml);
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the expected text. For the unclosed list just the position is pinned.
    EXPECT_EQ(Error.rfind(Case.Error, 0), 0u) << Case.Yaml << " gave: " << Error;
  }
}

// A board that lacks a PCD entry the firmware reads, or gives it another
// width, is a fault of the board file (exit 2), not of the firmware.
TEST(BoardFile, PcdEntryTheBootReadsMissingOrOfAnotherWidthIsBadInput) {
  // The first file lists token 1 alone, so the 64-bit read of 584 finds no entry. The second gives
  // 571 its right width and 584 a wrong one, so the error has to come from the write of 584.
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
      // The board is built outside the try block: an error thrown this early escapes and fails the
      // test, because these files must be accepted and fail only in BootAll.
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

// The hook's results are looked up by section and fact name, so a renamed fact in the report
// breaks this test as surely as a changed result.
TEST(DefaultBoard, BootsOnTheHostBuild) {
  Board B;
  Report Out = BootOnHost(B, DefaultBoardFile());
  EXPECT_EQ(Out.Find("BoardDxe", "entry point"), "EFI_SUCCESS");
  EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "Hook5 (slot 5)"), "TRUE");
  EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "GetLanMacAddresses"), "EFI_SUCCESS");
}
} // namespace
