// Placing a firmware file or a whole volume into a volume of a platform
// image. The target volume is found by its name or by what it holds, also
// inside LZMA sections, which are unpacked and packed again; every size and
// checksum on the way out is fixed. A PEIM's TE image is rebased for where it
// lands. Faults of the input or a target without room give an ImageError
// saying where.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Volume/Guid.h"
#include "Volume/VolumeBuilder.h"

struct InsertTarget {
  enum Kind { PeiVolume, DxeVolume, Named } By = PeiVolume;
  Guid Name; // Named: the name in the volume's extended header
};

// "pei" (the volume that holds the PEI core), "dxe" (the one that holds the
// DXE core) or a volume name; ImageError otherwise.
InsertTarget ParseInsertTarget(const std::string &Text);

struct InsertRequest {
  InsertTarget Target;
  // Where the target volume runs, when what it holds does not tell (needed
  // for a PEIM only).
  std::optional<uint64_t> RunAddress;
  bool Replace = false; // a file of the same name becomes a pad file
  // What goes in: a module file, or else Volume in a volume image file.
  std::optional<ModuleFile> Module;
  Guid VolumeFileName;
  std::vector<uint8_t> Volume;
};

struct InsertResult {
  std::vector<uint8_t> Image;
  std::vector<std::string> Notes; // what was done, a line each
};

InsertResult InsertIntoImage(std::span<const uint8_t> Image, const InsertRequest &Request);
