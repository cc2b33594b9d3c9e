// Firmware volumes as the PI standard lays them out: the FFS2 file system of
// firmware files, each made of sections. One reader serves imagetool and the
// emulator; a malformed volume gives an ImageError naming what is wrong.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Volume/Guid.h"

namespace Ffs {
// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}: the FFS2 file system.
inline const Guid kFileSystem2 = {
    {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr uint32_t kVolumeSignature = 0x4856465F; // "_FVH"
constexpr size_t kVolumeHeaderSize = 56;          // before the block map
constexpr uint32_t kErasePolarity = 0x800;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kFileAlignment = 8;
constexpr size_t kSectionAlignment = 4;
constexpr size_t kFileSectionHeaderSize = 4;
constexpr uint8_t kFixedChecksum = 0xAA;

// File types.
constexpr uint8_t kTypeRaw = 0x01, kTypeSecurityCore = 0x03, kTypePeiCore = 0x04, kTypeDxeCore = 0x05, kTypePeim = 0x06,
                  kTypeDriver = 0x07, kTypeVolumeImage = 0x0B, kTypePad = 0xF0;
// File attributes.
constexpr uint8_t kAttribLargeFile = 0x01, kAttribDataAlignment2 = 0x02, kAttribFixed = 0x04;
constexpr uint8_t kAttribDataAlignmentMask = 0x38, kAttribChecksum = 0x40;
// File states, as they read with erase polarity 0.
constexpr uint8_t kStateHeaderConstruction = 0x01, kStateHeaderValid = 0x02, kStateDataValid = 0x04;
constexpr uint8_t kStateMarkedForUpdate = 0x08, kStateDeleted = 0x10, kStateHeaderInvalid = 0x20;
// Section types.
constexpr uint8_t kSectionGuidDefined = 0x02, kSectionPe32 = 0x10, kSectionTe = 0x12, kSectionDxeDepex = 0x13,
                  kSectionUserInterface = 0x15, kSectionVolumeImage = 0x17, kSectionRaw = 0x19, kSectionPeiDepex = 0x1B;

// Alignment in bytes of a file's data from its attributes.
size_t DataAlignment(uint8_t Attributes);
const char *FileTypeName(uint8_t Type);
const char *SectionTypeName(uint8_t Type);
} // namespace Ffs

struct FfsSection {
  uint8_t Type = 0;
  size_t Offset = 0; // of the section's data in the volume
  std::span<const uint8_t> Data;
  size_t Start = 0; // of the section's header in the volume
};

struct FfsFile {
  Guid Name;
  uint8_t Type = 0, Attributes = 0;
  size_t Offset = 0, Size = 0; // of the header in the volume; header included
  std::vector<FfsSection> Sections;

  const FfsSection *Find(uint8_t SectionType) const;
  // The user-interface section's text, or "" without one.
  std::string UserName() const;
};

struct FirmwareVolume {
  uint64_t Length = 0;
  uint32_t Attributes = 0;
  size_t HeaderLength = 0;
  std::optional<Guid> Name;   // from the extended header, when there is one
  std::vector<FfsFile> Files; // valid files, in volume order
  size_t FreeSpace = 0;       // offset of the first byte after the last file header's file
  bool ErasedHigh() const { return (Attributes & Ffs::kErasePolarity) != 0; }
};

// Reads the volume at the start of Bytes (which may run on past it) and every
// valid file and its sections; checks the header and its checksum, the file
// system, the block map, each file's header and data checksums, size and
// alignment, and each section's length against its file.
FirmwareVolume ParseFirmwareVolume(std::span<const uint8_t> Bytes);
// The sections in Bytes[Start, End), offsets counted in Bytes; each length
// checked against End. Label leads the errors.
std::vector<FfsSection> ReadSectionList(std::span<const uint8_t> Bytes, size_t Start, size_t End,
                                        const std::string &Label);
// The 16-bit sum of the volume header that makes its checksum.
uint16_t VolumeHeaderSum(std::span<const uint8_t> Header);
// The 8-bit sum of a file header with the state and file checksum left out.
uint8_t FileHeaderSum(std::span<const uint8_t> Header);
uint8_t ByteSum(std::span<const uint8_t> Bytes);
