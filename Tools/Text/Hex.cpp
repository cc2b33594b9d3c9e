#include "Text/Hex.h"

#include <cstdio>

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string HexDigits(std::uint64_t Value, unsigned Width) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%0*llX", Width > 16 ? 16 : int(Width), static_cast<unsigned long long>(Value));
  return Text;
}
