/*
 * Builds a TE image from a PE32 one by writing a 40-byte header and copying the section table and
 * what follows the dropped header bytes. ConvertToTe parses and vets the input before it allocates
 * anything, and TeStrippedSize decides how many bytes go. That number sizes the output, fills the
 * header field and sets where the second copy starts, so the three must agree.
 */
#include "Image/TeConvert.h"

#include <algorithm>
#include <cstring>

namespace {
// The caller makes sure that Out reaches past Offset; naming T at the call fixes the field's
// width.
template <class T> void Put(std::vector<uint8_t> &Out, size_t Offset, T Value) {
  std::memcpy(Out.data() + Offset, &Value, sizeof Value);
}
} // namespace

// Table at 376, 3 sections and data at 512: the table ends at 496, and if the 16 bytes between are
// zero the result is 392. The data then lands at 512 + 40 - 392 = 160, right behind the 40 + 120
// bytes of header and table.
uint32_t TeStrippedSize(std::span<const uint8_t> Pe, const ImageInfo &Info) {
  const uint64_t TableEnd = Info.SectionTableOffset + uint64_t{kSectionTableEntrySize} * Info.Sections.size();
  // Capping at the file size keeps the scan for zeros below inside Pe.
  uint64_t FirstData = std::min<uint64_t>(Info.SizeOfHeaders, Pe.size());
  for (const auto &S : Info.Sections)
    if (S.SizeOfRawData != 0) FirstData = std::min<uint64_t>(FirstData, S.PointerToRawData);
  for (const auto &D : Info.Directories)
    if (D.Size != 0) FirstData = std::min<uint64_t>(FirstData, D.VirtualAddress);
  if (FirstData <= TableEnd) return Info.SectionTableOffset;
  for (uint64_t At = TableEnd; At < FirstData; At++)
    if (Pe[At] != 0) return Info.SectionTableOffset;
  return uint32_t(Info.SectionTableOffset + (FirstData - TableEnd));
}

std::vector<uint8_t> ConvertToTe(std::span<const uint8_t> Pe, const TeOptions &Options) {
  ImageInfo Info = ParseImage(Pe);
  if (Info.IsTe) throw ImageError("signature: the image is already a TE image");
  if (Info.IsPe32Plus) throw ImageError("OptionalHeader Magic: TE conversion takes a PE32 (IA-32) image");
  if (Info.Sections.size() > 255) throw ImageError("FileHeader NumberOfSections is above 255, too many for TE");
  if (Info.Subsystem > 255) throw ImageError("OptionalHeader Subsystem does not fit the TE header");
  const uint32_t StrippedSize = TeStrippedSize(Pe, Info);
  if (StrippedSize > 0xFFFF) throw ImageError("headers are too large for TE StrippedSize");
  if (Options.ForbidWritableSections) CheckNoWritableSection(Info);
  for (const auto &S : Info.Sections) {
    // A TE loader has a single shift for the whole file, so RVA and file offset must match.
    // Sections without file data have nothing to misplace.
    if (S.SizeOfRawData != 0 && S.PointerToRawData != S.VirtualAddress)
      throw ImageError("section " + S.Name +
                       ": PointerToRawData differs from VirtualAddress; link with the file "
                       "alignment equal to the section alignment so the image can run in place");
  }

  const size_t Table = kSectionTableEntrySize * Info.Sections.size();
  std::vector<uint8_t> Out(kTeHeaderSize + (Pe.size() - StrippedSize));
  Put<uint16_t>(Out, 0, kTeSignature);
  Put<uint16_t>(Out, 2, Info.Machine);
  Put<uint8_t>(Out, 4, uint8_t(Info.Sections.size()));
  Put<uint8_t>(Out, 5, uint8_t(Info.Subsystem));
  Put<uint16_t>(Out, 6, uint16_t(StrippedSize));
  Put<uint32_t>(Out, 8, Info.AddressOfEntryPoint);
  Put<uint32_t>(Out, 12, Info.BaseOfCode);
  Put<uint64_t>(Out, 16, Info.ImageBase);
  auto Directory = [&](unsigned Index) {
    // A directory the PE lacks is written as zeros.
    return Index < Info.Directories.size() ? Info.Directories[Index] : DataDirectory{};
  };
  Put<uint32_t>(Out, 24, Directory(kDirectoryBaseReloc).VirtualAddress);
  Put<uint32_t>(Out, 28, Directory(kDirectoryBaseReloc).Size);
  Put<uint32_t>(Out, 32, Directory(kDirectoryDebug).VirtualAddress);
  Put<uint32_t>(Out, 36, Directory(kDirectoryDebug).Size);
  // The section table and everything after the unused header bytes are kept
  // byte for byte.
  std::memcpy(Out.data() + kTeHeaderSize, Pe.data() + Info.SectionTableOffset, Table);
  // Skips the table and the gap: 392 + 120 = 512 in the example above.
  std::memcpy(Out.data() + kTeHeaderSize + Table, Pe.data() + StrippedSize + Table, Pe.size() - StrippedSize - Table);
  return Out;
}
