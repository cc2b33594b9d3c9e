// imagetool insert on a small platform image made here: a flash volume whose
// one file holds, in an LZMA section, a PEI volume (a PEI core based to run at
// kPeiRun) and a named DXE volume (a DXE core), as a platform ships them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Image/ImageDescription.h"
#include "ImageBytes.h"
#include "RunCommand.h"
#include "Volume/Depex.h"
#include "Volume/FirmwareVolume.h"
#include "Volume/LzmaSection.h"
#include "Volume/VolumeInsert.h"

namespace {
constexpr uint64_t kPeiRun = 0x820000;
const Guid kDxeName = ParseGuid("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
const Guid kPeimName = ParseGuid("E0B8CB7E-2A72-4CFE-A13C-2CBE4E88E282");
const Guid kVolumeFileName = ParseGuid("B33A949D-FFF5-4769-A233-E33C08A4457F");
const Guid kOuterFile = ParseGuid("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792");

void PutSection(std::vector<uint8_t> &Out, uint8_t Type, std::span<const uint8_t> Body) {
  Out.resize((Out.size() + 3) & ~size_t(3), 0);
  size_t Size = 4 + Body.size();
  Out.insert(Out.end(), {uint8_t(Size), uint8_t(Size >> 8), uint8_t(Size >> 16), Type});
  Out.insert(Out.end(), Body.begin(), Body.end());
}

// Writes File at the first file place of an empty volume.
void AddFirstFile(std::vector<uint8_t> &Volume, const std::vector<uint8_t> &File) {
  FirmwareVolume Fv = ParseFirmwareVolume(Volume);
  std::copy(File.begin(), File.end(), Volume.begin() + Fv.FreeSpace);
}

// Gives an empty volume an extended header that names it.
void NameVolume(std::vector<uint8_t> &Volume, const Guid &Name) {
  size_t Ext = Get<uint16_t>(Volume, 48);
  std::memcpy(Volume.data() + Ext, Name.Bytes.data(), 16);
  Put<uint32_t>(Volume, Ext + 16, 20);
  Put<uint16_t>(Volume, 52, uint16_t(Ext));
  Put<uint16_t>(Volume, 50, 0);
  Put<uint16_t>(Volume, 50, uint16_t(-VolumeHeaderSum(std::span(Volume).first(Ext))));
}

std::vector<uint8_t> PeiVolume() {
  ModuleFile Core{"PeiCore", ParseGuid("52C05B14-0B98-496C-BC3B-04B50211D680"), Ffs::kTypePeim, CompileDepex("TRUE"),
                  BuiltImage("TeFixture.te")};
  std::vector<uint8_t> Volume = BuildFirmwareVolume({Core}, kPeiRun, 16384);
  // The same file as the PEI core: only its type and header checksum change.
  size_t At = ParseFirmwareVolume(Volume).Files.at(0).Offset;
  Volume[At + 18] = Ffs::kTypePeiCore;
  Volume[At + 16] = 0;
  Volume[At + 16] = uint8_t(-FileHeaderSum(std::span(Volume).subspan(At)));
  return Volume;
}

std::vector<uint8_t> DxeVolume() {
  std::vector<uint8_t> Volume = BuildFirmwareVolume({}, 0, 16384);
  NameVolume(Volume, kDxeName);
  std::vector<uint8_t> Body;
  PutSection(Body, Ffs::kSectionRaw, std::vector<uint8_t>(12, 0x5A));
  AddFirstFile(Volume, MakeFile(ParseGuid("D6A2CB7F-6A18-4E2F-B43B-9920A733700A"), Ffs::kTypeDxeCore,
                                Ffs::kAttribChecksum, Body));
  return Volume;
}

std::vector<uint8_t> LzmaGuidSection(std::span<const uint8_t> Inner) {
  std::vector<uint8_t> Body(LzmaSection::kGuid.Bytes.begin(), LzmaSection::kGuid.Bytes.end());
  Body.insert(Body.end(), {24, 0, 1, 0}); // data offset, processing required
  std::vector<uint8_t> Packed = LzmaSection::Pack(Inner);
  Body.insert(Body.end(), Packed.begin(), Packed.end());
  std::vector<uint8_t> Section;
  PutSection(Section, Ffs::kSectionGuidDefined, Body);
  return Section;
}

std::vector<uint8_t> Platform() {
  std::vector<uint8_t> Inner;
  PutSection(Inner, Ffs::kSectionVolumeImage, PeiVolume());
  PutSection(Inner, Ffs::kSectionVolumeImage, DxeVolume());
  std::vector<uint8_t> Outer = BuildFirmwareVolume({}, 0xFFFC0000, 0x40000);
  AddFirstFile(Outer, MakeFile(kOuterFile, Ffs::kTypeVolumeImage, 0, LzmaGuidSection(Inner)));
  return Outer;
}

// The inner volumes of an image made by Platform, after any insert.
struct Unpacked {
  std::vector<uint8_t> Inner;
  FirmwareVolume Pei, Dxe;
};
Unpacked Unpack(const std::vector<uint8_t> &Image) {
  Unpacked U;
  FirmwareVolume Outer = ParseFirmwareVolume(Image);
  const FfsSection &Guided = Outer.Files.at(0).Sections.at(0);
  U.Inner = LzmaSection::Unpack(Guided.Data.subspan(20));
  std::vector<FfsSection> Volumes = ReadSectionList(U.Inner, 0, U.Inner.size(), "inner");
  U.Pei = ParseFirmwareVolume(Volumes.at(0).Data);
  U.Dxe = ParseFirmwareVolume(Volumes.at(1).Data);
  return U;
}

const FfsFile *FindFile(const FirmwareVolume &Fv, const Guid &Name) {
  auto It = std::find_if(Fv.Files.begin(), Fv.Files.end(), [&](const FfsFile &F) { return F.Name == Name; });
  return It == Fv.Files.end() ? nullptr : &*It;
}

InsertRequest PeimRequest() {
  InsertRequest Request;
  Request.Module =
      ModuleFile{"BoardPei", kPeimName, Ffs::kTypePeim, CompileDepex("TRUE"), BuiltImage("BoardPeiRelocatable.te")};
  return Request;
}

// Through the LZMA section into the PEI volume: the new file is read back
// with every checksum right, its TE image based for where the volume runs
// (told by the PEI core's image) and aligned as its sections need; the DXE
// volume is untouched.
TEST(VolumeInsert, APeimLandsInThePeiVolumeBasedForItsPlace) {
  const std::vector<uint8_t> Before = Platform();
  InsertResult Result = InsertIntoImage(Before, PeimRequest());
  ASSERT_EQ(Result.Image.size(), Before.size());
  Unpacked U = Unpack(Result.Image);
  const FfsFile *File = FindFile(U.Pei, kPeimName);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Type, Ffs::kTypePeim);
  EXPECT_EQ((File->Offset + Ffs::kFileHeaderSize) % 16, 0u);
  const FfsSection *Te = File->Find(Ffs::kSectionTe);
  ASSERT_NE(Te, nullptr);
  ImageInfo Info = ParseImage(Te->Data);
  EXPECT_EQ(Info.ImageBase, kPeiRun + Te->Offset + kTeHeaderSize - Info.StrippedSize);
  for (const Section &S : Info.Sections)
    EXPECT_EQ(Info.ImageBase % (S.VirtualAddress & -S.VirtualAddress), 0u) << S.Name << " loses its alignment";
  EXPECT_EQ(File->UserName(), "BoardPei");
  EXPECT_EQ(Unpack(Before).Dxe.Files.size(), U.Dxe.Files.size());
  // imagetool info reads the result back down to the new file.
  EXPECT_NE(DescribeVolume(Result.Image).find(GuidText(kPeimName)), std::string::npos);
}

// A whole volume into the DXE volume found by its name, and by its content.
TEST(VolumeInsert, AVolumeGoesInAsAVolumeImageFile) {
  const std::vector<uint8_t> Board = BuiltImage("BoardFirmware.fv");
  for (InsertTarget Target : {ParseInsertTarget(GuidText(kDxeName)), ParseInsertTarget("dxe")}) {
    InsertRequest Request;
    Request.Target = Target;
    Request.VolumeFileName = kVolumeFileName;
    Request.Volume = Board;
    Unpacked U = Unpack(InsertIntoImage(Platform(), Request).Image);
    const FfsFile *File = FindFile(U.Dxe, kVolumeFileName);
    ASSERT_NE(File, nullptr);
    const FfsSection *Volume = File->Find(Ffs::kSectionVolumeImage);
    ASSERT_NE(Volume, nullptr);
    EXPECT_TRUE(std::equal(Volume->Data.begin(), Volume->Data.end(), Board.begin(), Board.end()));
    EXPECT_EQ(Volume->Offset % VolumeAlignment(ParseFirmwareVolume(Board)), 0u);
  }
}

// A file of the same name: refused, or put in its stead with --replace.
TEST(VolumeInsert, ASecondFileOfTheSameNameOnlyReplacesTheFirst) {
  std::vector<uint8_t> Once = InsertIntoImage(Platform(), PeimRequest()).Image;
  EXPECT_THROW(InsertIntoImage(Once, PeimRequest()), ImageError);
  InsertRequest Again = PeimRequest();
  Again.Replace = true;
  Unpacked U = Unpack(InsertIntoImage(Once, Again).Image);
  EXPECT_EQ(std::count_if(U.Pei.Files.begin(), U.Pei.Files.end(), [](const FfsFile &F) { return F.Name == kPeimName; }),
            1);
}

// Bad input and a target without room are refused with the reason, and the
// command says so with exit 2.
TEST(VolumeInsert, BadInputIsRefused) {
  const struct {
    const char *What;
    std::function<void(std::vector<uint8_t> &, InsertRequest &)> Break;
  } kCases[] = {
      {"volume not found", [](auto &, InsertRequest &R) { R.Target = ParseInsertTarget(GuidText(kPeimName)); }},
      {"damaged LZMA section",
       [](std::vector<uint8_t> &Image, auto &) {
         size_t Properties = ParseFirmwareVolume(Image).Files.at(0).Sections.at(0).Offset + 20;
         Image[Properties] = 0xFF;
       }},
      {"image too full",
       [](auto &, InsertRequest &R) {
         R.Module.reset();
         R.Target = ParseInsertTarget("dxe");
         R.VolumeFileName = kVolumeFileName;
         R.Volume = BuildFirmwareVolume({}, 0, 16384);
       }},
      {"no volume", [](std::vector<uint8_t> &Image, auto &) { Image.assign(4096, 0xFF); }},
  };
  for (const auto &Case : kCases) {
    std::vector<uint8_t> Image = Platform();
    InsertRequest Request = PeimRequest();
    Case.Break(Image, Request);
    EXPECT_THROW(InsertIntoImage(Image, Request), ImageError) << Case.What;
  }
  const std::string Scratch = testing::TempDir();
  WriteBytes(Scratch + "platform.fd", Platform());
  CommandResult Run = RunCommand(std::string(IMAGETOOL_PATH) + " insert " + Scratch + "platform.fd " + Scratch +
                                 "out.fd --into 39877F7F-FDDE-4B97-A756-49424235AE06 --peim BoardPei " +
                                 GuidText(kPeimName) + " TRUE " BOARD_IMAGE_DIR "/BoardPeiRelocatable.te");
  EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
  EXPECT_NE(Run.Output.find("platform.fd: "), std::string::npos) << Run.Output;
}
} // namespace
