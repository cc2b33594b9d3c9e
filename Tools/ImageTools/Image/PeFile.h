// Reading PE32, PE32+ and TE image headers, with every field checked against
// the size of the file. A malformed image yields an ImageError naming the
// field at fault.
#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class ImageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

constexpr uint16_t kMachineIa32 = 0x14C;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kDllNxCompat = 0x0100;
constexpr uint32_t kSectionWritable = 0x80000000u;
constexpr uint32_t kSectionExecutable = 0x20000000u;
constexpr uint8_t kRelocAbsolute = 0;
constexpr uint8_t kRelocHighLow = 3;
constexpr uint8_t kRelocDir64 = 10;
constexpr unsigned kDirectoryImport = 1;
constexpr unsigned kDirectoryBaseReloc = 5;
constexpr unsigned kDirectoryDebug = 6;
constexpr uint16_t kTeSignature = 0x5A56; // "VZ"
constexpr size_t kTeHeaderSize = 40;
constexpr size_t kSectionTableEntrySize = 40; // one entry of the PE and TE section table

struct DataDirectory {
  uint32_t VirtualAddress = 0, Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, Characteristics;
};

struct ImageInfo {
  bool IsTe = false;
  bool IsPe32Plus = false;
  uint16_t Machine = 0;
  uint16_t Subsystem = 0;
  uint16_t Characteristics = 0;    // PE file header only
  uint16_t DllCharacteristics = 0; // PE optional header only
  uint32_t TimeDateStamp = 0;      // PE file header only
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0, FileAlignment = 0, SizeOfImage = 0, SizeOfHeaders = 0;
  // File offset of the section table (40 for TE, behind its header).
  uint32_t SectionTableOffset = 0;
  // TE only: the header's StrippedSize, the PE header bytes its header stands for.
  uint32_t StrippedSize = 0;
  std::vector<DataDirectory> Directories;
  std::vector<Section> Sections;
  // Offset to add to an RVA to find its byte in the file: 0 for PE,
  // 40 - StrippedSize for TE.
  int64_t RvaToFileDelta = 0;
};

ImageInfo ParseImage(std::span<const uint8_t> File);
// File offset of the byte at an RVA; throws when no file data holds it.
uint64_t RvaToFileOffset(const ImageInfo &Info, uint32_t Rva, const char *What);
// Fails on the first writable section (a module that runs in place).
void CheckNoWritableSection(const ImageInfo &Info);
// The base relocation blocks of an image, as (RVA, type) pairs with the
// page of the block that holds each.
struct Relocation {
  uint32_t Rva;
  uint8_t Type;
  uint32_t Page = 0;
};
std::vector<Relocation> ReadRelocations(std::span<const uint8_t> File, const ImageInfo &Info);
// Adds Delta to the field relocation R names, at Offset in Bytes; ImageError
// for a type the machine does not have or a field outside Bytes.
void ApplyBaseRelocation(std::vector<uint8_t> &Bytes, uint64_t Offset, const Relocation &R, uint64_t Delta,
                         uint16_t Machine);
// The bytes of a regular file; ImageError naming the file when it is not one,
// cannot be read or is empty.
std::vector<uint8_t> ReadFile(const std::string &Path);
