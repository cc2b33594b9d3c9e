// The PE32 to TE converter, on an IA-32 image built here and on malformed input.
#include <gtest/gtest.h>

#include <cstring>

#include "Image/TeConvert.h"
#include "ImageBytes.h"

namespace {
// A PE32 linked here with the firmware flags, carrying base relocations.
std::vector<uint8_t> Pe32() { return BuiltImage("TeFixture.pe32"); }

TEST(TeConvert, HeaderFieldsComeFromThePeHeaders) {
  std::vector<uint8_t> Pe = Pe32();
  ImageInfo PeInfo = ParseImage(Pe);
  std::vector<uint8_t> Te = ConvertToTe(Pe);
  EXPECT_EQ(Get<uint16_t>(Te, 0), 0x5A56);
  EXPECT_EQ(Get<uint16_t>(Te, 2), kMachineIa32);
  EXPECT_EQ(Get<uint8_t>(Te, 4), PeInfo.Sections.size());
  EXPECT_EQ(Get<uint8_t>(Te, 5), kSubsystemBootServiceDriver);
  EXPECT_EQ(Get<uint32_t>(Te, 8), PeInfo.AddressOfEntryPoint);
  EXPECT_EQ(Get<uint32_t>(Te, 12), PeInfo.BaseOfCode);
  EXPECT_EQ(Get<uint64_t>(Te, 16), PeInfo.ImageBase);
  EXPECT_EQ(Get<uint32_t>(Te, 24), PeInfo.Directories[kDirectoryBaseReloc].VirtualAddress);
  EXPECT_EQ(Get<uint32_t>(Te, 28), PeInfo.Directories[kDirectoryBaseReloc].Size);
}

// The header bytes between the section table and the first section (a slot
// the linker reserved and left unused, alignment padding) are left out when
// they hold nothing: the sections follow the table, and StrippedSize counts
// the bytes left out with the headers before it.
TEST(TeConvert, LeavesOutOnlyEmptyHeaderBytesBehindTheSectionTable) {
  std::vector<uint8_t> Pe = Pe32();
  const ImageInfo PeInfo = ParseImage(Pe);
  const size_t Table = kSectionTableEntrySize * PeInfo.Sections.size(),
               FirstData = PeInfo.Sections.at(0).PointerToRawData;
  ASSERT_GT(FirstData, PeInfo.SectionTableOffset + Table) << "the fixture has no header bytes to leave out";
  std::vector<uint8_t> Te = ConvertToTe(Pe);
  EXPECT_EQ(Get<uint16_t>(Te, 6), FirstData - Table);
  EXPECT_EQ(Te.size(), kTeHeaderSize + Table + (Pe.size() - FirstData));
  EXPECT_EQ(std::memcmp(Te.data() + kTeHeaderSize, Pe.data() + PeInfo.SectionTableOffset, Table), 0);

  Pe[FirstData - 1] = 0x5A;
  Te = ConvertToTe(Pe);
  EXPECT_EQ(Get<uint16_t>(Te, 6), PeInfo.SectionTableOffset);
  EXPECT_EQ(Te.size(), kTeHeaderSize + (Pe.size() - PeInfo.SectionTableOffset));
  EXPECT_EQ(Te[kTeHeaderSize + (FirstData - 1 - PeInfo.SectionTableOffset)], 0x5A);
}

TEST(TeConvert, SectionsAndRelocationsKeepTheirRvas) {
  std::vector<uint8_t> Pe = Pe32();
  ImageInfo PeInfo = ParseImage(Pe);
  std::vector<uint8_t> Te = ConvertToTe(Pe);
  ImageInfo TeInfo = ParseImage(Te);
  ASSERT_TRUE(TeInfo.IsTe);
  ASSERT_EQ(TeInfo.Sections.size(), PeInfo.Sections.size());
  for (size_t Index = 0; Index < PeInfo.Sections.size(); Index++) {
    const Section &S = PeInfo.Sections[Index];
    EXPECT_EQ(TeInfo.Sections[Index].Name, S.Name);
    EXPECT_EQ(TeInfo.Sections[Index].VirtualAddress, S.VirtualAddress);
    // Each section's bytes sit at RVA + 40 - StrippedSize in the TE file.
    size_t TeOffset = size_t(S.VirtualAddress + TeInfo.RvaToFileDelta);
    EXPECT_EQ(std::memcmp(Te.data() + TeOffset, Pe.data() + S.PointerToRawData, S.SizeOfRawData), 0) << S.Name;
  }
  std::vector<Relocation> PeRelocs = ReadRelocations(Pe, PeInfo), TeRelocs = ReadRelocations(Te, TeInfo);
  ASSERT_FALSE(PeRelocs.empty());
  ASSERT_EQ(TeRelocs.size(), PeRelocs.size());
  for (size_t Index = 0; Index < PeRelocs.size(); Index++) {
    EXPECT_EQ(TeRelocs[Index].Rva, PeRelocs[Index].Rva);
    EXPECT_EQ(TeRelocs[Index].Type, PeRelocs[Index].Type);
  }
}

TEST(TeConvert, RefusesMalformedAndUnsuitableImages) {
  std::vector<uint8_t> Pe = Pe32();
  uint32_t PeOffset = Get<uint32_t>(Pe, 0x3C);
  auto Expect = [](std::vector<uint8_t> Image, const char *Field, bool NoWritable = false) {
    try {
      ConvertToTe(Image, {NoWritable});
      ADD_FAILURE() << "accepted an image with a bad " << Field;
    } catch (const ImageError &Error) {
      EXPECT_NE(std::string(Error.what()).find(Field), std::string::npos) << Error.what();
    }
  };
  Expect({}, "signature");
  Expect(std::vector<uint8_t>(Pe.begin(), Pe.begin() + 0x3E), "e_lfanew");
  Expect(std::vector<uint8_t>(Pe.begin(), Pe.begin() + PeOffset + 30), "OptionalHeader");
  std::vector<uint8_t> Truncated(Pe.begin(), Pe.end() - 16);
  Expect(Truncated, "section");
  std::vector<uint8_t> BadMagic = Pe;
  BadMagic[PeOffset + 24] = 0x0C;
  Expect(BadMagic, "Magic");
  std::vector<uint8_t> Writable = Pe;
  ImageInfo Info = ParseImage(Pe);
  size_t FirstSection = Info.SectionTableOffset;
  Writable[FirstSection + 39] |= 0x80;
  Expect(Writable, "writable", true);
  Expect(ConvertToTe(Pe), "already a TE image");
}
} // namespace
