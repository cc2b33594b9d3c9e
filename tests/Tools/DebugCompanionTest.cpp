// The images' debug companions: function names and source lines in the
// shipped image's RVAs, checked against the linker's map of that image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DebugInfo/DebugCompanion.h"
#include "Image/PeFile.h"
#include "Loading/SymbolMap.h"

namespace {
// The trailing slash lets each use append a bare file name.
const std::string kImages = BOARD_IMAGE_DIR "/";

TEST(DebugCompanion, NamesFunctionsAndLinesWhereTheMapPutsThem) {
  // OpeningLine is tied to the module sources: adding or removing a line above either function
  // moves its opening line, and the number here must follow.
  const struct {
    const char *Image, *Function, *File;
    unsigned OpeningLine; // where the parameter list closes
    bool Ia32;
  } kCases[] = {
      {"BoardDxe.efi", "GetLanMacAddresses", "BoardDxe/LanMac.cpp", 164, false},
      {"BoardPei.te", "BoardIdNotify", "BoardPei/BoardIdNotify.cpp", 15, true},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Image);
    auto Companion = DebugCompanion::ForImage(kImages + Case.Image);
    ASSERT_TRUE(Companion.has_value());
    // The map shares the image's stem, so BoardPei.te is checked against BoardPei.map.
    std::ifstream MapFile(kImages + std::filesystem::path(Case.Image).stem().string() + ".map");
    std::string MapText((std::istreambuf_iterator<char>(MapFile)), {});
    // The expected address comes from the linker's map rather than from the companion, so an error
    // in the companion's RVAs cannot confirm itself.
    std::optional<uint64_t> Rva = SymbolMap::Parse(MapText, Case.Ia32).Find(Case.Function);
    ASSERT_TRUE(Rva.has_value());

    const CompanionFunction *F = Companion->FunctionAt(*Rva);
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F->Name, Case.Function);
    EXPECT_EQ(F->Rva, *Rva);
    // Size is exclusive: a function at 0x1000 with Size 0x40 has its last byte at 0x103F, and
    // looking that up must return the very same entry.
    EXPECT_EQ(Companion->FunctionAt(*Rva + F->Size - 1), F);

    // The function's first line row opens its body in its own file.
    const auto &Rows = Companion->Lines();
    // Only a row starting exactly at the function's RVA counts; a row that merely covers the
    // address would not prove where the body opens.
    auto Row = std::find_if(Rows.begin(), Rows.end(), [&](const LineRow &R) { return R.Rva == *Rva; });
    ASSERT_NE(Row, Rows.end());
    EXPECT_TRUE(Companion->Files()[Row->File].ends_with(Case.File)) << Companion->Files()[Row->File];
    EXPECT_EQ(Row->Line, Case.OpeningLine);
  }
}

// The folder receives the image and its .debug file but no map, so names found there can only come
// from the companion.
TEST(DebugCompanion, NamesFunctionsWithoutAMap) {
  const std::string Dir = testing::TempDir() + "companion-only/";
  std::filesystem::create_directories(Dir);
  // Overwriting lets the test run again over a folder left by an earlier run.
  for (const char *File : {"BoardDxe.efi", "BoardDxe.debug"})
    std::filesystem::copy_file(kImages + File, Dir + File, std::filesystem::copy_options::overwrite_existing);
  SymbolMap FromMap = SymbolMap::ForImage(kImages + "BoardDxe.efi", false);
  SymbolMap FromCompanion = SymbolMap::ForImage(Dir + "BoardDxe.efi", false);
  std::optional<uint64_t> Rva = FromMap.Find("GetLanMacAddresses");
  ASSERT_TRUE(Rva.has_value());
  // An address inside the function must come back as its name plus the hexadecimal distance from
  // its start.
  EXPECT_EQ(FromCompanion.Describe(*Rva + 0x2C), "GetLanMacAddresses+0x2C");
  // No companion either: no names, no error.
  std::filesystem::remove(Dir + "BoardDxe.debug");
  EXPECT_TRUE(SymbolMap::ForImage(Dir + "BoardDxe.efi", false).Empty());
}
} // namespace
