// The format engine of one build of BoardDxe, called on a board as the
// driver calls it: its FormatVa with the buffer, the format and the argument
// slots in the firmware's memory. On the images that is the engine inside
// the driver image, run under the emulator.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "BoardDxe/Debug/FormatEngine.h"
#include "ModuleBoard.h"
#include "Platforms/EmulatedPlatform.h"

class FormatOnBoard {
public:
  explicit FormatOnBoard(Build Which) : B(Which) {
    B.StartDxe();
    Function = Which == Build::Host ? reinterpret_cast<uint64_t>(&FormatVa)
                                    : dynamic_cast<EmulatedPlatform &>(B.DxePlatform()).Symbol("FormatVa");
  }

  Platform &P() { return B.DxePlatform(); }
  Memory &Mem() { return P().Mem(); }
  // A pool block of exactly Bytes.size() bytes holding Bytes: the emulator
  // faults on any access outside it, and so does the address sanitizer on
  // the host build.
  uint64_t Block(const std::string &Bytes) {
    std::optional<PoolBlock> Got = B.Target.Dxe().Heap().Allocate(Bytes.size(), kBootServicesData);
    if (!Got) throw std::runtime_error("the DXE pool has no room for a block of " + std::to_string(Bytes.size()));
    if (!Bytes.empty()) Mem().Write(Got->Address, Bytes.data(), Bytes.size());
    return Got->Address;
  }
  // FormatVa(Buffer, BufferSize, Format, Slots) with every address the
  // firmware's.
  UINTN Call(uint64_t Buffer, UINTN BufferSize, uint64_t Format, uint64_t Slots) {
    return UINTN(P().Call(Function, {Buffer, BufferSize, Format, Slots}));
  }
  // The slots written to Address, which must have room for them.
  void WriteSlots(uint64_t Address, std::span<const uint64_t> Slots) {
    if (!Slots.empty()) Mem().Write(Address, Slots.data(), Slots.size_bytes());
  }
  std::string Read(uint64_t Address, size_t Size) {
    std::string Bytes(Size, '\0');
    Mem().Read(Address, Bytes.data(), Size);
    return Bytes;
  }

  ModuleBoard B;
  uint64_t Function = 0;

private:
  static constexpr unsigned kBootServicesData = 4;
};
