// The engine reports a memory access that crosses a page as itself, then as
// the two aligned accesses of its size that it makes it of, which reach past
// the bytes accessed. Given every reported access in order, Repeats tells
// those two apart, so that a check sees each access once, as the firmware
// made it.
#pragma once
#include <cstdint>

class SplitAccesses {
public:
  bool Repeats(uint64_t Address, int Size) {
    if (Halves != 0 && Size == SplitSize && (Address == Low || Address == Low + uint64_t(Size))) {
      Halves--;
      return true;
    }
    Halves = 0;
    const uint64_t Page = 0x1000;
    if (Size > 1 && (Size & (Size - 1)) == 0 && Address / Page != (Address + uint64_t(Size) - 1) / Page) {
      Low = Address & ~uint64_t(Size - 1);
      SplitSize = Size;
      Halves = 2;
    }
    return false;
  }

private:
  uint64_t Low = 0;
  int SplitSize = 0;
  unsigned Halves = 0;
};
