// The LZMA GUID-defined section: its data is a 13-byte header (properties,
// dictionary size, 64-bit unpacked size) followed by an LZMA stream, packed
// and unpacked here with liblzma.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "Volume/Guid.h"

namespace LzmaSection {
// {EE4E5898-3914-4259-9D6E-DC7BD79403CF}
inline const Guid kGuid = {
    {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42, 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
// Unpacked sizes beyond this are taken for damage rather than allocated.
constexpr uint64_t kMaxUnpackedSize = 256u << 20;

// The unpacked bytes; ImageError saying what is damaged.
std::vector<uint8_t> Unpack(std::span<const uint8_t> Packed);
// Data packed with the header the unpacker reads, its size field filled in.
std::vector<uint8_t> Pack(std::span<const uint8_t> Data);
} // namespace LzmaSection
