// Fuzzes the image loaders and the firmware volume reader: any input must
// load or be refused with an ImageError; crashes, sanitizer reports and other
// exceptions are findings.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Base/GuestLayout.h"
#include "Loading/ImageLoader.h"
#include "Volume/Depex.h"
#include "Volume/FirmwareVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::span<const uint8_t> File(Data, Size);
  try {
    LoadPe32PlusImage(File, GuestLayout::kDxeImageBase);
  } catch (const ImageError &) {
  }
  try {
    LoadTeImageInPlace(File, GuestLayout::kFlashBase, GuestLayout::kFlashLimit);
  } catch (const ImageError &) {
  }
  // A volume, its dependency expressions and its PEIM in place.
  try {
    FirmwareVolume Fv = ParseFirmwareVolume(File);
    for (const FfsFile &F : Fv.Files) {
      for (const FfsSection &S : F.Sections) {
        try {
          if (S.Type == Ffs::kSectionPeiDepex || S.Type == Ffs::kSectionDxeDepex)
            ParseDepex(S.Data, S.Type == Ffs::kSectionPeiDepex ? DepexPhase::Pei : DepexPhase::Dxe);
          if (S.Type == Ffs::kSectionTe)
            LoadTeImageInPlace(S.Data, GuestLayout::kVolumeBase + S.Offset, GuestLayout::kFlashLimit);
        } catch (const ImageError &) {
        }
      }
    }
  } catch (const ImageError &) {
  }
  return 0;
}
