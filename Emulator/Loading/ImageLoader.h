// Loading firmware images into memory as a loader or the flash would present
// them: a PE32+ driver copied section by section into memory at a chosen
// address, a TE module left in place where flash maps it. Both are relocated
// for their address. A malformed image gives an ImageError naming the field.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Image/PeFile.h"

struct CodeRange {
  uint64_t Start, End; // [Start, End)
};

struct LoadedImage {
  std::string Name;           // file name, for reports
  uint16_t Machine = 0;       // kMachineX64 or kMachineIa32
  uint64_t ImageBase = 0;     // address of RVA 0 after loading
  uint64_t MapStart = 0;      // address of Bytes[0]
  std::vector<uint8_t> Bytes; // the memory image, relocated
  uint64_t Entry = 0;
  std::vector<CodeRange> Code; // executable sections
  bool InPlace = false;        // runs from read-only flash

  bool Contains(uint64_t Address) const { return Address >= MapStart && Address - MapStart < Bytes.size(); }
  bool IsCode(uint64_t Address) const;
};

// The largest memory image either loader accepts.
constexpr uint64_t kMaxLoadedImageSize = 16u << 20;

// Loads a PE32+ image for the x64 processor at Base (page aligned), applying
// its base relocations.
LoadedImage LoadPe32PlusImage(std::span<const uint8_t> File, uint64_t Base, std::string Name = "image");

// Where a loose TE image lies in flash [FlashBase, Limit) to run in place: one
// without base relocations (an empty DataDirectory[0]) runs only at its
// ImageBase, so it lies where that puts its header; one with them at FlashBase.
uint64_t TeFlashAddress(std::span<const uint8_t> File, uint64_t FlashBase, uint64_t Limit);

// Places a TE image for IA-32 at FlashAddress, as it lies in flash, and
// relocates it for that address; the image must fit below Limit.
LoadedImage LoadTeImageInPlace(std::span<const uint8_t> File, uint64_t FlashAddress, uint64_t Limit,
                               std::string Name = "image");
