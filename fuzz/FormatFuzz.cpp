// Fuzzes the format engine with arbitrary formats and buffer sizes. Every
// argument slot points into one NUL-terminated blob that also reads as a
// 2-byte string, a GUID and a time, so any directive may take any slot.
// Checks: the engine writes exactly what its frozen earlier copy writes
// (FormatOracle.cpp) at a large and at the given buffer size, the result fits
// the buffer and is followed by the NUL, nothing is written past the buffer
// (the address sanitizer watches it), and a smaller buffer gets a prefix of
// what a larger one gets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FormatSlots.h"
#include "tests/BoardDxe/Debug/FormatOracle.h"

namespace {
constexpr size_t kBlobText = 32;
constexpr size_t kLargeBuffer = 4096;

// Keeps only as much format as the slots can feed: a directive takes at most
// one slot plus one per '*'.
size_t FedLength(const char *Format, size_t Length) {
  size_t Slots = 0;
  for (size_t Index = 0; Index < Length; Index++) {
    if (Format[Index] == '%' || Format[Index] == '*') Slots++;
    if (Slots > kMaxFormatSlots) return Index;
  }
  return Length;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) return 0;
  const size_t BufferSize = 1 + ((size_t(Data[0]) << 8 | Data[1]) % 1024);
  Data += 2;
  Size -= 2;

  alignas(16) uint8_t Blob[kBlobText + 4 * kMaxFormatSlots + 32] = {};
  size_t TextLength = Size < kBlobText ? Size : kBlobText;
  std::memcpy(Blob, Data, TextLength);
  Data += TextLength;
  Size -= TextLength;

  std::string Format(reinterpret_cast<const char *>(Data), Size);
  Format.resize(FedLength(Format.c_str(), std::strlen(Format.c_str())));

  uint64_t Slots[kMaxFormatSlots];
  for (size_t Index = 0; Index < kMaxFormatSlots; Index++)
    Slots[Index] = Slot(Blob + 4 * Index); // aligned for the GUID's 32-bit field

  std::vector<char> Large(kLargeBuffer, '\xA5'), FrozenLarge(kLargeBuffer, '\xA5');
  UINTN Full = FormatSlots(Large.data(), Large.size(), Format.c_str(), Slots);
  std::vector<char> Small(BufferSize, '\xA5'),
      FrozenSmall(BufferSize, '\xA5'); // exact size: the sanitizer sees any overrun
  UINTN Cut = FormatSlots(Small.data(), Small.size(), Format.c_str(), Slots);
  if (FormatSlotsWith(FormatOracle::FormatVa, FrozenLarge.data(), FrozenLarge.size(), Format.c_str(), Slots) != Full ||
      FormatSlotsWith(FormatOracle::FormatVa, FrozenSmall.data(), FrozenSmall.size(), Format.c_str(), Slots) != Cut ||
      Large != FrozenLarge || Small != FrozenSmall)
    std::abort();
  if (Full >= Large.size() || Large[Full] != 0) std::abort();
  if (Cut >= Small.size() || Small[Cut] != 0) std::abort();
  if (Full < Large.size() - 1 && Cut != (Full < BufferSize - 1 ? Full : BufferSize - 1)) std::abort();
  if (std::memcmp(Small.data(), Large.data(), Cut) != 0) std::abort();
  return 0;
}
