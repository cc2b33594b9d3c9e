/*
 * Turns the bytes of a PE or TE file into an ImageInfo and works from that result: it maps RVAs to
 * file offsets, lists base relocations and patches relocated fields. ParseImage has to run first,
 * because the functions that take an ImageInfo rely on the section bounds and the TE shift it
 * worked out. Header and relocation reads go through Reader, which throws an ImageError naming the
 * field when the bytes run out. ReadRelocations finds its directory through RvaToFileOffset, while
 * ApplyBaseRelocation expects the caller to have mapped the entry to an offset already.
 */
#include "Image/PeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Text/Hex.h"

namespace {
// Holds a view, not a copy, so the file's bytes must outlive it.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> File) : File(File) {}
  template <class T> T At(uint64_t Offset, const char *Field) const {
    // Testing Offset first keeps the subtraction from wrapping. In a 64-byte file, a 4-byte read
    // at 61 fails because only 3 bytes remain.
    if (Offset > File.size() || File.size() - Offset < sizeof(T))
      throw ImageError(std::string(Field) + " lies beyond the end of the image (offset " + std::to_string(Offset) +
                       ", image size " + std::to_string(File.size()) + ")");
    T Value;
    // Copying allows fields at unaligned offsets, which a cast pointer would not.
    std::memcpy(&Value, File.data() + Offset, sizeof(T));
    return Value;
  }

private:
  std::span<const uint8_t> File;
};

void CheckSections(const ImageInfo &Info, size_t FileSize) {
  for (const auto &S : Info.Sections) {
    // A TE section table still holds the offsets of the PE file, so they are shifted before the
    // comparison. With StrippedSize 448, a PointerToRawData of 512 means byte 512 + 40 - 448 =
    // 104. The signed type lets a start before the file show up as negative.
    int64_t Start = int64_t(S.PointerToRawData) + (Info.IsTe ? int64_t(kTeHeaderSize) - Info.StrippedSize : 0);
    if (S.SizeOfRawData != 0 && (Start < 0 || uint64_t(Start) + S.SizeOfRawData > FileSize))
      throw ImageError("section " + S.Name + ": PointerToRawData/SizeOfRawData lie outside the image");
    if (uint64_t(S.VirtualAddress) + S.VirtualSize < S.VirtualAddress)
      throw ImageError("section " + S.Name + ": VirtualAddress + VirtualSize overflows");
  }
}

void ReadSections(const Reader &R, uint64_t Table, unsigned Count, ImageInfo &Info) {
  for (unsigned Index = 0; Index < Count; Index++) {
    uint64_t At = Table + Index * uint64_t{kSectionTableEntrySize};
    // The ninth byte stays zero, so a name that fills all 8 bytes still ends.
    char Name[9] = {};
    for (unsigned C = 0; C < 8; C++)
      Name[C] = char(R.At<uint8_t>(At + C, "section header Name"));
    Info.Sections.push_back(
        {Name, R.At<uint32_t>(At + 8, "section VirtualSize"), R.At<uint32_t>(At + 12, "section VirtualAddress"),
         R.At<uint32_t>(At + 16, "section SizeOfRawData"), R.At<uint32_t>(At + 20, "section PointerToRawData"),
         R.At<uint32_t>(At + 36, "section Characteristics")});
  }
}
} // namespace

ImageInfo ParseImage(std::span<const uint8_t> File) {
  Reader R(File);
  ImageInfo Info;
  uint16_t Magic = R.At<uint16_t>(0, "signature");
  if (Magic == kTeSignature) {
    Info.IsTe = true;
    Info.Machine = R.At<uint16_t>(2, "TE Machine");
    unsigned Count = R.At<uint8_t>(4, "TE NumberOfSections");
    Info.Subsystem = R.At<uint8_t>(5, "TE Subsystem");
    Info.StrippedSize = R.At<uint16_t>(6, "TE StrippedSize");
    Info.AddressOfEntryPoint = R.At<uint32_t>(8, "TE AddressOfEntryPoint");
    Info.BaseOfCode = R.At<uint32_t>(12, "TE BaseOfCode");
    Info.ImageBase = R.At<uint64_t>(16, "TE ImageBase");
    for (unsigned D = 0; D < 2; D++)
      Info.Directories.push_back(
          {R.At<uint32_t>(24 + 8 * D, "TE DataDirectory"), R.At<uint32_t>(28 + 8 * D, "TE DataDirectory")});
    // Keeps RvaToFileDelta at zero or below: a TE file never places a byte later than its RVA.
    if (Info.StrippedSize < kTeHeaderSize) throw ImageError("TE StrippedSize is smaller than the TE header");
    Info.SectionTableOffset = uint32_t(kTeHeaderSize);
    Info.RvaToFileDelta = int64_t(kTeHeaderSize) - Info.StrippedSize;
    ReadSections(R, kTeHeaderSize, Count, Info);
    CheckSections(Info, File.size());
    return Info;
  }
  if (Magic != 0x5A4D) throw ImageError("signature: neither an MZ (PE) nor a VZ (TE) image");
  uint32_t PeOffset = R.At<uint32_t>(0x3C, "DOS header e_lfanew");
  if (R.At<uint32_t>(PeOffset, "PE signature") != 0x00004550) throw ImageError("PE signature is not PE\\0\\0");
  // The 64-bit sum keeps a huge e_lfanew from wrapping round to a small offset that would pass the
  // bounds check.
  uint64_t Coff = PeOffset + 4ull;
  Info.Machine = R.At<uint16_t>(Coff, "FileHeader Machine");
  unsigned Count = R.At<uint16_t>(Coff + 2, "FileHeader NumberOfSections");
  uint16_t OptionalSize = R.At<uint16_t>(Coff + 16, "FileHeader SizeOfOptionalHeader");
  Info.TimeDateStamp = R.At<uint32_t>(Coff + 4, "FileHeader TimeDateStamp");
  Info.Characteristics = R.At<uint16_t>(Coff + 18, "FileHeader Characteristics");
  uint64_t Opt = Coff + 20;
  uint16_t OptMagic = R.At<uint16_t>(Opt, "OptionalHeader Magic");
  if (OptMagic != 0x10B && OptMagic != 0x20B) throw ImageError("OptionalHeader Magic is neither PE32 nor PE32+");
  Info.IsPe32Plus = OptMagic == 0x20B;
  Info.AddressOfEntryPoint = R.At<uint32_t>(Opt + 16, "OptionalHeader AddressOfEntryPoint");
  Info.BaseOfCode = R.At<uint32_t>(Opt + 20, "OptionalHeader BaseOfCode");
  // PE32 has a BaseOfData field at 24, which pushes its 4-byte ImageBase to 28; PE32+ drops that
  // field and uses all 8 bytes from 24. The fields read from 32 to 70 sit at the same offsets in
  // both.
  Info.ImageBase = Info.IsPe32Plus ? R.At<uint64_t>(Opt + 24, "OptionalHeader ImageBase")
                                   : R.At<uint32_t>(Opt + 28, "OptionalHeader ImageBase");
  Info.SectionAlignment = R.At<uint32_t>(Opt + 32, "OptionalHeader SectionAlignment");
  Info.FileAlignment = R.At<uint32_t>(Opt + 36, "OptionalHeader FileAlignment");
  Info.SizeOfImage = R.At<uint32_t>(Opt + 56, "OptionalHeader SizeOfImage");
  Info.SizeOfHeaders = R.At<uint32_t>(Opt + 60, "OptionalHeader SizeOfHeaders");
  Info.Subsystem = R.At<uint16_t>(Opt + 68, "OptionalHeader Subsystem");
  Info.DllCharacteristics = R.At<uint16_t>(Opt + 70, "OptionalHeader DllCharacteristics");
  // The four stack and heap sizes before this count are 8 bytes wide in PE32+ instead of 4, hence
  // the 16 bytes of difference.
  uint64_t DirCountAt = Opt + (Info.IsPe32Plus ? 108 : 92);
  uint32_t DirCount = R.At<uint32_t>(DirCountAt, "OptionalHeader NumberOfRvaAndSizes");
  if (DirCount > 16) throw ImageError("OptionalHeader NumberOfRvaAndSizes is above 16");
  // With 16 directories a PE32 header needs 92 + 4 + 128 = 224 bytes. A smaller declared size
  // would make the directories overlap the section table, which starts where that size ends.
  if (DirCountAt + 4 + DirCount * 8ull > Opt + OptionalSize)
    throw ImageError("FileHeader SizeOfOptionalHeader does not cover the data directories");
  for (uint32_t D = 0; D < DirCount; D++)
    Info.Directories.push_back({R.At<uint32_t>(DirCountAt + 4 + 8 * D, "DataDirectory VirtualAddress"),
                                R.At<uint32_t>(DirCountAt + 8 + 8 * D, "DataDirectory Size")});
  Info.SectionTableOffset = uint32_t(Opt + OptionalSize);
  ReadSections(R, Opt + OptionalSize, Count, Info);
  CheckSections(Info, File.size());
  return Info;
}

// Only the flag counts, so a section marked writable fails even when it is empty.
void CheckNoWritableSection(const ImageInfo &Info) {
  for (const auto &S : Info.Sections) {
    if (S.Characteristics & kSectionWritable)
      throw ImageError("section " + S.Name +
                       " is writable; a module that runs in place from flash has no writable data");
  }
}

uint64_t RvaToFileOffset(const ImageInfo &Info, uint32_t Rva, const char *What) {
  if (Info.IsTe) {
    // One shift serves the whole TE file: with StrippedSize 448, RVA 0x1000 is at 4096 - 408 =
    // 3688.
    int64_t Offset = int64_t(Rva) + Info.RvaToFileDelta;
    if (Offset < 0) throw ImageError(std::string(What) + " lies before the start of the image");
    return uint64_t(Offset);
  }
  for (const auto &S : Info.Sections) {
    // The raw size is the limit, not VirtualSize, so an RVA in the zero-filled tail of a section
    // is refused, as is one in the headers. The first comparison keeps the subtraction from
    // wrapping.
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < S.SizeOfRawData)
      return S.PointerToRawData + (Rva - S.VirtualAddress);
  }
  throw ImageError(std::string(What) + " lies in no section's file data");
}

std::vector<Relocation> ReadRelocations(std::span<const uint8_t> File, const ImageInfo &Info) {
  std::vector<Relocation> Result;
  // TE keeps just two directories, with base relocations first; PE has them at index 5. An image
  // whose list is too short yields an empty result, not an error.
  if (Info.Directories.size() <= (Info.IsTe ? 0u : kDirectoryBaseReloc)) return Result;
  DataDirectory Dir = Info.Directories[Info.IsTe ? 0 : kDirectoryBaseReloc];
  if (Dir.Size == 0) return Result;
  Reader R(File);
  uint64_t Offset = RvaToFileOffset(Info, Dir.VirtualAddress, "base relocation directory"), End = Offset + Dir.Size;
  if (End > File.size()) throw ImageError("base relocation directory lies beyond the end of the image");
  // Fewer than 8 bytes left cannot hold a block header and are ignored.
  while (Offset + 8 <= End) {
    uint32_t PageRva = R.At<uint32_t>(Offset, "relocation block VirtualAddress");
    uint32_t BlockSize = R.At<uint32_t>(Offset + 4, "relocation block SizeOfBlock");
    // The lower limit also guarantees progress, since a block size of 0 would repeat the same
    // block forever.
    if (BlockSize < 8 || Offset + BlockSize > End) throw ImageError("relocation block SizeOfBlock is out of range");
    for (uint64_t Entry = Offset + 8; Entry + 2 <= Offset + BlockSize; Entry += 2) {
      uint16_t Value = R.At<uint16_t>(Entry, "relocation entry");
      // The top 4 bits are the type and the low 12 the offset in the page: 0x3A10 in page 0x2000
      // gives type 3 at RVA 0x2A10. Padding entries of type 0 are listed too, and
      // ApplyBaseRelocation throws on them, so a caller has to skip them first.
      Result.push_back({PageRva + (Value & 0xFFFu), uint8_t(Value >> 12), PageRva});
    }
    Offset += BlockSize;
  }
  return Result;
}

void ApplyBaseRelocation(std::vector<uint8_t> &Bytes, uint64_t Offset, const Relocation &R, uint64_t Delta,
                         uint16_t Machine) {
  // Width stays 0 unless type and machine belong together, so a 32-bit relocation in an x64 image
  // is refused as well.
  unsigned Width = 0;
  if (R.Type == kRelocHighLow && Machine == kMachineIa32) Width = 4;
  if (R.Type == kRelocDir64 && Machine == kMachineX64) Width = 8;
  if (Width == 0)
    throw ImageError("base relocation type " + std::to_string(R.Type) + " at RVA " + Hex(R.Rva) +
                     " is not supported for this machine");
  if (Offset > Bytes.size() || Bytes.size() - Offset < Width)
    throw ImageError("base relocation at RVA " + Hex(R.Rva) + " lies outside the image");
  if (Width == 4) {
    uint32_t Value;
    std::memcpy(&Value, Bytes.data() + Offset, 4);
    // Unsigned wrapping makes moves to a lower base work. Going from 0xFFF00000 to 0xFFE00000, the
    // low half of Delta is 0xFFF00000, and 0xFFF01234 becomes 0xFFE01234.
    Value += static_cast<uint32_t>(Delta);
    std::memcpy(Bytes.data() + Offset, &Value, 4);
  } else {
    uint64_t Value;
    std::memcpy(&Value, Bytes.data() + Offset, 8);
    Value += Delta;
    std::memcpy(Bytes.data() + Offset, &Value, 8);
  }
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  // A directory opens as a stream and fails only when read, and a device or
  // pipe may never end: only a regular file is taken.
  std::error_code Error;
  std::filesystem::file_status Status = std::filesystem::status(Path, Error);
  if (Error) throw ImageError(Path + ": cannot read the file (" + Error.message() + ")");
  if (std::filesystem::is_directory(Status)) throw ImageError(Path + ": is a directory, not an image file");
  if (!std::filesystem::is_regular_file(Status)) throw ImageError(Path + ": is not a regular file");
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw ImageError(Path + ": cannot read the file (" + std::strerror(errno) + ")");
  try {
    // The stream buffer throws on a read error.
    std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
    // These ImageErrors pass the handler below, which takes stream failures only.
    if (In.bad()) throw ImageError(Path + ": cannot read the file");
    if (Bytes.empty()) throw ImageError(Path + ": is empty, not an image");
    return Bytes;
  } catch (const std::ios_base::failure &Failure) {
    throw ImageError(Path + ": cannot read the file (" + Failure.what() + ")");
  }
}
