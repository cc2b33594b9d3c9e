/*
 * Checks a PE or TE image field by field, throwing an ImageError at the first broken rule, so one
 * run reports one fault. CheckImage parses the file into an ImageInfo and hands it to one check
 * after another. Their order matters: alignments are proved usable before the layout check divides
 * by them, and the entry point is proved to lie in a section before the summary names that
 * section. CheckTeMatchesPe32 stands apart: it parses two images and compares them, without
 * running the other checks.
 */
#include "Image/ImageCheck.h"

#include <algorithm>
#include <cstring>

#include "Image/TeConvert.h"
#include "Text/Hex.h"

namespace {
// From this SectionAlignment up, CheckAlignment lets FileAlignment differ from it.
constexpr uint32_t kPageSize = 4096;
// Bytes in one debug directory entry: CheckDebugDirectory steps by it and reads the fields at
// offsets 16 and 20 inside it.
constexpr size_t kDebugEntrySize = 28;

// Value & (Value - 1) clears the lowest set bit, which leaves zero only when one bit was set:
// 0x1000 & 0xFFF is 0, but 0x1800 & 0x17FF is 0x1000. Zero would pass that test too, so it is
// refused first; CheckPeLayout later divides by the values tested here.
bool IsPowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// Bytes a section spans in memory (a zero VirtualSize means its file data).
uint64_t Extent(const Section &S) { return S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData; }

// Used only to word error messages.
std::string HeaderName(const ImageInfo &Info) { return Info.IsTe ? "TE" : "OptionalHeader"; }

// Which data directory slot holds the base relocations and the debug
// directory: TE keeps only these two.
unsigned RelocSlot(const ImageInfo &Info) { return Info.IsTe ? 0 : kDirectoryBaseReloc; }
unsigned DebugSlot(const ImageInfo &Info) { return Info.IsTe ? 1 : kDirectoryDebug; }
// A slot past the parsed directories reads as an empty one, so callers need only test Size and
// never index out of bounds.
DataDirectory Directory(const ImageInfo &Info, unsigned Slot) {
  return Slot < Info.Directories.size() ? Info.Directories[Slot] : DataDirectory{};
}
std::string DirectoryName(const ImageInfo &Info, unsigned Slot, const char *What) {
  return HeaderName(Info) + " DataDirectory[" + std::to_string(Slot) + "] (" + What + ")";
}

// The section whose memory holds [Rva, Rva + Size), or nullptr.
const Section *SectionHolding(const ImageInfo &Info, uint64_t Rva, uint64_t Size) {
  // The 64-bit parameters keep the sum of two 32-bit header values from wrapping. A section at
  // 0x1000 spanning 0x200 bytes holds 4 bytes at 0x11FC, which end at 0x1200, but not 4 bytes at
  // 0x11FD. A range that crosses from one section into the next is held by neither.
  for (const auto &S : Info.Sections) {
    if (Rva >= S.VirtualAddress && Rva + Size <= S.VirtualAddress + Extent(S)) return &S;
  }
  return nullptr;
}

// End of the image in memory: SizeOfImage for PE; the end of the last
// section for TE, which has no such field.
uint64_t ImageEnd(const ImageInfo &Info) {
  if (!Info.IsTe) return Info.SizeOfImage;
  uint64_t End = 0;
  // The maximum is taken over all sections, so the result does not depend on their order; with no
  // sections it is 0.
  for (const auto &S : Info.Sections)
    End = std::max<uint64_t>(End, S.VirtualAddress + Extent(S));
  return End;
}

// Compares the image with what the module requires. The checks that apply to both formats come
// first, because a TE image returns halfway through.
void CheckIdentity(const ImageInfo &Info, const ImageRequirements &Required) {
  std::string Machine = Info.IsTe ? "TE Machine" : "FileHeader Machine";
  if (Info.Machine != Required.Machine)
    throw ImageError(Machine + " " + Hex(Info.Machine) + " is not the module's processor type " +
                     Hex(Required.Machine));
  if (Info.IsTe && Required.Pe32Plus) throw ImageError("signature: a TE image cannot hold an x64 module");
  // A TE header stores ImageBase in 64 bits even for IA-32, so a base such as 0x100000000 can be
  // written there and has to be refused here.
  if (Info.Machine == kMachineIa32 && Info.ImageBase > 0xFFFFFFFFu)
    throw ImageError(HeaderName(Info) + " ImageBase " + Hex(Info.ImageBase) +
                     " lies above 4 GiB, out of an IA-32 image's reach");
  if (!Info.IsTe && Info.IsPe32Plus != Required.Pe32Plus)
    throw ImageError(std::string("OptionalHeader Magic is not ") + (Required.Pe32Plus ? "PE32+" : "PE32"));
  if (Info.Subsystem != kSubsystemBootServiceDriver)
    throw ImageError(HeaderName(Info) + " Subsystem " + std::to_string(Info.Subsystem) +
                     " is not an EFI boot-service driver");
  // What follows (imports, Characteristics and DllCharacteristics) exists only in PE headers.
  if (Info.IsTe) return;
  if (Directory(Info, kDirectoryImport).Size != 0)
    throw ImageError("OptionalHeader DataDirectory[1] (imports): the image imports symbols; firmware modules "
                     "import nothing");
  // Without base relocations an image can run only at its ImageBase, which is accepted just for a
  // module that runs in place. Even then the flag must agree with the directory: a stripped image
  // whose relocation directory has a nonzero Size is refused.
  if (Info.Characteristics & kFileRelocsStripped) {
    if (!Required.ForbidWritableSections)
      throw ImageError("FileHeader Characteristics: base relocations were stripped");
    if (Directory(Info, kDirectoryBaseReloc).Size != 0)
      throw ImageError("FileHeader Characteristics say the base relocations were stripped, but "
                       "OptionalHeader DataDirectory[5] holds them");
  }
  // Our link sets it on every PE image; a loader that maps data
  // non-executable may refuse an image without it.
  if (!(Info.DllCharacteristics & kDllNxCompat))
    throw ImageError("OptionalHeader DllCharacteristics " + Hex(Info.DllCharacteristics) + ": NX_COMPAT is not set");
}

// No module may have a section that is both writable and executable. The stricter ban on writable
// sections as such applies only when the requirements ask for it.
void CheckSectionFlags(const ImageInfo &Info, const ImageRequirements &Required) {
  for (const auto &S : Info.Sections) {
    if ((S.Characteristics & kSectionWritable) && (S.Characteristics & kSectionExecutable))
      throw ImageError("section " + S.Name + " Characteristics " + Hex(S.Characteristics) +
                       ": both writable and executable");
  }
  if (Required.ForbidWritableSections) CheckNoWritableSection(Info);
}

// Must pass before CheckPeLayout, which takes remainders by both alignments and would divide by
// zero if one were 0.
void CheckAlignment(const ImageInfo &Info) {
  uint32_t SectionAlign = Info.SectionAlignment, FileAlign = Info.FileAlignment;
  if (!IsPowerOfTwo(SectionAlign))
    throw ImageError("OptionalHeader SectionAlignment " + Hex(SectionAlign) + " is not a power of two");
  if (!IsPowerOfTwo(FileAlign))
    throw ImageError("OptionalHeader FileAlignment " + Hex(FileAlign) + " is not a power of two");
  // Below the page size both alignments must be equal: 0x20 with 0x20 passes, 0x20 with 0x200 does
  // not. From the page size up they may differ, as in 0x1000 with 0x200.
  if (SectionAlign < kPageSize) {
    if (FileAlign != SectionAlign)
      throw ImageError("OptionalHeader FileAlignment " + Hex(FileAlign) + " differs from SectionAlignment " +
                       Hex(SectionAlign) + ", which is below the page size");
  } else {
    if (FileAlign < 512 || FileAlign > 0x10000)
      throw ImageError("OptionalHeader FileAlignment " + Hex(FileAlign) + " is not between 512 and 64 KiB");
    // FileAlignment can be in range and still too large: 0x2000 is refused beside a
    // SectionAlignment of 0x1000.
    if (SectionAlign < FileAlign)
      throw ImageError("OptionalHeader SectionAlignment " + Hex(SectionAlign) + " is below FileAlignment " +
                       Hex(FileAlign));
  }
}

void CheckPeLayout(const ImageInfo &Info, size_t FileSize) {
  // File offset just past the last section header, the least that SizeOfHeaders may be.
  uint64_t TableEnd = Info.SectionTableOffset + kSectionTableEntrySize * Info.Sections.size();
  if (Info.SizeOfHeaders < TableEnd || Info.SizeOfHeaders > FileSize)
    throw ImageError("OptionalHeader SizeOfHeaders " + Hex(Info.SizeOfHeaders) +
                     " does not cover the headers and section table (" + Hex(TableEnd) + " bytes) within the file");
  if (Info.SizeOfHeaders % Info.FileAlignment != 0)
    throw ImageError("OptionalHeader SizeOfHeaders " + Hex(Info.SizeOfHeaders) + " is not a multiple of FileAlignment");
  // End is the first RVA still free. Starting it at SizeOfHeaders keeps the first section off the
  // headers, and moving it past each section forces the table into ascending order. After a
  // section at 0x1000 spanning 0x234 bytes it is 0x1234, so a next section at 0x1000 is refused
  // and one at 0x2000 passes. Gaps are allowed.
  uint64_t End = Info.SizeOfHeaders;
  for (const auto &S : Info.Sections) {
    if (S.VirtualAddress % Info.SectionAlignment != 0)
      throw ImageError("section " + S.Name + " VirtualAddress " + Hex(S.VirtualAddress) +
                       " is not a multiple of SectionAlignment");
    if (S.SizeOfRawData % Info.FileAlignment != 0 || S.PointerToRawData % Info.FileAlignment != 0)
      throw ImageError("section " + S.Name + " PointerToRawData/SizeOfRawData are not multiples of FileAlignment");
    if (S.VirtualAddress < End)
      throw ImageError("section " + S.Name + " VirtualAddress " + Hex(S.VirtualAddress) +
                       " overlaps the headers or the section before it");
    End = uint64_t(S.VirtualAddress) + Extent(S);
  }
  if (Info.SizeOfImage % Info.SectionAlignment != 0)
    throw ImageError("OptionalHeader SizeOfImage " + Hex(Info.SizeOfImage) + " is not a multiple of SectionAlignment " +
                     Hex(Info.SectionAlignment));
  // End now lies past the last section. If it is 0x2234 with a SectionAlignment of 0x1000, the
  // smallest SizeOfImage that passes is 0x3000; a larger multiple passes too.
  if (Info.SizeOfImage < End)
    throw ImageError("OptionalHeader SizeOfImage " + Hex(Info.SizeOfImage) + " does not cover the sections (" +
                     Hex(End) + " bytes)");
}

// The TE header and section table take the place of StrippedSize bytes of PE
// headers; the sections must follow them, in memory and in the file.
void CheckTeLayout(const ImageInfo &Info) {
  // Here TableEnd is an offset in the TE file, while TableEndRva is the same spot as an RVA, which
  // still counts the stripped headers. With a 40-byte TE header, three 40-byte table entries and a
  // StrippedSize of 0x1B8, TableEnd is 0xA0 and TableEndRva is 0x1B8 - 0x28 + 0xA0 = 0x230.
  uint64_t TableEnd = kTeHeaderSize + kSectionTableEntrySize * Info.Sections.size();
  uint64_t TableEndRva = Info.StrippedSize - kTeHeaderSize + TableEnd;
  uint64_t End = TableEndRva;
  for (const auto &S : Info.Sections) {
    if (S.VirtualAddress < End)
      throw ImageError("section " + S.Name + " VirtualAddress " + Hex(S.VirtualAddress) +
                       " overlaps the section before it, or the TE header and section table, which end at RVA " +
                       Hex(TableEndRva) + " for TE StrippedSize " + Hex(Info.StrippedSize));
    // PointerToRawData still counts from the start of the PE file, so the delta moves it into the
    // TE file: with a delta of -0x190, 0x240 becomes 0xB0. The comparison is signed because a
    // small pointer can give a sum below zero, which as an unsigned number would look huge and
    // pass. A section without file data has no position to check.
    if (S.SizeOfRawData != 0 && int64_t(S.PointerToRawData) + Info.RvaToFileDelta < int64_t(TableEnd))
      throw ImageError("section " + S.Name + " PointerToRawData " + Hex(S.PointerToRawData) +
                       " lies in the TE header or section table (TE StrippedSize " + Hex(Info.StrippedSize) + ")");
    End = uint64_t(S.VirtualAddress) + Extent(S);
  }
}

// One byte at the entry point must lie in an executable section. CheckImage relies on this when it
// later uses the section found for the same address without a null test.
void CheckEntryPoint(const ImageInfo &Info) {
  std::string Field = HeaderName(Info) + " AddressOfEntryPoint " + Hex(Info.AddressOfEntryPoint);
  const Section *S = SectionHolding(Info, Info.AddressOfEntryPoint, 1);
  if (S == nullptr) throw ImageError(Field + " lies in no section");
  if (!(S->Characteristics & kSectionExecutable))
    throw ImageError(Field + " lies in section " + S->Name + ", which is not executable");
}

// A data directory lies in one section's memory and file data.
void CheckDirectoryPlace(const ImageInfo &Info, unsigned Slot, const char *What) {
  // Fitting in the section's memory is not enough, since memory past SizeOfRawData has no bytes in
  // the file. In a section at 0x3000 with 0x1000 bytes of memory and 0x200 of file data, a
  // directory at 0x31F0 of 0x20 bytes ends at 0x3210, past 0x3200, and is refused.
  DataDirectory Dir = Directory(Info, Slot);
  if (Dir.Size == 0) return;
  const Section *S = SectionHolding(Info, Dir.VirtualAddress, Dir.Size);
  if (S == nullptr || uint64_t(Dir.VirtualAddress) + Dir.Size > uint64_t(S->VirtualAddress) + S->SizeOfRawData)
    throw ImageError(DirectoryName(Info, Slot, What) + " at " + Hex(Dir.VirtualAddress) + ", " + Hex(Dir.Size) +
                     " bytes, lies outside the file data of the image's sections");
}

void CheckRelocations(std::span<const uint8_t> File, const ImageInfo &Info) {
  unsigned Slot = RelocSlot(Info);
  DataDirectory Dir = Directory(Info, Slot);
  if (Dir.Size == 0) {
    // The linker puts the relocations in .reloc: an image that has them but
    // whose directory lost them could run only at its ImageBase.
    for (const auto &S : Info.Sections) {
      if (S.Name == ".reloc" && Extent(S) != 0)
        throw ImageError(DirectoryName(Info, Slot, "base relocations") + " is empty while section .reloc holds " +
                         std::to_string(Extent(S)) + " bytes of them");
    }
    // An image with neither a relocation directory nor a filled .reloc section passes.
    return;
  }
  // The directory's place is checked before ReadRelocations walks its blocks.
  CheckDirectoryPlace(Info, Slot, "base relocations");
  uint64_t End = ImageEnd(Info);
  for (const Relocation &R : ReadRelocations(File, Info)) {
    if (R.Page >= End)
      throw ImageError("base relocation block VirtualAddress " + Hex(R.Page) + " lies outside the image (" + Hex(End) +
                       " bytes)");
    // ABSOLUTE entries only pad a block and patch nothing, so they need no width or place; their
    // block's page has been checked above all the same.
    if (R.Type == kRelocAbsolute) continue;
    // Width is the number of bytes the loader patches. It stays 0 for a type that does not suit
    // the machine, such as HIGHLOW in an x64 image, and that is an error.
    unsigned Width = 0;
    if (Info.Machine == kMachineX64 && R.Type == kRelocDir64) Width = 8;
    if (Info.Machine == kMachineIa32 && R.Type == kRelocHighLow) Width = 4;
    if (Width == 0)
      throw ImageError("base relocation type " + std::to_string(R.Type) + " at RVA " + Hex(R.Rva) +
                       " is not valid for machine " + Hex(Info.Machine));
    // The whole patched field must fit in one section: if the section ends at 0x2000, a HIGHLOW at
    // 0x1FFC passes, but a DIR64 there would reach 0x2004.
    if (SectionHolding(Info, R.Rva, Width) == nullptr)
      throw ImageError("base relocation at RVA " + Hex(R.Rva) + " lies outside the image's sections");
  }
}

void CheckDebugDirectory(std::span<const uint8_t> File, const ImageInfo &Info) {
  unsigned Slot = DebugSlot(Info);
  DataDirectory Dir = Directory(Info, Slot);
  if (Dir.Size == 0) return;
  std::string Name = DirectoryName(Info, Slot, "debug");
  // Without this the loop below would read a partial last entry: 56 bytes make two entries, 60
  // would start a third.
  if (Dir.Size % kDebugEntrySize != 0)
    throw ImageError(Name + " Size " + Hex(Dir.Size) + " is not a whole number of entries");
  CheckDirectoryPlace(Info, Slot, "debug");
  uint64_t At = RvaToFileOffset(Info, Dir.VirtualAddress, Name.c_str());
  // Testing At first keeps the subtraction from wrapping below zero.
  if (At > File.size() || File.size() - At < Dir.Size) throw ImageError(Name + " lies beyond the end of the file");
  for (uint64_t Entry = At; Entry < At + Dir.Size; Entry += kDebugEntrySize) {
    uint32_t Size, Address;
    // An entry may start at any byte offset, so its fields are copied out rather than read through
    // a uint32_t pointer.
    std::memcpy(&Size, File.data() + Entry + 16, 4);
    std::memcpy(&Address, File.data() + Entry + 20, 4);
    // An entry with a zero address is not held to any section.
    if (Address != 0 && SectionHolding(Info, Address, Size) == nullptr)
      throw ImageError(Name + ": an entry's AddressOfRawData " + Hex(Address) + ", " + Hex(Size) +
                       " bytes, lies outside the image's sections");
  }
}

const char *MachineName(uint16_t Machine) {
  return Machine == kMachineX64 ? "x64" : Machine == kMachineIa32 ? "IA-32" : "unknown machine";
}
} // namespace

std::string CheckImage(std::span<const uint8_t> File, const ImageRequirements &Required) {
  ImageInfo Info = ParseImage(File);
  CheckIdentity(Info, Required);
  CheckSectionFlags(Info, Required);
  if (Info.IsTe) {
    CheckTeLayout(Info);
  } else {
    // Must come before CheckPeLayout, which divides by the alignments.
    CheckAlignment(Info);
    CheckPeLayout(Info, File.size());
  }
  CheckEntryPoint(Info);
  CheckRelocations(File, Info);
  CheckDebugDirectory(File, Info);

  // Padding entries are left out of the count, so three DIR64 and one ABSOLUTE are reported as 3
  // relocations.
  size_t Fixups = 0;
  for (const Relocation &R : ReadRelocations(File, Info))
    Fixups += R.Type != kRelocAbsolute;
  // Never null here, because CheckEntryPoint made the same lookup and would have thrown.
  const Section *Entry = SectionHolding(Info, Info.AddressOfEntryPoint, 1);
  return std::string(Info.IsTe         ? "TE"
                     : Info.IsPe32Plus ? "PE32+"
                                       : "PE32") +
         " " + MachineName(Info.Machine) + ", " + std::to_string(Info.Sections.size()) + " sections, " +
         std::to_string(Fixups) + " relocations, entry " + Hex(Info.AddressOfEntryPoint) + " in " + Entry->Name;
}

void CheckTeMatchesPe32(std::span<const uint8_t> Te, std::span<const uint8_t> Pe32) {
  ImageInfo T = ParseImage(Te), P = ParseImage(Pe32);
  if (!T.IsTe) throw ImageError("signature: not a TE image");
  if (P.IsTe || P.IsPe32Plus) throw ImageError("the source is not a PE32 image");
  // Takes both values as 64-bit numbers, so one helper compares fields of any width.
  auto Same = [](const char *Field, uint64_t TeValue, uint64_t PeValue) {
    if (TeValue != PeValue)
      throw ImageError(std::string("TE ") + Field + " " + Hex(TeValue) + " differs from the PE32's " + Hex(PeValue));
  };
  Same("Machine", T.Machine, P.Machine);
  Same("NumberOfSections", T.Sections.size(), P.Sections.size());
  Same("Subsystem", T.Subsystem, P.Subsystem);
  // The PE32 has no such field; the expected value is worked out from its headers.
  Same("StrippedSize", T.StrippedSize, TeStrippedSize(Pe32, P));
  Same("AddressOfEntryPoint", T.AddressOfEntryPoint, P.AddressOfEntryPoint);
  Same("BaseOfCode", T.BaseOfCode, P.BaseOfCode);
  Same("ImageBase", T.ImageBase, P.ImageBase);
  // TE slots 0 and 1 stand for the PE32's base relocation and debug slots, so they are compared
  // across different indexes.
  for (unsigned Slot : {0u, 1u}) {
    DataDirectory TeDir = Directory(T, Slot), PeDir = Directory(P, Slot == 0 ? kDirectoryBaseReloc : kDirectoryDebug);
    std::string Field = "DataDirectory[" + std::to_string(Slot) + "]";
    Same((Field + " VirtualAddress").c_str(), TeDir.VirtualAddress, PeDir.VirtualAddress);
    Same((Field + " Size").c_str(), TeDir.Size, PeDir.Size);
  }
  // The section table, then the PE32's bytes from where the TE's StrippedSize
  // puts the end of the table (unused header bytes before that are left out).
  const size_t Table = kSectionTableEntrySize * P.Sections.size(), Kept = T.StrippedSize + Table;
  // The lengths are compared first, and the || stops there on a mismatch, so the last memcmp reads
  // equally long tails. With a StrippedSize of 0x1B8 and three sections, Table is 0x78 and Kept is
  // 0x230: a PE32 of 0x1000 bytes leaves a tail of 0xDD0, and the TE must be 0x28 + 0x78 + 0xDD0 =
  // 0xE70 bytes long.
  if (Te.size() - kTeHeaderSize - Table != Pe32.size() - Kept ||
      std::memcmp(Te.data() + kTeHeaderSize, Pe32.data() + P.SectionTableOffset, Table) != 0 ||
      std::memcmp(Te.data() + kTeHeaderSize + Table, Pe32.data() + Kept, Pe32.size() - Kept) != 0)
    throw ImageError("the section table and sections differ from the PE32's after its StrippedSize bytes of headers");
}
