// Drives the format engine from an array of 64-bit argument slots: FormatInto
// is called with all the slots as its variadic arguments; the engine takes
// as many as the format asks for and ignores the rest.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "BoardDxe/Debug/FormatEngine.h"

constexpr size_t kMaxFormatSlots = 16;

inline UINTN FormatSlots(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, std::span<const uint64_t> Slots) {
  if (Slots.size() > kMaxFormatSlots) throw std::invalid_argument("too many argument slots");
  uint64_t S[kMaxFormatSlots] = {};
  std::copy(Slots.begin(), Slots.end(), S);
  return FormatInto(Buffer, BufferSize, Format, S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], S[8], S[9], S[10],
                    S[11], S[12], S[13], S[14], S[15]);
}

// The whole text of a format in a buffer large enough for it.
inline std::string FormatToString(const char *Format, std::span<const uint64_t> Slots, size_t BufferSize = 512) {
  std::string Buffer(BufferSize, '\xA5');
  UINTN Length = FormatSlots(Buffer.data(), Buffer.size(), Format, Slots);
  return Buffer.substr(0, Length);
}

// A FormatVa of some build of the engine, given the slots as its argument
// list: in this calling convention a list is a pointer to its 64-bit slots.
// The engine reads as many slots as the format takes.
typedef UINTN(EFIAPI *FORMAT_VA)(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments);
inline UINTN FormatSlotsWith(FORMAT_VA Engine, CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                             std::span<const uint64_t> Slots) {
  return Engine(Buffer, BufferSize, Format, reinterpret_cast<VA_LIST>(const_cast<uint64_t *>(Slots.data())));
}

inline uint64_t Slot(const void *Pointer) { return reinterpret_cast<uint64_t>(Pointer); }
