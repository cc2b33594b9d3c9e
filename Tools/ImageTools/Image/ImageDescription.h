// A readable listing of an image: headers, data directories, sections, base
// relocations (counted by type, then each one) and the entry point.
#pragma once
#include <cstdint>
#include <span>
#include <string>

std::string DescribeImage(std::span<const uint8_t> File);
// A volume's listing: header, then each file with its type, size and
// sections, a PEIM's TE image base and each dependency expression; the
// volumes inside volume image sections, also in LZMA sections, indented.
std::string DescribeVolume(std::span<const uint8_t> Volume);
bool LooksLikeVolume(std::span<const uint8_t> File);
