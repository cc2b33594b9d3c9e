// boardemu --fv: the modules found in a volume by file type, the PEIM run in
// place where the volume puts it, each dispatched only when its dependency
// expression holds; a damaged volume is bad input naming what is wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Image/PeFile.h"
#include "ImageBytes.h"
#include "Loading/ImageLoader.h"
#include "RunCommand.h"
#include "Volume/Depex.h"
#include "Volume/FirmwareVolume.h"
#include "Volume/VolumeBuilder.h"

namespace {
const char *const kPcdPpi = "06E81C58-4AD7-44BC-8390-F10265F72480";
const char *const kPcdProtocol = "11B34006-D85B-4D0A-A290-D5A571310EF7";

std::vector<uint8_t> Volume(uint64_t Base = BOARD_FLASH_VOLUME_BASE, const std::string &PeiDepex = kPcdPpi,
                            const std::string &DxeDepex = kPcdProtocol) {
  return BuildFirmwareVolume({{"BoardPei", ParseGuid("E0B8CB7E-2A72-4CFE-A13C-2CBE4E88E282"), Ffs::kTypePeim,
                               CompileDepex(PeiDepex), BuiltImage("BoardPeiRelocatable.te")},
                              {"BoardDxe", ParseGuid("B6D78F0A-C915-47D6-8ED7-E84B8C949076"), Ffs::kTypeDriver,
                               CompileDepex(DxeDepex), BuiltImage("BoardDxe.efi")}},
                             Base);
}

std::string Write(const std::vector<uint8_t> &Bytes, const std::string &Tag) {
  std::string Path = testing::TempDir() + "volume-" + Tag + ".fv";
  WriteBytes(Path, Bytes);
  return Path;
}

// Checksums made right again after a change, so that the change itself is
// what the reader meets.
void Reseal(std::vector<uint8_t> &B, const FfsFile &File) {
  uint32_t Size = B[File.Offset + 20] | B[File.Offset + 21] << 8 | B[File.Offset + 22] << 16;
  B[File.Offset + 16] = 0;
  B[File.Offset + 16] = uint8_t(-FileHeaderSum(std::span(B).subspan(File.Offset, 24)));
  size_t DataSize = std::min<size_t>(Size, B.size() - File.Offset) - 24;
  B[File.Offset + 17] = uint8_t(-ByteSum(std::span(B).subspan(File.Offset + 24, DataSize)));
}

TEST(VolumeBoot, ThePeimIsRebasedToRunInPlaceUnrelocated) {
  const std::vector<uint8_t> Bytes = BuiltImage("BoardFirmware.fv");
  FirmwareVolume Fv = ParseFirmwareVolume(Bytes);
  ASSERT_EQ(Fv.Files.size(), 2u);
  const FfsSection *Te = Fv.Files[0].Find(Ffs::kSectionTe);
  ASSERT_NE(Te, nullptr);
  uint64_t Address = BOARD_FLASH_VOLUME_BASE + Te->Offset;
  // Placed at its flash address, the rebased image needs no relocation: the
  // loader leaves every byte as the volume holds it.
  LoadedImage InPlace = LoadTeImageInPlace(Te->Data, Address, 0x100000000);
  EXPECT_EQ(InPlace.ImageBase, ParseImage(Te->Data).ImageBase);
  EXPECT_EQ(InPlace.ImageBase % 32, 0u) << "the sections keep their alignment";
  EXPECT_TRUE(std::equal(InPlace.Bytes.begin(), InPlace.Bytes.end(), Te->Data.begin(), Te->Data.end()));
  // BoardPei.te is linked for that place: the volume holds it byte for byte,
  // and its code is the relocatable link's relocated for that address.
  const std::vector<uint8_t> Fixed = BuiltImage("BoardPei.te");
  EXPECT_TRUE(std::equal(Fixed.begin(), Fixed.end(), Te->Data.begin(), Te->Data.end()));
  // Where imagetool linkbase bases the image: the same layout linked at
  // another base gives the same answer.
  std::vector<uint8_t> Elsewhere = Fixed;
  Put<uint64_t>(Elsewhere, 16, 0x10000000);
  EXPECT_EQ(PeimRunBase({{"BoardPei", ParseGuid("E0B8CB7E-2A72-4CFE-A13C-2CBE4E88E282"), Ffs::kTypePeim,
                          CompileDepex(kPcdPpi), Elsewhere}},
                        BOARD_FLASH_VOLUME_BASE),
            ParseImage(Fixed).ImageBase);
  // The relocatable link keeps its header slots for the relocations, so its
  // TE header lies elsewhere for the same ImageBase.
  const std::vector<uint8_t> Relocatable = BuiltImage("BoardPeiRelocatable.te");
  LoadedImage Relocated = LoadTeImageInPlace(
      Relocatable, InPlace.ImageBase + ParseImage(Relocatable).StrippedSize - kTeHeaderSize, 0x100000000);
  const ImageInfo FixedInfo = ParseImage(Fixed), RelocatedInfo = ParseImage(Relocated.Bytes);
  EXPECT_EQ(Relocated.ImageBase, InPlace.ImageBase);
  const Section &Text = FixedInfo.Sections.at(0), &RelocatedText = RelocatedInfo.Sections.at(0);
  ASSERT_EQ(Text.SizeOfRawData, RelocatedText.SizeOfRawData);
  EXPECT_TRUE(std::equal(Fixed.begin() + Text.PointerToRawData + FixedInfo.RvaToFileDelta,
                         Fixed.begin() + Text.PointerToRawData + FixedInfo.RvaToFileDelta + Text.SizeOfRawData,
                         Relocated.Bytes.begin() + RelocatedText.PointerToRawData + RelocatedInfo.RvaToFileDelta));
}

TEST(VolumeBoot, DamagedVolumesAreBadInput) {
  std::vector<uint8_t> Good = Volume();
  FirmwareVolume Fv = ParseFirmwareVolume(Good);
  const FfsFile &Peim = Fv.Files[0], &Driver = Fv.Files[1];
  const FfsSection &PeiDepex = *Peim.Find(Ffs::kSectionPeiDepex), &Ui = *Peim.Find(Ffs::kSectionUserInterface);
  const struct {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Break;
    const char *Error;
  } kCases[] = {
      {"volume header checksum", [](auto &B) { B[50] ^= 1; }, "volume: bad header checksum"},
      {"file data changed", [&](auto &B) { B[Driver.Offset + 200] ^= 1; }, "bad file checksum"},
      {"file header changed", [&](auto &B) { B[Driver.Offset + 18] = Ffs::kTypeRaw; }, "bad header checksum"},
      {"file overruns the volume",
       [&](auto &B) {
         uint32_t Size = uint32_t(B.size() - Driver.Offset + 8);
         B[Driver.Offset + 20] = uint8_t(Size), B[Driver.Offset + 21] = uint8_t(Size >> 8);
         B[Driver.Offset + 22] = uint8_t(Size >> 16);
         Reseal(B, Driver);
       },
       "overruns the volume"},
      {"section longer than its file",
       [&](auto &B) {
         B[Ui.Offset - 4 + 1] += 1;
         Reseal(B, Peim);
       },
       "does not fit its file"},
      {"dependency expression without END",
       [&](auto &B) {
         B[PeiDepex.Offset + PeiDepex.Data.size() - 1] = DepexOp::And;
         Reseal(B, Peim);
       },
       "BoardPei: dependency expression: AND at byte 17 has fewer than two operands"},
      {"PEIM rebased for another flash address", [](auto &B) { B = Volume(BOARD_FLASH_VOLUME_BASE + 0x10000); },
       "it would need relocating"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.What);
    std::vector<uint8_t> Bytes = Good;
    Case.Break(Bytes);
    std::string Path = Write(Bytes, "damaged");
    CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " --fv " + Path);
    EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
    EXPECT_NE(Run.Output.find(Path + ": "), std::string::npos) << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Error), std::string::npos) << Run.Output;
  }
}

TEST(VolumeBoot, AModuleWhoseDependenciesAreMissingIsNotDispatched) {
  const char *const kAbsent = "3C1D4B1E-7E5A-4E8B-9C44-0F6B1D2E3A4B";
  const struct {
    const char *What;
    std::string PeiDepex, DxeDepex;
    const char *Seen;
  } kCases[] = {
      {"both hold", kPcdPpi, std::string(kPcdProtocol) + " AND NOT " + kAbsent, "BOARD_HOOK_PROTOCOL installed: yes"},
      {"PEIM waits", std::string(kPcdPpi) + " AND " + kAbsent, kPcdProtocol,
       "entry point: not dispatched: its dependency expression waits for (PcdPpi AND 3C1D4B1E"},
      {"driver waits", kPcdPpi, kAbsent, "entry point: not dispatched: its dependency expression waits for 3C1D4B1E"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.What);
    std::string Path = Write(Volume(BOARD_FLASH_VOLUME_BASE, Case.PeiDepex, Case.DxeDepex), "depex");
    CommandResult Run = RunCommand(std::string(BOARDEMU_PATH) + " --fv " + Path);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    EXPECT_NE(Run.Output.find(Case.Seen), std::string::npos) << Run.Output;
  }
}
} // namespace
