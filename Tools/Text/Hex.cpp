#include "Text/Hex.h"

namespace {
// The digits of Value, at least Width of them, written backwards from End;
// returns where they begin. The trace formats a number per bus access, so
// this stays clear of the printf machinery.
char *WriteDigits(std::uint64_t Value, unsigned Width, char *End) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char *At = End;
  do {
    *--At = kDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  while (unsigned(End - At) < Width)
    *--At = '0';
  return At;
}
} // namespace

std::string Hex(std::uint64_t Value) {
  char Text[18];
  char *End = Text + sizeof Text;
  char *At = WriteDigits(Value, 1, End);
  *--At = 'x';
  *--At = '0';
  return std::string(At, End);
}

void AppendHex(std::string &Out, std::uint64_t Value) {
  char Text[18];
  char *End = Text + sizeof Text;
  char *At = WriteDigits(Value, 1, End);
  *--At = 'x';
  *--At = '0';
  Out.append(At, End);
}

std::string HexDigits(std::uint64_t Value, unsigned Width) {
  char Text[16];
  char *End = Text + sizeof Text;
  return std::string(WriteDigits(Value, Width > 16 ? 16 : Width, End), End);
}
