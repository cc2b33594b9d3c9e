/*
 * Converts GUIDs between their text form and the 16 bytes stored in firmware, where the first
 * three fields are byte-swapped; ParseGuid and GuidText undo each other, apart from braces and
 * letter case.
 */
#include "Volume/Guid.h"

#include <cctype>
#include <cstdio>

#include "Image/PeFile.h"

Guid ParseGuid(const std::string &Text) {
  std::string Plain = Text;
  if (Plain.size() == 38 && Plain.front() == '{' && Plain.back() == '}') Plain = Plain.substr(1, 36);
  auto Bad = [&] { return ImageError("'" + Text + "' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)"); };
  if (Plain.size() != 36) throw Bad();
  std::string Digits;
  for (size_t I = 0; I < Plain.size(); ++I) {
    bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    // Fails both for a dash out of place and for a missing one.
    if (Dash != (Plain[I] == '-')) throw Bad();
    if (!Dash) {
      if (!std::isxdigit(static_cast<unsigned char>(Plain[I]))) throw Bad();
      Digits += Plain[I];
    }
  }
  auto Byte = [&](size_t Index) { return uint8_t(std::stoul(Digits.substr(2 * Index, 2), nullptr, 16)); };
  // Data1, Data2 and Data3 are stored least significant byte first.
  static constexpr uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid Result;
  // Text starting 06E81C58 is stored as 58 1C E8 06.
  for (size_t I = 0; I < 16; ++I)
    Result.Bytes[I] = Byte(kOrder[I]);
  return Result;
}

std::string GuidText(const Guid &Value) {
  const auto &B = Value.Bytes;
  // Holds the 36 characters and the terminating zero.
  char Text[40];
  std::snprintf(Text, sizeof Text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[3], B[2],
                B[1], B[0], B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
  return Text;
}
