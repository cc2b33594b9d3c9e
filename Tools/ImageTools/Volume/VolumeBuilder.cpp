#include "Volume/VolumeBuilder.h"

#include <algorithm>
#include <cstring>

#include "Image/PeFile.h"
#include "Text/Hex.h"
#include "Volume/FirmwareVolume.h"

namespace {
constexpr uint32_t kBlockSize = 4096;
// Readable, memory-mapped flash erased to ones; files aligned up to 16 bytes.
constexpr uint32_t kVolumeAttributes = 0x2 | 0x4 | 0x200 | 0x400 | Ffs::kErasePolarity | (4u << 16);
// Header construction, header valid and data valid, inverted for erase polarity 1.
constexpr uint8_t kValidState =
    uint8_t(~(Ffs::kStateHeaderConstruction | Ffs::kStateHeaderValid | Ffs::kStateDataValid));

template <class T> void Put(std::vector<uint8_t> &Out, size_t Offset, T Value) {
  std::memcpy(Out.data() + Offset, &Value, sizeof Value);
}
size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

void AddSection(std::vector<uint8_t> &Data, uint8_t Type, std::span<const uint8_t> Body) {
  Data.resize(AlignUp(Data.size(), Ffs::kSectionAlignment), 0);
  size_t Size = Ffs::kFileSectionHeaderSize + Body.size();
  if (Size >= 0xFFFFFF) throw ImageError("a section of " + std::to_string(Size) + " bytes is too large");
  Data.push_back(uint8_t(Size));
  Data.push_back(uint8_t(Size >> 8));
  Data.push_back(uint8_t(Size >> 16));
  Data.push_back(Type);
  Data.insert(Data.end(), Body.begin(), Body.end());
}

std::vector<uint8_t> Ucs2(const std::string &Text) {
  std::vector<uint8_t> Out;
  for (char C : Text) {
    Out.push_back(uint8_t(C));
    Out.push_back(0);
  }
  Out.insert(Out.end(), {0, 0});
  return Out;
}

// Adds a raw section to Data (which lies at DataAddress in flash) when the
// next section's body, moved by Skew, would not land on a multiple of
// Alignment there.
void PadForAlignment(std::vector<uint8_t> &Data, uint64_t DataAddress, uint64_t Alignment, int64_t Skew) {
  auto BodyAt = [&](size_t Pad) {
    return DataAddress + AlignUp(Data.size(), Ffs::kSectionAlignment) + Pad + Ffs::kFileSectionHeaderSize + Skew;
  };
  size_t Pad = 0;
  while (BodyAt(Pad) % Alignment != 0)
    Pad += Pad == 0 ? Ffs::kFileSectionHeaderSize : Ffs::kSectionAlignment;
  if (Pad != 0) AddSection(Data, Ffs::kSectionRaw, std::vector<uint8_t>(Pad - Ffs::kFileSectionHeaderSize, 0));
}

// The alignment the TE image's sections keep from their RVAs (at most 4 KiB).
uint64_t TeSectionAlignment(const ImageInfo &Info) {
  uint64_t Alignment = 4096;
  for (const auto &S : Info.Sections) {
    if (S.VirtualAddress != 0) Alignment = std::min<uint64_t>(Alignment, S.VirtualAddress & -S.VirtualAddress);
  }
  return std::max<uint64_t>(Alignment, Ffs::kSectionAlignment);
}
} // namespace

std::vector<uint8_t> MakeFile(const Guid &Name, uint8_t Type, uint8_t Attributes, std::span<const uint8_t> Data) {
  size_t Size = Ffs::kFileHeaderSize + Data.size();
  if (Size > 0xFFFFFF) throw ImageError("a file of " + std::to_string(Size) + " bytes needs the large-file form");
  std::vector<uint8_t> File(Ffs::kFileHeaderSize, 0);
  std::memcpy(File.data(), Name.Bytes.data(), 16);
  File[18] = Type;
  File[19] = Attributes;
  File[20] = uint8_t(Size);
  File[21] = uint8_t(Size >> 8);
  File[22] = uint8_t(Size >> 16);
  File[16] = uint8_t(-FileHeaderSum(File));
  File[17] = (Attributes & Ffs::kAttribChecksum) != 0 ? uint8_t(-ByteSum(Data)) : Ffs::kFixedChecksum;
  File[23] = kValidState;
  File.insert(File.end(), Data.begin(), Data.end());
  return File;
}

std::vector<uint8_t> RebaseTeImage(std::span<const uint8_t> File, uint64_t HeaderAddress) {
  ImageInfo Info = ParseImage(File);
  if (!Info.IsTe) throw ImageError("signature: not a TE image");
  uint64_t NewBase = HeaderAddress + kTeHeaderSize - Info.StrippedSize;
  if (NewBase + Info.StrippedSize > 0x100000000ull && Info.Machine == kMachineIa32)
    throw ImageError("an IA-32 image cannot run in place at " + std::to_string(HeaderAddress));
  std::vector<uint8_t> Out(File.begin(), File.end());
  uint64_t Delta = NewBase - Info.ImageBase;
  if (Delta != 0 && Info.Directories[0].Size == 0)
    throw ImageError("TE DataDirectory[0] (base relocations) is empty, so the image linked for ImageBase " +
                     Hex(Info.ImageBase) + " cannot be rebased to " + Hex(NewBase));
  for (const Relocation &R : ReadRelocations(File, Info)) {
    if (R.Type == kRelocAbsolute) continue;
    int64_t Offset = int64_t(R.Rva) + Info.RvaToFileDelta;
    if (Offset < int64_t(kTeHeaderSize)) throw ImageError("a base relocation lies in the TE header");
    ApplyBaseRelocation(Out, uint64_t(Offset), R, Delta, Info.Machine);
  }
  Put<uint64_t>(Out, 16, NewBase);
  return Out;
}

std::vector<uint8_t> BuildModuleFile(const ModuleFile &Module, uint64_t FileAddress) {
  bool Peim = Module.Type == Ffs::kTypePeim;
  if (!Peim && Module.Type != Ffs::kTypeDriver) throw ImageError(Module.Name + ": not a PEIM or a driver");
  if ((FileAddress + Ffs::kFileHeaderSize) % kModuleDataAlignment != 0)
    throw ImageError(Module.Name + ": the file's data would not be aligned to 16 bytes");
  std::vector<uint8_t> Data;
  AddSection(Data, Peim ? Ffs::kSectionPeiDepex : Ffs::kSectionDxeDepex, Module.Depex);
  if (Peim) {
    ImageInfo Info = ParseImage(Module.Image);
    if (!Info.IsTe) throw ImageError(Module.Name + ": a PEIM file takes a TE image");
    // Where the image's RVA 0 lands decides the alignment its sections keep:
    // a raw section in front moves the image to the next place that keeps it.
    uint64_t DataAddress = FileAddress + Ffs::kFileHeaderSize;
    PadForAlignment(Data, DataAddress, TeSectionAlignment(Info), int64_t(kTeHeaderSize) - Info.StrippedSize);
    uint64_t HeaderAddress = DataAddress + AlignUp(Data.size(), 4) + Ffs::kFileSectionHeaderSize;
    std::vector<uint8_t> Placed = Module.Image;
    if (Module.PlaceOnly) Put<uint64_t>(Placed, 16, HeaderAddress + kTeHeaderSize - Info.StrippedSize);
    AddSection(Data, Ffs::kSectionTe, RebaseTeImage(Placed, HeaderAddress));
  } else {
    ParseImage(Module.Image);
    AddSection(Data, Ffs::kSectionPe32, Module.Image);
  }
  AddSection(Data, Ffs::kSectionUserInterface, Ucs2(Module.Name));
  return MakeFile(Module.FileName, Module.Type, Ffs::kAttribChecksum | (1u << 3), Data);
}

std::vector<uint8_t> BuildVolumeFile(const Guid &Name, std::span<const uint8_t> Volume, uint64_t FileAddress) {
  if ((FileAddress + Ffs::kFileHeaderSize) % kModuleDataAlignment != 0)
    throw ImageError("the volume file's data would not be aligned to 16 bytes");
  FirmwareVolume Fv = ParseFirmwareVolume(Volume);
  if (Fv.Length != Volume.size())
    throw ImageError("the volume is " + std::to_string(Fv.Length) + " bytes long, the file " +
                     std::to_string(Volume.size()));
  std::vector<uint8_t> Data;
  PadForAlignment(Data, FileAddress + Ffs::kFileHeaderSize, VolumeAlignment(Fv), 0);
  AddSection(Data, Ffs::kSectionVolumeImage, Volume);
  return MakeFile(Name, Ffs::kTypeVolumeImage, Ffs::kAttribChecksum | (1u << 3), Data);
}

uint64_t VolumeAlignment(const FirmwareVolume &Volume) {
  return uint64_t(1) << std::clamp<unsigned>((Volume.Attributes >> 16) & 0x1F, 3, 16);
}

std::vector<uint8_t> BuildFirmwareVolume(const std::vector<ModuleFile> &Modules, uint64_t BaseAddress, uint64_t Size) {
  if (BaseAddress % kBlockSize != 0) throw ImageError("the volume's flash address is not 4 KiB aligned");
  const size_t HeaderLength = Ffs::kVolumeHeaderSize + 16; // one block-map entry and its terminator
  std::vector<uint8_t> Volume(HeaderLength, 0xFF);
  for (const ModuleFile &Module : Modules) {
    Volume.resize(AlignUp(Volume.size(), Ffs::kFileAlignment), 0xFF);
    size_t At = Volume.size();
    // A pad file (at least a header) fills the way to aligned data.
    while ((At + Ffs::kFileHeaderSize) % kModuleDataAlignment != 0 ||
           (At != Volume.size() && At - Volume.size() < Ffs::kFileHeaderSize))
      At += Ffs::kFileAlignment;
    if (At != Volume.size()) {
      Guid Erased;
      Erased.Bytes.fill(0xFF);
      std::vector<uint8_t> Fill(At - Volume.size() - Ffs::kFileHeaderSize, 0xFF);
      std::vector<uint8_t> Pad = MakeFile(Erased, Ffs::kTypePad, 0, Fill);
      Volume.insert(Volume.end(), Pad.begin(), Pad.end());
    }
    std::vector<uint8_t> File = BuildModuleFile(Module, BaseAddress + At);
    Volume.insert(Volume.end(), File.begin(), File.end());
  }
  uint64_t Needed = AlignUp(Volume.size(), kBlockSize);
  if (Size == 0) Size = Needed;
  if (Size % kBlockSize != 0 || Size < Needed)
    throw ImageError("a volume of " + std::to_string(Size) + " bytes: it must be whole 4 KiB blocks holding " +
                     std::to_string(Volume.size()) + " bytes");
  if (BaseAddress + Size > 0x100000000ull) throw ImageError("the volume does not fit below 4 GiB");
  Volume.resize(Size, 0xFF);
  std::fill_n(Volume.begin(), 16, 0); // the zero vector
  std::memcpy(Volume.data() + 16, Ffs::kFileSystem2.Bytes.data(), 16);
  Put<uint64_t>(Volume, 32, Size);
  Put<uint32_t>(Volume, 40, Ffs::kVolumeSignature);
  Put<uint32_t>(Volume, 44, kVolumeAttributes);
  Put<uint16_t>(Volume, 48, uint16_t(HeaderLength));
  Put<uint16_t>(Volume, 50, 0);
  Put<uint16_t>(Volume, 52, 0); // no extended header
  Volume[54] = 0;
  Volume[55] = 2; // revision
  Put<uint32_t>(Volume, 56, uint32_t(Size / kBlockSize));
  Put<uint32_t>(Volume, 60, kBlockSize);
  Put<uint64_t>(Volume, 64, 0);
  Put<uint16_t>(Volume, 50, uint16_t(-VolumeHeaderSum(std::span(Volume).first(HeaderLength))));
  return Volume;
}

uint64_t PeimRunBase(std::vector<ModuleFile> Modules, uint64_t BaseAddress) {
  for (ModuleFile &Module : Modules)
    Module.PlaceOnly = true;
  const std::vector<uint8_t> Bytes = BuildFirmwareVolume(Modules, BaseAddress);
  FirmwareVolume Volume = ParseFirmwareVolume(Bytes); // refers into Bytes
  for (const FfsFile &File : Volume.Files) {
    if (const FfsSection *Te = File.Type == Ffs::kTypePeim ? File.Find(Ffs::kSectionTe) : nullptr)
      return ParseImage(Te->Data).ImageBase;
  }
  throw ImageError("the volume holds no PEIM");
}
