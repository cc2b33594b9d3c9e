// GUIDs as they lie in firmware files: 16 bytes, the first three fields
// little-endian, written in the registry form 8-4-4-4-12.
#pragma once
#include <array>
#include <cstdint>
#include <string>

struct Guid {
  std::array<uint8_t, 16> Bytes{};
  bool operator==(const Guid &) const = default;
};

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces allowed); ImageError
// naming the text when it is not one.
Guid ParseGuid(const std::string &Text);
std::string GuidText(const Guid &Value);
