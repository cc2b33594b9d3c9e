/*
 * Stores and loads pointers at the module's width: 8 bytes, or 4 with the value truncated on store
 * and zero-extended on load.
 */
#include "Platform.h"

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
