/*
 * Gives platforms their default block handling and converts pointers and status codes between the
 * model's 64-bit form and the firmware's own width. PointerSize selects the form, and any size but
 * 8 is handled as 4 bytes.
 */
#include "Base/Platform.h"

#include "Base/BoardError.h"

uint64_t Platform::AllocateBlock(const std::string &Name, uint64_t) {
  throw BoardError("this platform keeps " + Name + " blocks in one region");
}

void Platform::RetireBlock(uint64_t, uint64_t) {}

void Platform::StorePointer(uint64_t Address, uint64_t Value) {
  if (PointerSize() == 8) {
    Mem().Store<uint64_t>(Address, Value);
  } else {
    Mem().Store<uint32_t>(Address, static_cast<uint32_t>(Value));
  }
}

uint64_t Platform::LoadPointer(uint64_t Address) {
  return PointerSize() == 8 ? Mem().Load<uint64_t>(Address) : Mem().Load<uint32_t>(Address);
}

uint64_t Platform::ToModuleStatus(uint64_t Status) const {
  if (PointerSize() == 8) return Status;
  // The error flag moves from bit 63 to bit 31, so 0x800000000000000E becomes 0x8000000E;
  // FromModuleStatus reverses this.
  return (Status >> 63) != 0 ? (Status & 0x7FFFFFFF) | 0x80000000 : Status & 0xFFFFFFFF;
}

uint64_t Platform::FromModuleStatus(uint64_t Status) const {
  if (PointerSize() == 8) return Status;
  Status &= 0xFFFFFFFF;
  return (Status & 0x80000000) != 0 ? (Status & 0x7FFFFFFF) | (uint64_t{1} << 63) : Status;
}
