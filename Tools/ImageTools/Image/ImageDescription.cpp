/*
 * Turns an image or a firmware volume into text for a reader, reporting values as they stand
 * rather than judging them. DescribeImage prints the fields of one parsed image. DescribeVolume
 * walks a tree: DescribeVolumeInto lists a volume's files and passes their sections to
 * DescribeSections, which calls itself for unpacked LZMA data and goes back to DescribeVolumeInto
 * for a nested volume. Both append to the same string in the order of the walk, with a deeper
 * indent at each level.
 */
#include "Image/ImageDescription.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "Image/PeFile.h"
#include "Volume/Depex.h"
#include "Volume/FirmwareVolume.h"
#include "Volume/LzmaSection.h"

namespace {
// Cuts its result at 159 characters, so callers join text of open length, such as an error message
// or a dependency expression, with + instead. The values pass through C varargs: strings must be
// given as char pointers, and integers must match the pattern, hence the casts to unsigned long
// long for %llX.
std::string Format(const char *Pattern, auto... Values) {
  char Text[160];
  std::snprintf(Text, sizeof Text, Pattern, Values...);
  return Text;
}

const char *RelocationTypeName(uint8_t Type) {
  switch (Type) {
  case kRelocAbsolute: return "ABSOLUTE";
  case kRelocHighLow: return "HIGHLOW";
  case kRelocDir64: return "DIR64";
  default: return "other";
  }
}

// Names come out in table order, not bit order: 0x60000020 gives "code execute read". Bits without
// an entry are left out, and no known bit gives an empty string.
std::string SectionFlags(uint32_t Characteristics) {
  std::string Flags;
  const struct {
    uint32_t Bit;
    const char *Name;
  } kFlags[] = {{0x20, "code"},
                {0x40, "data"},
                {0x80, "zero-fill"},
                {0x02000000, "discardable"},
                {kSectionExecutable, "execute"},
                {0x40000000, "read"},
                {kSectionWritable, "write"}};
  for (const auto &F : kFlags) {
    if (Characteristics & F.Bit) Flags += std::string(Flags.empty() ? "" : " ") + F.Name;
  }
  return Flags;
}

const char *DirectoryName(const ImageInfo &Info, size_t Slot) {
  if (Info.IsTe) return Slot == 0 ? "base relocations" : "debug";
  static const char *const kNames[] = {
      "export",         "import",       "resource",       "exception", "certificate", "base relocations",
      "debug",          "architecture", "global pointer", "TLS",       "load config", "bound import",
      "import address", "delay import", "CLR runtime",    "reserved"};
  // A header may list more directories than there are names, so the index is bounded here.
  return Slot < 16 ? kNames[Slot] : "?";
}
} // namespace

std::string DescribeImage(std::span<const uint8_t> File) {
  ImageInfo Info = ParseImage(File);
  std::string Out;
  auto Line = [&](const std::string &Text) { Out += Text + "\n"; };
  const char *Machine = Info.Machine == kMachineX64 ? "x64" : Info.Machine == kMachineIa32 ? "IA-32" : "unknown";
  Line(Format("Format               %s", Info.IsTe ? "TE" : Info.IsPe32Plus ? "PE32+" : "PE32"));
  Line(Format("Machine              0x%04X (%s)", Info.Machine, Machine));
  if (Info.IsTe) {
    Line(Format("StrippedSize         0x%X", Info.StrippedSize));
  } else {
    Line(Format("TimeDateStamp        0x%08X", Info.TimeDateStamp));
    Line(Format("Characteristics      0x%04X", Info.Characteristics));
    Line(Format("DllCharacteristics   0x%04X%s", Info.DllCharacteristics,
                (Info.DllCharacteristics & kDllNxCompat) ? " (NX_COMPAT)" : ""));
  }
  Line(Format("Subsystem            %u", Info.Subsystem));
  Line(Format("ImageBase            0x%llX", static_cast<unsigned long long>(Info.ImageBase)));
  Line(Format("AddressOfEntryPoint  0x%X", Info.AddressOfEntryPoint));
  Line(Format("BaseOfCode           0x%X", Info.BaseOfCode));
  // A TE header has none of these fields.
  if (!Info.IsTe) {
    Line(Format("SectionAlignment     0x%X", Info.SectionAlignment));
    Line(Format("FileAlignment        0x%X", Info.FileAlignment));
    Line(Format("SizeOfImage          0x%X", Info.SizeOfImage));
    Line(Format("SizeOfHeaders        0x%X", Info.SizeOfHeaders));
  }
  for (size_t Slot = 0; Slot < Info.Directories.size(); Slot++) {
    const DataDirectory &D = Info.Directories[Slot];
    // Only a slot with both fields zero is skipped, so a directory with an address but no size
    // still shows. The printed number stays the slot's own index.
    if (D.Size != 0 || D.VirtualAddress != 0)
      Line(Format("DataDirectory[%zu]     0x%X, 0x%X bytes (%s)", Slot, D.VirtualAddress, D.Size,
                  DirectoryName(Info, Slot)));
  }

  Line(Format("Sections             %zu", Info.Sections.size()));
  Line("  Name     VirtAddr  VirtSize  RawOffset RawSize   Flags");
  // Stays as it is when the entry point lies outside every section.
  std::string EntrySection = "no section";
  for (const Section &S : Info.Sections) {
    Line(Format("  %-8s 0x%-7X 0x%-7X 0x%-7X 0x%-7X %s", S.Name.c_str(), S.VirtualAddress, S.VirtualSize,
                S.PointerToRawData, S.SizeOfRawData, SectionFlags(S.Characteristics).c_str()));
    uint32_t Size = S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData;
    // Subtracting after the first test avoids adding VirtualAddress and Size, which could wrap in
    // 32 bits. For a section at 0x1000 of 0x200 bytes, 0x11FF is inside and 0x1200 is not.
    if (Info.AddressOfEntryPoint >= S.VirtualAddress && Info.AddressOfEntryPoint - S.VirtualAddress < Size)
      EntrySection = "section " + S.Name;
  }

  // Unreadable relocations cost only this part of the report. ReadRelocations runs before any line
  // is added, so its failure leaves no half-written list.
  try {
    std::vector<Relocation> Relocations = ReadRelocations(File, Info);
    // The map sorts by type number, so the summary has a fixed order, for example "4 (ABSOLUTE 1,
    // DIR64 3)". The total includes padding entries, unlike the count CheckImage returns.
    std::map<uint8_t, size_t> Counts;
    for (const Relocation &R : Relocations)
      Counts[R.Type]++;
    std::string Summary;
    for (const auto &[Type, Count] : Counts)
      Summary += Format("%s%s %zu", Summary.empty() ? "" : ", ", RelocationTypeName(Type), Count);
    Line(Format("Relocations          %zu%s%s%s", Relocations.size(), Summary.empty() ? "" : " (", Summary.c_str(),
                Summary.empty() ? "" : ")"));
    for (const Relocation &R : Relocations)
      Line(Format("  0x%08X %s (type %u)", R.Rva, RelocationTypeName(R.Type), R.Type));
  } catch (const ImageError &Error) {
    Line(std::string("Relocations          unreadable: ") + Error.what());
  }
  Line(Format("Entry point          0x%X, in %s", Info.AddressOfEntryPoint, EntrySection.c_str()));
  return Out;
}

// The four signature bytes sit at offset 40, so 44 bytes are the least that can be compared.
// Nothing else is looked at; a match does not mean that ParseFirmwareVolume will accept the data.
bool LooksLikeVolume(std::span<const uint8_t> File) {
  return File.size() >= 44 && std::memcmp(File.data() + 40, "_FVH", 4) == 0;
}

namespace {
// Declared ahead because this function and DescribeSections call each other.
void DescribeVolumeInto(std::string &Text, std::span<const uint8_t> Volume, const std::string &Indent);

// Each section on a line; a volume image's volume and an LZMA section's
// unpacked sections follow theirs, indented.
void DescribeSections(std::string &Text, const std::vector<FfsSection> &Sections, const std::string &Indent) {
  for (const FfsSection &S : Sections) {
    Text +=
        Indent + Format("  section %-15s at 0x%06zX, %zu bytes", Ffs::SectionTypeName(S.Type), S.Offset, S.Data.size());
    if (S.Type == Ffs::kSectionTe) {
      ImageInfo Info = ParseImage(S.Data);
      Text += Format(", ImageBase 0x%llX", static_cast<unsigned long long>(Info.ImageBase));
    }
    if (S.Type == Ffs::kSectionPeiDepex || S.Type == Ffs::kSectionDxeDepex)
      Text +=
          ": " + DescribeDepex(ParseDepex(S.Data, S.Type == Ffs::kSectionPeiDepex ? DepexPhase::Pei : DepexPhase::Dxe));
    // Declared outside the if so that the unpacked bytes outlive it and are still there for the
    // recursive call below.
    std::vector<uint8_t> Unpacked;
    // The 20 bytes are the GUID (16), the data offset (2) and the attributes (2); the size is
    // tested before any of them is read.
    if (S.Type == Ffs::kSectionGuidDefined && S.Data.size() >= 20 &&
        std::memcmp(S.Data.data(), LzmaSection::kGuid.Bytes.data(), 16) == 0) {
      // Stored low byte first: bytes 0x18, 0x00 give 24.
      size_t DataOffset = S.Data[16] | S.Data[17] << 8;
      // The offset counts from the section's 4-byte header, which S.Data leaves out, hence the -
      // 4: an offset of 24 starts at S.Data[20], right after the attributes. A smaller one would
      // point into those fields, and one past the end would break subspan.
      if (DataOffset < 24 || DataOffset - 4 > S.Data.size())
        throw ImageError(Format("LZMA section at 0x%zX: data offset %zu is out of range", S.Offset, DataOffset));
      Unpacked = LzmaSection::Unpack(S.Data.subspan(DataOffset - 4));
      Text += Format(", LZMA, %zu bytes unpacked", Unpacked.size());
    }
    // The line is ended before any nested content, which starts on lines of its own.
    Text += "\n";
    if (!Unpacked.empty())
      DescribeSections(Text, ReadSectionList(Unpacked, 0, Unpacked.size(), "LZMA section"), Indent + "  ");
    if (S.Type == Ffs::kSectionVolumeImage) DescribeVolumeInto(Text, S.Data, Indent + "    ");
  }
}

void DescribeVolumeInto(std::string &Text, std::span<const uint8_t> Volume, const std::string &Indent) {
  FirmwareVolume Fv = ParseFirmwareVolume(Volume);
  Text += Indent + Format("Volume               FFS2, %llu bytes, erase polarity %d, %zu files",
                          static_cast<unsigned long long>(Fv.Length), Fv.ErasedHigh() ? 1 : 0, Fv.Files.size());
  if (Fv.Name) Text += ", " + GuidText(*Fv.Name);
  // FreeSpace is the offset where the free space begins, not its size: a Length of 0x10000 with
  // FreeSpace at 0xC000 leaves 16384 bytes.
  Text += Format(", %zu bytes free\n", size_t(Fv.Length - Fv.FreeSpace));
  for (const FfsFile &File : Fv.Files) {
    Text += Indent + Format("File %s  %-10s at 0x%06zX, %zu bytes  %s\n", GuidText(File.Name).c_str(),
                            Ffs::FileTypeName(File.Type), File.Offset, File.Size, File.UserName().c_str());
    DescribeSections(Text, File.Sections, Indent);
  }
}
} // namespace

// The text is returned only when the whole walk succeeds; an ImageError from any level passes to
// the caller and the lines so far are lost.
std::string DescribeVolume(std::span<const uint8_t> Volume) {
  std::string Text;
  DescribeVolumeInto(Text, Volume, "");
  return Text;
}
