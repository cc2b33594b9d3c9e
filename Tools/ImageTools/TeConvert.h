// PE32 to TE conversion: the headers before the section table give way to a
// 40-byte TE header; sections, relocations and the entry point keep their
// RVAs, so that the image can run in place at file offset = RVA - StrippedSize + 40.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "PeFile.h"

struct TeOptions {
  bool ForbidWritableSections = false;
};

std::vector<uint8_t> ConvertToTe(std::span<const uint8_t> Pe, const TeOptions &Options = {});

// Checks that an image is what a firmware volume accepts for a module of the
// given machine: subsystem, relocations present, no imports, and (for an
// execute-in-place module) no writable section. Throws ImageError.
struct ImageRequirements {
  uint16_t Machine;
  bool Pe32Plus;
  bool ForbidWritableSections;
};
void CheckImage(std::span<const uint8_t> File, const ImageRequirements &Required);
