// Checks that an image is what a firmware loader accepts for a module of the
// given machine and what the PE and TE formats require: headers, alignment,
// section layout, entry point, base relocations and the debug directory. A
// failure is an ImageError naming the field at fault.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "Image/PeFile.h"

struct ImageRequirements {
  uint16_t Machine;
  bool Pe32Plus;
  // A module that runs in place from flash: no writable section, and it may
  // be linked at its place with its base relocations stripped.
  bool ForbidWritableSections;
};

// Checks File; returns a one-line summary of what it holds.
std::string CheckImage(std::span<const uint8_t> File, const ImageRequirements &Required);

// Checks that a TE image is the conversion of Pe32: every TE header field
// matches the PE32 header it stands for, and everything after the headers is
// kept byte for byte.
void CheckTeMatchesPe32(std::span<const uint8_t> Te, std::span<const uint8_t> Pe32);
