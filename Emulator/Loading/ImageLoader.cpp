/*
 * Turns the bytes of a PE32+ or TE file into a LoadedImage at a given address. Both loaders parse
 * the headers, check them against each other, lay out the bytes, let PlaceCode record the
 * executable ranges and the entry point, and apply base relocations last. The PE32+ path builds a
 * zero-filled image indexed by RVA, while the TE path keeps the file's own layout, so there an
 * index is a file offset. TeFlashAddress computes an address that can be passed to
 * LoadTeImageInPlace. An ImageError leaves the caller with no partly built image.
 */
#include "Loading/ImageLoader.h"

#include <algorithm>
#include <cstring>

#include "Text/Hex.h"

namespace {

// Zero needs its own test because the mask alone would accept it. 0x1000 & 0xFFF is 0, but 0x1800
// & 0x17FF leaves 0x1000.
bool IsPowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// The executable sections as address ranges, and a check that the entry
// point lies in one of them.
void PlaceCode(LoadedImage &Image, const ImageInfo &Info, const char *EntryField) {
  // ImageBase must be set before this runs, since the ranges and the entry are built from it. With
  // ImageBase 0x10000, a section at RVA 0x1000 of size 0x200 gives [0x11000, 0x11200), and an
  // entry RVA of 0x1200 is refused because the end is exclusive.
  for (const auto &S : Info.Sections) {
    // A VirtualSize of zero falls back to the raw size, as in the PE32+ loader's section loop; the
    // two must agree or code would be placed but not counted as code.
    uint64_t Size = S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData;
    if ((S.Characteristics & kSectionExecutable) != 0 && Size != 0)
      Image.Code.push_back({Image.ImageBase + S.VirtualAddress, Image.ImageBase + S.VirtualAddress + Size});
  }
  if (Info.AddressOfEntryPoint == 0) throw ImageError(std::string(EntryField) + " is zero");
  Image.Entry = Image.ImageBase + Info.AddressOfEntryPoint;
  if (!Image.IsCode(Image.Entry))
    throw ImageError(std::string(EntryField) + " " + Hex(Info.AddressOfEntryPoint) + " lies in no executable section");
}
} // namespace

bool LoadedImage::IsCode(uint64_t Address) const {
  // With no ranges recorded the answer is false for every address.
  return std::any_of(Code.begin(), Code.end(),
                     [&](const CodeRange &R) { return Address >= R.Start && Address < R.End; });
}

LoadedImage LoadPe32PlusImage(std::span<const uint8_t> File, uint64_t Base, std::string Name) {
  ImageInfo Info = ParseImage(File);
  if (Info.IsTe || !Info.IsPe32Plus) throw ImageError("OptionalHeader Magic: not a PE32+ image");
  if (Info.Machine != kMachineX64) throw ImageError("FileHeader Machine is not x64");
  if (!IsPowerOfTwo(Info.SectionAlignment) || Info.SectionAlignment < 16)
    throw ImageError("OptionalHeader SectionAlignment is not a power of two of at least 16");
  if (Info.SizeOfImage == 0 || Info.SizeOfImage > kMaxLoadedImageSize)
    throw ImageError("OptionalHeader SizeOfImage is zero or larger than " + std::to_string(kMaxLoadedImageSize));
  if (Info.SizeOfHeaders > Info.SizeOfImage || Info.SizeOfHeaders > File.size())
    throw ImageError("OptionalHeader SizeOfHeaders lies beyond the image");
  // The headers in memory are what the image and its consumers read back.
  uint64_t HeadersEnd = Info.SectionTableOffset + uint64_t{kSectionTableEntrySize} * Info.Sections.size();
  // The section table ends HeadersEnd. If SizeOfHeaders were smaller, the copy below would leave
  // part of the table as zeroes in memory.
  if (Info.SizeOfHeaders < HeadersEnd)
    throw ImageError("OptionalHeader SizeOfHeaders " + Hex(Info.SizeOfHeaders) +
                     " does not cover the headers and section table (" + Hex(HeadersEnd) + " bytes)");

  LoadedImage Image;
  Image.Name = std::move(Name);
  Image.Machine = Info.Machine;
  Image.ImageBase = Image.MapStart = Base;
  // Starting from zeroes supplies the gaps between sections and the part of a section that has no
  // file data.
  Image.Bytes.assign(Info.SizeOfImage, 0);
  std::memcpy(Image.Bytes.data(), File.data(), Info.SizeOfHeaders);
  uint64_t PlacedEnd = 0; // sections lie in ascending order, apart
  for (const auto &S : Info.Sections) {
    uint64_t Size = S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData;
    // The sum is 64 bits wide, so a large VirtualAddress cannot wrap round and pass as a small
    // end.
    if (uint64_t(S.VirtualAddress) + Size > Info.SizeOfImage)
      throw ImageError("section " + S.Name + ": VirtualAddress + VirtualSize lie beyond SizeOfImage");
    if (S.VirtualAddress < Info.SizeOfHeaders && Size != 0)
      throw ImageError("section " + S.Name + ": VirtualAddress overlaps the headers");
    if (S.VirtualAddress < PlacedEnd && Size != 0)
      throw ImageError("section " + S.Name + ": VirtualAddress overlaps the section before it");
    // Empty sections neither move this mark nor are tested against it, so they may share an
    // address with a neighbour.
    if (Size != 0) PlacedEnd = S.VirtualAddress + Size;
    // The smaller size wins. VirtualSize 0x300 with 0x200 raw bytes copies 0x200 and leaves 0x100
    // zeroes; VirtualSize 0x180 with the same raw size copies only 0x180, so file padding stays
    // out of the next section.
    uint64_t Copy = std::min<uint64_t>(S.SizeOfRawData, Size);
    if (Copy != 0) std::memcpy(Image.Bytes.data() + S.VirtualAddress, File.data() + S.PointerToRawData, Copy);
  }
  PlaceCode(Image, Info, "OptionalHeader AddressOfEntryPoint");

  std::vector<Relocation> Relocations = ReadRelocations(File, Info);
  // Unsigned wrap-around is intended when Base lies below the linked base. From 0x400000 to
  // 0x10000, Delta is 2^64 - 0x3F0000, and adding it to 0x401000 modulo 2^64 gives 0x11000.
  uint64_t Delta = Base - Info.ImageBase;
  // A stripped image is still accepted at exactly its linked base, where Delta is zero and nothing
  // needs fixing.
  if (Delta != 0 && (Info.Characteristics & kFileRelocsStripped) != 0)
    throw ImageError("FileHeader Characteristics: base relocations were stripped, so the image cannot run at " +
                     Hex(Base));
  // Our images all carry relocations: one that has none would run unfixed
  // here and fault as if the firmware were wrong.
  if (Delta != 0 && (Info.Directories.size() <= kDirectoryBaseReloc || Info.Directories[kDirectoryBaseReloc].Size == 0))
    throw ImageError("OptionalHeader DataDirectory[5] (base relocations) is empty, so the image cannot run at " +
                     Hex(Base) + " instead of its ImageBase " + Hex(Info.ImageBase));
  // Absolute entries are padding in the relocation blocks and change nothing. The RVA serves
  // directly as the index because Bytes[0] is RVA 0 here.
  for (const auto &R : Relocations) {
    if (R.Type != kRelocAbsolute) ApplyBaseRelocation(Image.Bytes, R.Rva, R, Delta, Info.Machine);
  }
  return Image;
}

uint64_t TeFlashAddress(std::span<const uint8_t> File, uint64_t FlashBase, uint64_t Limit) {
  ImageInfo Info = ParseImage(File);
  if (!Info.IsTe) throw ImageError("signature: not a TE image");
  // Only the address is chosen here; whether the file fits below the limit is checked by
  // LoadTeImageInPlace.
  if (Info.Directories[0].Size != 0) return FlashBase;
  // This inverts the ImageBase formula in LoadTeImageInPlace. With ImageBase 0xFFF00000,
  // StrippedSize 0x200 and a 0x28-byte TE header, the header lies at 0xFFF001D8, and loading it
  // there gives ImageBase 0xFFF00000 again.
  uint64_t Header = Info.ImageBase + Info.StrippedSize - kTeHeaderSize;
  // Header is compared with Limit first so that Limit - Header cannot wrap.
  if (Header < FlashBase || Header >= Limit || Limit - Header < File.size())
    throw ImageError("TE DataDirectory[0] (base relocations) is empty, so the image runs only where TE ImageBase " +
                     Hex(Info.ImageBase) + " puts it: at " + Hex(Header) + ", outside flash " + Hex(FlashBase) +
                     " to " + Hex(Limit));
  return Header;
}

LoadedImage LoadTeImageInPlace(std::span<const uint8_t> File, uint64_t FlashAddress, uint64_t Limit, std::string Name) {
  ImageInfo Info = ParseImage(File);
  if (!Info.IsTe) throw ImageError("signature: not a TE image");
  if (Info.Machine != kMachineIa32) throw ImageError("TE Machine is not IA-32");
  if (Info.ImageBase > 0xFFFFFFFFu)
    throw ImageError("TE ImageBase " + Hex(Info.ImageBase) + " lies above 4 GiB, out of an IA-32 image's reach");
  if (File.size() > kMaxLoadedImageSize || FlashAddress + File.size() > Limit)
    throw ImageError("the image (" + std::to_string(File.size()) + " bytes) does not fit in flash at " +
                     Hex(FlashAddress));
  const uint64_t HeadersEnd = kTeHeaderSize + 40ull * Info.Sections.size();
  for (const auto &S : Info.Sections) {
    // The sum is signed because it can fall below zero: PointerToRawData 0x100 with an
    // RvaToFileDelta of -0x1D8 gives -0xD8, which unsigned arithmetic would turn into a huge
    // offset that passes.
    if (S.SizeOfRawData != 0 && int64_t(S.PointerToRawData) + Info.RvaToFileDelta < int64_t(HeadersEnd))
      throw ImageError("section " + S.Name + ": PointerToRawData lies in the TE header or section table");
    // Nothing is moved in flash, so one shift between RVA and file offset has to hold for every
    // section with data.
    if (S.SizeOfRawData != 0 && S.PointerToRawData != S.VirtualAddress)
      throw ImageError("section " + S.Name +
                       ": PointerToRawData differs from VirtualAddress, so it cannot run in place");
    if (S.VirtualSize > S.SizeOfRawData)
      throw ImageError("section " + S.Name + ": VirtualSize exceeds SizeOfRawData; a module running in place has " +
                       "no zero-filled memory");
  }

  LoadedImage Image;
  Image.Name = std::move(Name);
  Image.Machine = Info.Machine;
  Image.InPlace = true;
  Image.MapStart = FlashAddress;
  // The TE header stands in for StrippedSize bytes of PE headers.
  Image.ImageBase = FlashAddress + kTeHeaderSize - Info.StrippedSize;
  // The whole file is kept, TE header included, so Bytes[0] is the header at MapStart and not RVA
  // 0.
  Image.Bytes.assign(File.begin(), File.end());
  PlaceCode(Image, Info, "TE AddressOfEntryPoint");
  // PlaceCode tests the entry against section ranges only. This ties those ranges to bytes that
  // exist; an end equal to the end of the file is allowed.
  for (const auto &R : Image.Code) {
    if (!Image.Contains(R.Start) || R.End > Image.MapStart + Image.Bytes.size())
      throw ImageError("an executable section lies outside the TE file");
  }

  std::vector<Relocation> Relocations = ReadRelocations(File, Info);
  // A TE header has no flag for stripped relocations: an empty directory is
  // that flag, and such an image runs only at its ImageBase.
  uint64_t Delta = Image.ImageBase - Info.ImageBase;
  if (Delta != 0 && Info.Directories[0].Size == 0)
    throw ImageError("TE DataDirectory[0] (base relocations) is empty, so the image cannot run at " +
                     Hex(Image.ImageBase) + " instead of its ImageBase " + Hex(Info.ImageBase));
  for (const auto &R : Relocations) {
    if (R.Type == kRelocAbsolute) continue;
    // ImageBase and MapStart differ, so an RVA must be shifted to index Bytes: with an
    // RvaToFileDelta of -0x1D8, RVA 0x220 is offset 0x48.
    int64_t Offset = int64_t(R.Rva) + Info.RvaToFileDelta;
    // This also stops negative offsets, which the cast to unsigned below would turn into huge
    // ones.
    if (Offset < int64_t(kTeHeaderSize))
      throw ImageError("base relocation at RVA " + Hex(R.Rva) + " lies in the TE header");
    ApplyBaseRelocation(Image.Bytes, uint64_t(Offset), R, Delta, Info.Machine);
  }
  return Image;
}
