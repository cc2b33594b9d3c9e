// PE32 to TE conversion: the headers before the section table give way to a
// 40-byte TE header; sections, relocations and the entry point keep their
// RVAs, so that the image can run in place at file offset = RVA - StrippedSize + 40.
// Header bytes between the section table and the first section's data that
// hold nothing (zero, and no directory points there: a section header slot the
// linker reserved and left unused, alignment padding) are left out as well;
// StrippedSize counts them with the headers before the table, so that the
// sections follow the TE section table directly.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "Image/PeFile.h"

struct TeOptions {
  bool ForbidWritableSections = false;
};

std::vector<uint8_t> ConvertToTe(std::span<const uint8_t> Pe, const TeOptions &Options = {});
// The StrippedSize of the TE image converted from the PE32 image Pe: the
// offset of its section table plus the unused header bytes behind the table.
uint32_t TeStrippedSize(std::span<const uint8_t> Pe, const ImageInfo &Info);
