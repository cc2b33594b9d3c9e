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
