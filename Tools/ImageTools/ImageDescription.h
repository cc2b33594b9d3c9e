// A readable listing of an image: headers, data directories, sections, base
// relocations (counted by type, then each one) and the entry point.
#pragma once
#include <cstdint>
#include <span>
#include <string>

std::string DescribeImage(std::span<const uint8_t> File);
