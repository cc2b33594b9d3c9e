/*
 * Decodes a firmware volume into its files and their sections, and throws ImageError at the first
 * inconsistency it detects. ParseFirmwareVolume checks the volume header and block map, skips an
 * extended header, then walks the file headers in order and passes files that hold sections on to
 * ReadSectionList. Each size is checked before it bounds a later read, so the order of the checks
 * matters. Section data is not copied: the spans point into the caller's bytes, which must outlive
 * the result.
 */
#include "Volume/FirmwareVolume.h"

#include <algorithm>
#include <cstring>

#include "Image/PeFile.h"
#include "Text/Hex.h"

namespace {
// Copying with memcpy allows offsets that are not aligned for T. Nothing is checked here, so the
// caller must know that Offset + sizeof(T) lies within Bytes.
template <class T> T Read(std::span<const uint8_t> Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof Value);
  return Value;
}
// Least significant byte first: 20 01 00 reads as 0x120. The caller checks the bounds.
uint32_t Read24(std::span<const uint8_t> Bytes, size_t Offset) {
  return Bytes[Offset] | Bytes[Offset + 1] << 8 | Bytes[Offset + 2] << 16;
}
// Dividing instead of masking works for any nonzero alignment; AlignUp(0x4D, 8) is 0x50.
size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

std::string FileLabel(const Guid &Name, size_t Offset) { return "file " + GuidText(Name) + " at " + Hex(Offset); }

// Types whose data is a series of sections.
bool HasSections(uint8_t Type) { return Type != Ffs::kTypeRaw && Type != Ffs::kTypePad && Type != 0xFF; }

// Passes the whole volume and not just the file, so that section offsets count from the start of
// the volume. File.Size must already be known to fit.
void ReadSections(std::span<const uint8_t> Volume, FfsFile &File, const std::string &Label) {
  File.Sections = ReadSectionList(Volume, File.Offset + Ffs::kFileHeaderSize, File.Offset + File.Size, Label);
}
} // namespace

// Bits 3 to 5 pick the column and bit 1 the table: 0x18 gives 512, 0x1A gives 1048576.
size_t Ffs::DataAlignment(uint8_t Attributes) {
  static constexpr size_t kBase[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  static constexpr size_t kLarge[8] = {131072, 262144, 524288, 1048576, 2097152, 4194304, 8388608, 16777216};
  unsigned Index = (Attributes & kAttribDataAlignmentMask) >> 3;
  return (Attributes & kAttribDataAlignment2) != 0 ? kLarge[Index] : kBase[Index];
}

const char *Ffs::FileTypeName(uint8_t Type) {
  switch (Type) {
  case kTypeRaw: return "raw";
  case 0x02: return "freeform";
  case kTypeSecurityCore: return "security core";
  case kTypePeiCore: return "PEI core";
  case kTypeDxeCore: return "DXE core";
  case kTypePeim: return "PEIM";
  case kTypeDriver: return "DXE driver";
  case 0x09: return "application";
  case kTypeVolumeImage: return "volume image";
  case kTypePad: return "pad";
  default: return "other";
  }
}

const char *Ffs::SectionTypeName(uint8_t Type) {
  switch (Type) {
  case 0x01: return "compression";
  case kSectionGuidDefined: return "GUID defined";
  case kSectionPe32: return "PE32";
  case kSectionTe: return "TE";
  case kSectionDxeDepex: return "DXE dependency";
  case 0x14: return "version";
  case kSectionUserInterface: return "user interface";
  case kSectionVolumeImage: return "volume image";
  case kSectionRaw: return "raw";
  case kSectionPeiDepex: return "PEI dependency";
  default: return "other";
  }
}

// The stored checksum is part of the sum, so an intact header gives 0 modulo 65536. An odd last
// byte would be left out, which is why ParseFirmwareVolume refuses odd header lengths first.
uint16_t VolumeHeaderSum(std::span<const uint8_t> Header) {
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < Header.size(); I += 2)
    Sum = uint16_t(Sum + Read<uint16_t>(Header, I));
  return Sum;
}

uint8_t ByteSum(std::span<const uint8_t> Bytes) {
  uint8_t Sum = 0;
  for (uint8_t B : Bytes)
    Sum = uint8_t(Sum + B);
  return Sum;
}

// The header checksum itself is counted, so an intact header gives 0. Header must hold at least 24
// bytes.
uint8_t FileHeaderSum(std::span<const uint8_t> Header) {
  // The file checksum (byte 17) and the state (byte 23) change after the
  // header checksum is set, so they do not count.
  return uint8_t(ByteSum(Header.first(Ffs::kFileHeaderSize)) - Header[17] - Header[23]);
}

// End must not exceed Bytes.size(), as only End is checked against. An empty range gives an empty
// list.
std::vector<FfsSection> ReadSectionList(std::span<const uint8_t> Bytes, size_t Start, size_t End,
                                        const std::string &Label) {
  std::vector<FfsSection> Sections;
  // Padding is counted from the start of Bytes: a section at 0x60 of length 0x15 ends at 0x75 and
  // the next starts at 0x78. After the last section At may pass End, so missing tail padding is no
  // error.
  for (size_t At = Start; At < End; At = AlignUp(At, Ffs::kSectionAlignment)) {
    std::string Where = Label + ": section at " + Hex(At);
    if (End - At < Ffs::kFileSectionHeaderSize)
      throw ImageError(Where + ": " + std::to_string(End - At) + " bytes left, too few for a section header");
    size_t Size = Read24(Bytes, At), Header = Ffs::kFileSectionHeaderSize;
    if (Size == 0xFFFFFF) {
      // A large section carries its length in 32 bits after the header.
      if (End - At < 8) throw ImageError(Where + ": its extended length runs past the file");
      Size = Read<uint32_t>(Bytes, At + 4);
      Header = 8;
    }
    // Keeps Size - Header below from wrapping and makes the loop advance each time.
    if (Size < Header) throw ImageError(Where + ": length " + std::to_string(Size) + " is shorter than its header");
    if (Size > End - At)
      throw ImageError(Where + ": length " + std::to_string(Size) + " does not fit its file (" +
                       std::to_string(End - At) + " bytes left)");
    Sections.push_back({Bytes[At + 3], At + Header, Bytes.subspan(At + Header, Size - Header), At});
    At += Size;
  }
  return Sections;
}

// Returns the first match. The pointer leads into Sections and dies with it or when the vector
// changes.
const FfsSection *FfsFile::Find(uint8_t SectionType) const {
  auto It = std::find_if(Sections.begin(), Sections.end(), [&](const FfsSection &S) { return S.Type == SectionType; });
  return It == Sections.end() ? nullptr : &*It;
}

// Reads 16-bit characters up to a zero or the end of the data; those outside ASCII become '?'.
std::string FfsFile::UserName() const {
  const FfsSection *Ui = Find(Ffs::kSectionUserInterface);
  std::string Text;
  for (size_t I = 0; Ui != nullptr && I + 1 < Ui->Data.size(); I += 2) {
    uint16_t C = Read<uint16_t>(Ui->Data, I);
    if (C == 0) break;
    Text += C < 0x80 ? char(C) : '?';
  }
  return Text;
}

FirmwareVolume ParseFirmwareVolume(std::span<const uint8_t> Bytes) {
  FirmwareVolume Fv;
  // Room for the fixed header and one block map entry, which covers the fixed offsets read below.
  if (Bytes.size() < Ffs::kVolumeHeaderSize + 8)
    throw ImageError("volume: " + std::to_string(Bytes.size()) + " bytes, too few for a volume header");
  if (Read<uint32_t>(Bytes, 40) != Ffs::kVolumeSignature) throw ImageError("volume: no _FVH signature");
  Guid FileSystem;
  std::memcpy(FileSystem.Bytes.data(), Bytes.data() + 16, 16);
  if (FileSystem != Ffs::kFileSystem2) throw ImageError("volume: file system " + GuidText(FileSystem) + " is not FFS2");
  Fv.Length = Read<uint64_t>(Bytes, 32);
  Fv.Attributes = Read<uint32_t>(Bytes, 44);
  Fv.HeaderLength = Read<uint16_t>(Bytes, 48);
  if (Fv.Length > Bytes.size())
    throw ImageError("volume: FvLength " + Hex(Fv.Length) + " runs past the " + std::to_string(Bytes.size()) +
                     " bytes given");
  // The upper bound also keeps the checksum and block map reads inside Bytes, since Length was
  // checked just before.
  if (Fv.HeaderLength < Ffs::kVolumeHeaderSize + 8 || Fv.HeaderLength > Fv.Length || Fv.HeaderLength % 2 != 0)
    throw ImageError("volume: HeaderLength " + std::to_string(Fv.HeaderLength) + " is out of range");
  if (Bytes[55] != 2) throw ImageError("volume: revision " + std::to_string(Bytes[55]) + " is not 2");
  if (uint16_t Sum = VolumeHeaderSum(Bytes.first(Fv.HeaderLength)); Sum != 0)
    throw ImageError("volume: bad header checksum (the header sums to " + Hex(Sum) + ", not 0)");
  uint64_t Mapped = 0;
  size_t Map = Ffs::kVolumeHeaderSize;
  for (;; Map += 8) {
    if (Map + 8 > Fv.HeaderLength) throw ImageError("volume: the block map has no terminating entry");
    uint32_t Count = Read<uint32_t>(Bytes, Map), Length = Read<uint32_t>(Bytes, Map + 4);
    if (Count == 0 && Length == 0) break;
    // Widened before multiplying, as the product can exceed 32 bits. An entry of 16 blocks of
    // 0x1000 bytes adds 0x10000.
    Mapped += uint64_t(Count) * Length;
  }
  if (Mapped != Fv.Length)
    throw ImageError("volume: the block map covers " + Hex(Mapped) + " bytes, FvLength is " + Hex(Fv.Length));

  // From here on, bytes after the volume are out of reach and cannot be taken for files.
  std::span<const uint8_t> Volume = Bytes.first(Fv.Length);
  size_t First = Fv.HeaderLength;
  if (uint16_t Ext = Read<uint16_t>(Bytes, 52); Ext != 0) {
    // Length is at least HeaderLength, hence at least 64, so subtracting 20 cannot wrap.
    if (Ext < Fv.HeaderLength || Ext > Fv.Length - 20) throw ImageError("volume: ExtHeaderOffset is out of range");
    uint32_t ExtSize = Read<uint32_t>(Volume, Ext + 16);
    // The size counts its own fixed part of 20 bytes: a 16-byte GUID and this 4-byte field.
    if (ExtSize < 20 || ExtSize > Fv.Length - Ext) throw ImageError("volume: the extended header overruns the volume");
    // Files start after the extended header: one at 0x60 of 0x14 bytes ends at 0x74, so the first
    // file is looked for at 0x78.
    First = Ext + ExtSize;
    Fv.Name.emplace();
    std::memcpy(Fv.Name->Bytes.data(), Volume.data() + Ext, 16);
  }
  const uint8_t Erased = Fv.ErasedHigh() ? 0xFF : 0x00;
  size_t At = AlignUp(First, Ffs::kFileAlignment);
  for (; At + Ffs::kFileHeaderSize <= Fv.Length;) {
    std::span<const uint8_t> Header = Volume.subspan(At, Ffs::kFileHeaderSize);
    if (std::all_of(Header.begin(), Header.end(), [&](uint8_t B) { return B == Erased; })) break; // free space
    FfsFile File;
    std::memcpy(File.Name.Bytes.data(), Header.data(), 16);
    File.Type = Header[18];
    File.Attributes = Header[19];
    File.Offset = At;
    File.Size = Read24(Header, 20);
    std::string Label = FileLabel(File.Name, At);
    // With erase polarity 1, state bits are set by clearing them. Inverting brings them to the
    // form of the kState constants: 0xF8 becomes 0x07, header and data valid.
    uint8_t State = Fv.ErasedHigh() ? uint8_t(~Header[23]) : Header[23];
    if ((State & Ffs::kStateHeaderValid) == 0) break; // a header never completed ends the files
    if ((File.Attributes & Ffs::kAttribLargeFile) != 0) throw ImageError(Label + ": large files are not supported");
    // A smaller size would wrap the data length below, and a size of 0 would keep the walk on the
    // same header.
    if (File.Size < Ffs::kFileHeaderSize)
      throw ImageError(Label + ": size " + std::to_string(File.Size) + " is smaller than its header");
    if (File.Size > Fv.Length - At)
      throw ImageError(Label + ": size " + std::to_string(File.Size) + " overruns the volume (" +
                       std::to_string(Fv.Length - At) + " bytes left)");
    // Deleted files and those with an invalid header are skipped without checksum tests, but their
    // size still leads to the next header, so it was checked above.
    bool Valid = (State & (Ffs::kStateDeleted | Ffs::kStateHeaderInvalid)) == 0;
    if (Valid) {
      if (uint8_t Sum = FileHeaderSum(Header); Sum != 0)
        throw ImageError(Label + ": bad header checksum (the header sums to " + Hex(Sum) + ", not 0)");
      std::span<const uint8_t> Data = Volume.subspan(At + Ffs::kFileHeaderSize, File.Size - Ffs::kFileHeaderSize);
      if ((File.Attributes & Ffs::kAttribChecksum) != 0) {
        // Data and stored checksum must cancel out modulo 256.
        if (uint8_t Sum = uint8_t(ByteSum(Data) + Header[17]); Sum != 0)
          throw ImageError(Label + ": bad file checksum (the data and checksum sum to " + Hex(Sum) + ", not 0)");
      } else if (Header[17] != Ffs::kFixedChecksum) {
        throw ImageError(Label + ": bad file checksum " + Hex(Header[17]) + " (no data checksum: must be 0xAA)");
      }
      size_t Alignment = Ffs::DataAlignment(File.Attributes);
      // The data must be aligned, not the header: for 16 bytes, a header at 0x48 is right because
      // its data starts at 0x60.
      if ((At + Ffs::kFileHeaderSize) % Alignment != 0)
        throw ImageError(Label + ": its data is not aligned to " + std::to_string(Alignment) + " bytes");
      if ((State & Ffs::kStateDataValid) != 0) {
        if (HasSections(File.Type)) ReadSections(Volume, File, Label);
        Fv.Files.push_back(std::move(File));
      }
    }
    // The size is read from Header again, as File may have been moved into the list.
    At = AlignUp(At + Read24(Header, 20), Ffs::kFileAlignment);
  }
  // Rounding up can carry At past the end of a volume whose length is no multiple of 8.
  Fv.FreeSpace = std::min<size_t>(At, Fv.Length);
  return Fv;
}
