// Fuzzes the image loaders: any input must load or be refused with an
// ImageError; crashes, sanitizer reports and other exceptions are findings.
#include <cstddef>
#include <cstdint>
#include <span>

#include "GuestLayout.h"
#include "ImageLoader.h"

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
  return 0;
}
