// The PE32+ and TE loaders on the images of this build and on broken copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "ErrorOf.h"
#include "ImageBytes.h"
#include "Loading/ImageLoader.h"
#include "Platforms/EmulatedPlatform.h"

namespace {
using namespace GuestLayout;

// Loads the image once at its linked base, where relocation changes nothing, and once at the
// emulator's base, where each 64-bit pointer must move by the difference.
TEST(PeLoader, PlacesSectionsAndRelocatesForTheLoadAddress) {
  std::vector<uint8_t> File = BuiltImage("BoardDxe.efi");
  ImageInfo Info = ParseImage(File);
  std::vector<Relocation> Relocations = ReadRelocations(File, Info);
  // Without relocations the pointer checks at the end of the loop would pass without testing
  // anything.
  ASSERT_FALSE(Relocations.empty());
  for (uint64_t Base : {Info.ImageBase, kDxeImageBase}) {
    LoadedImage Loaded = LoadPe32PlusImage(File, Base, "BoardDxe.efi");
    EXPECT_EQ(Loaded.ImageBase, Base);
    EXPECT_EQ(Loaded.Bytes.size(), Info.SizeOfImage);
    EXPECT_EQ(Loaded.Entry, Base + Info.AddressOfEntryPoint);
    EXPECT_TRUE(Loaded.IsCode(Loaded.Entry));
    for (const Section &S : Info.Sections) {
      // Only this many bytes exist in both places: raw data beyond VirtualSize is file padding,
      // and memory beyond SizeOfRawData has no bytes in the file.
      size_t Same = std::min(S.SizeOfRawData, S.VirtualSize);
      bool Relocated = std::any_of(Relocations.begin(), Relocations.end(), [&](const Relocation &R) {
        return R.Type != 0 && R.Rva >= S.VirtualAddress && R.Rva < S.VirtualAddress + Same;
      });
      // A section with a fixup in the compared range differs from the file once the image moves,
      // so it is compared only at the linked base. Type 0 entries are padding and patch nothing,
      // so they do not count.
      if (!Relocated || Base == Info.ImageBase) {
        EXPECT_EQ(std::memcmp(Loaded.Bytes.data() + S.VirtualAddress, File.data() + S.PointerToRawData, Same), 0)
            << S.Name;
      }
    }
    for (const Relocation &R : Relocations) {
      // Type 10 is DIR64, a fixup of a whole 64-bit address.
      if (R.Type != 10) continue;
      // The file is read at a file offset, the loaded image directly at the RVA. A pointer to RVA
      // 0x1234 holds ImageBase + 0x1234 in the file and must hold Base + 0x1234 once loaded.
      uint64_t Original = Get<uint64_t>(File, RvaToFileOffset(Info, R.Rva, "relocation"));
      EXPECT_EQ(Get<uint64_t>(Loaded.Bytes, R.Rva), Original - Info.ImageBase + Base);
    }
  }
}

TEST(TeLoader, RunsInPlaceRelocatedForItsFlashAddress) {
  std::vector<uint8_t> File = BuiltImage("TeFixture.te");
  ImageInfo Info = ParseImage(File);
  LoadedImage Loaded = LoadTeImageInPlace(File, kFlashBase, kFlashLimit, "TeFixture.te");
  EXPECT_TRUE(Loaded.InPlace);
  EXPECT_EQ(Loaded.MapStart, kFlashBase);
  // The TE header stands in for the first StrippedSize bytes of the original image, so the base is
  // moved to keep RVAs valid. With 0x200 bytes stripped and a 40-byte header, ImageBase is 472
  // below kFlashBase, and RVA 0x200 lands right after the header.
  EXPECT_EQ(Loaded.ImageBase, kFlashBase + kTeHeaderSize - Info.StrippedSize);
  EXPECT_EQ(Loaded.Entry, Loaded.ImageBase + Info.AddressOfEntryPoint);
  // Run in place, the image keeps its file layout and is not spread out by RVA, so one offset
  // serves for both File and Loaded.Bytes below.
  ASSERT_EQ(Loaded.Bytes.size(), File.size());
  std::vector<Relocation> Relocations = ReadRelocations(File, Info);
  size_t HighLow = 0;
  for (const Relocation &R : Relocations) {
    // Type 3 is HIGHLOW, a fixup of a 32-bit address; the expected value is cut to 32 bits to
    // match.
    if (R.Type != 3) continue;
    size_t Offset = R.Rva + Info.RvaToFileDelta;
    EXPECT_EQ(Get<uint32_t>(Loaded.Bytes, Offset),
              uint32_t(Get<uint32_t>(File, Offset) - Info.ImageBase + Loaded.ImageBase));
    HighLow++;
  }
  EXPECT_GE(HighLow, 3u); // the fixture's three function pointers
}

// Each case damages one thing in a fresh copy of a good image, and the error must name that thing.
// The offsets are those of the PE format: F.Opt + 16 is AddressOfEntryPoint, F.Opt + 56 is
// SizeOfImage, and section headers are 40 bytes each.
TEST(PeLoader, MalformedHeadersAreNamed) {
  const std::vector<uint8_t> Good = BuiltImage("BoardDxe.efi");
  PeFields F(Good);
  ImageInfo Info = ParseImage(Good);
  size_t Data = 0; // a section without code
  while (Info.Sections[Data].Characteristics & kSectionExecutable)
    Data++;
  // File offset of the first relocation block: the page RVA at +0, SizeOfBlock at +4, and from +8
  // the 16-bit entries, with the type in the top four bits and the page offset in the other
  // twelve.
  size_t RelocBlock = RvaToFileOffset(Info, Info.Directories[kDirectoryBaseReloc].VirtualAddress, "relocations");
  const struct {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Break;
    const char *Error;
  } kCases[] = {
      {"IA-32 machine", [&](auto &B) { Put<uint16_t>(B, F.Coff, kMachineIa32); }, "FileHeader Machine is not x64"},
      {"PE32 magic", [&](auto &B) { Put<uint16_t>(B, F.Opt, 0x10B); }, "not a PE32+ image"},
      {"no image size", [&](auto &B) { Put<uint32_t>(B, F.Opt + 56, 0); }, "OptionalHeader SizeOfImage"},
      {"huge image size", [&](auto &B) { Put<uint32_t>(B, F.Opt + 56, 0x7FFFFFFF); }, "OptionalHeader SizeOfImage"},
      {"odd alignment", [&](auto &B) { Put<uint32_t>(B, F.Opt + 32, 0x1001); }, "OptionalHeader SectionAlignment"},
      {"no entry point", [&](auto &B) { Put<uint32_t>(B, F.Opt + 16, 0); }, "AddressOfEntryPoint is zero"},
      {"entry in data", [&](auto &B) { Put<uint32_t>(B, F.Opt + 16, Info.Sections[Data].VirtualAddress); },
       "lies in no executable section"},
      {"section past the image", [&](auto &B) { Put<uint32_t>(B, F.Sections + 12, Info.SizeOfImage); },
       "VirtualAddress + VirtualSize lie beyond SizeOfImage"},
      {"section data past the file", [&](auto &B) { Put<uint32_t>(B, F.Sections + 20, uint32_t(B.size())); },
       "PointerToRawData/SizeOfRawData lie outside the image"},
      {"unknown relocation type",
       [&](auto &B) {
         // Changes the type and keeps the page offset: an entry 0xA010 becomes 0x7010.
         Put<uint16_t>(B, RelocBlock + 8, uint16_t(0x7000 | (Get<uint16_t>(B, RelocBlock + 8) & 0xFFF)));
       },
       "base relocation type 7"},
      {"relocation block size", [&](auto &B) { Put<uint32_t>(B, RelocBlock + 4, 4); },
       "relocation block SizeOfBlock is out of range"},
      {"relocations stripped",
       [&](auto &B) { Put<uint16_t>(B, F.Coff + 18, uint16_t(Get<uint16_t>(B, F.Coff + 18) | kFileRelocsStripped)); },
       "base relocations were stripped"},
      {"relocation directory zeroed", [&](auto &B) { Put<uint64_t>(B, F.Opt + 112 + 8 * kDirectoryBaseReloc, 0); },
       "DataDirectory[5] (base relocations) is empty"},
      {"no headers", [&](auto &B) { Put<uint32_t>(B, F.Opt + 60, 0); }, "OptionalHeader SizeOfHeaders 0x0"},
      {"HIGHLOW relocation in x64",
       [&](auto &B) {
         // Type 3 is valid in the IA-32 images, so this shows that the x64 loader refuses it by
         // machine and not as an unknown number.
         Put<uint16_t>(B, RelocBlock + 8, uint16_t(0x3000 | (Get<uint16_t>(B, RelocBlock + 8) & 0xFFF)));
       },
       "base relocation type 3"},
      {"overlapping sections",
       [&](auto &B) { Put<uint32_t>(B, F.Sections + 40 + 12, Info.Sections[0].VirtualAddress); },
       "overlaps the section before it"},
      {"truncated in the headers", [&](auto &B) { B.resize(F.Opt + 20); }, "lies beyond the end of the image"},
      {"truncated in the sections", [&](auto &B) { B.resize(B.size() / 2); }, "lie outside the image"},
  };
  for (const auto &Case : kCases) {
    std::vector<uint8_t> Broken = Good;
    Case.Break(Broken);
    std::string Error = ErrorOf<ImageError>([&] { LoadPe32PlusImage(Broken, kDxeImageBase); });
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Case.What << " gave: " << Error;
  }
}

TEST(TeLoader, MalformedOrUnplaceableImagesAreNamed) {
  const std::vector<uint8_t> Good = BuiltImage("HalProbe32.te");
  const size_t Text = kTeHeaderSize; // the first section header
  const struct {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Break;
    // End of the flash given to the loader. One case leaves the bytes alone and lowers this to 64
    // bytes above the base, so that a good image does not fit.
    uint64_t Limit;
    const char *Error;
  } kCases[] = {
      {"x64 machine", [](auto &B) { Put<uint16_t>(B, 2, kMachineX64); }, kFlashLimit, "TE Machine is not IA-32"},
      {"stripped size below the header", [](auto &B) { Put<uint16_t>(B, 6, 8); }, kFlashLimit, "TE StrippedSize"},
      {"file offset unlike the RVA", [&](auto &B) { Put<uint32_t>(B, Text + 20, Get<uint32_t>(B, Text + 20) + 16); },
       kFlashLimit, "cannot run in place"},
      {"zero-filled tail", [&](auto &B) { Put<uint32_t>(B, Text + 8, Get<uint32_t>(B, Text + 16) + 64); }, kFlashLimit,
       "VirtualSize exceeds SizeOfRawData"},
      {"entry outside the code", [](auto &B) { Put<uint32_t>(B, 8, 0x100000); }, kFlashLimit, "TE AddressOfEntryPoint"},
      {"too large for the flash", [](auto &) {}, kFlashBase + 64, "does not fit in flash"},
      {"relocations stripped", [](auto &B) { Put<uint64_t>(B, 24, 0); }, kFlashLimit,
       "TE DataDirectory[0] (base relocations) is empty"},
      {"image base above 4 GiB", [](auto &B) { Put<uint64_t>(B, 16, 0x100400000); }, kFlashLimit, "TE ImageBase"},
      {"section data in the section table",
       [&](auto &B) {
         // StrippedSize used as both RVA and file pointer keeps the two equal, so the in-place
         // check has nothing to refuse. The section's data then starts at StrippedSize -
         // StrippedSize + 40, which is where the section table begins.
         uint32_t InTable = Get<uint16_t>(B, 6); // file offset 40
         Put<uint32_t>(B, Text + 12, InTable);
         Put<uint32_t>(B, Text + 20, InTable);
       },
       kFlashLimit, "lies in the TE header or section table"},
      {"truncated", [](auto &B) { B.resize(30); }, kFlashLimit, "lies beyond the end of the image"},
      {"not TE", [](auto &B) { Put<uint16_t>(B, 0, 0x5A4D); }, kFlashLimit, ""},
  };
  for (const auto &Case : kCases) {
    std::vector<uint8_t> Broken = Good;
    Case.Break(Broken);
    std::string Error = ErrorOf<ImageError>([&] { LoadTeImageInPlace(Broken, kFlashBase, Case.Limit); });
    // Error stays empty when the loader accepts the image, so this catches a missed refusal
    // whatever text the case expects.
    EXPECT_FALSE(Error.empty()) << Case.What;
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Case.What << " gave: " << Error;
  }
}

// Seeded random damage to real images: every mutant loads or is refused
// with an ImageError, never anything else (the sanitizer build catches
// out-of-bounds reads and writes on the way).
TEST(ImageLoaders, SurviveRandomDamage) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated with the same
  // images.
  std::mt19937 Random(20261213);
  const struct {
    const char *Name;
    bool Te;
  } kImages[] = {{"BoardDxe.efi", false}, {"HalProbe64.efi", false}, {"BoardPei.te", true}, {"HalProbe32.te", true}};
  for (const auto &Source : kImages) {
    const std::vector<uint8_t> Good = BuiltImage(Source.Name);
    size_t Loaded = 0, Refused = 0;
    for (int Round = 0; Round < 1500; Round++) {
      std::vector<uint8_t> Mutant = Good;
      // Four kinds of damage take turns: bits flipped in the first 512 bytes, where the headers
      // are; bytes overwritten anywhere; bits flipped anywhere and the file cut short; bits
      // flipped anywhere and a random 32-bit value written over.
      int Kind = Round % 4;
      size_t Span = std::min<size_t>(Mutant.size(), Kind == 0 ? 512 : Mutant.size());
      // One to four changes. They may cancel out or write the value already there, so a mutant can
      // equal the good image.
      for (int Flip = 0, Count = 1 + int(Random() % 4); Flip < Count; Flip++) {
        size_t At = Random() % Span;
        Mutant[At] = Kind == 1 ? uint8_t(Random()) : uint8_t(Mutant[At] ^ (1u << (Random() % 8)));
      }
      // The + 1 lets the length be anything from 0 to the full size, so an empty file can come up
      // too.
      if (Kind == 2) Mutant.resize(Random() % (Mutant.size() + 1));
      // Size - 3 keeps the four bytes inside the file: with 100 bytes the last start is 96, which
      // writes 96 to 99.
      if (Kind == 3 && Mutant.size() >= 8) Put<uint32_t>(Mutant, Random() % (Mutant.size() - 3), uint32_t(Random()));
      try {
        if (Source.Te) {
          // TeFlashAddress also reads the damaged headers, so it is called inside the try and its
          // refusals count as well.
          LoadTeImageInPlace(Mutant, TeFlashAddress(Mutant, kFlashBase, kFlashLimit), kFlashLimit);
        } else {
          LoadPe32PlusImage(Mutant, kDxeImageBase);
        }
        Loaded++;
      } catch (const ImageError &) {
        // Only ImageError is caught; another exception type leaves the loop and fails the test.
        Refused++;
      }
    }
    // Both outcomes must occur for each image: with no refusals the damage would miss the loaders'
    // checks, and with no loads the code after those checks would never run on a mutant.
    EXPECT_GT(Refused, 0u) << Source.Name;
    EXPECT_GT(Loaded, 0u) << Source.Name;
  }
}
} // namespace
