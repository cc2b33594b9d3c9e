// What a client (the host build or the emulator) gives the board model to run
// one module: its memory, a way to call firmware functions, a way to turn a
// model service into a callable slot, and memory regions for the model's own
// tables and pools.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "Base/Memory.h"

using ServiceHandler = std::function<uint64_t(std::span<const uint64_t> Args)>;

class Platform {
public:
  virtual ~Platform() = default;
  virtual Memory &Mem() = 0;
  // Calls a firmware function by the module's calling convention.
  virtual uint64_t Call(uint64_t Function, std::span<const uint64_t> Args) = 0;
  // Returns the address of a callable slot that runs Handler with ArgCount
  // arguments taken by the module's calling convention.
  virtual uint64_t BindService(const std::string &Name, unsigned ArgCount, ServiceHandler Handler) = 0;
  // Reserves Size bytes of zeroed memory that the firmware can address.
  virtual uint64_t AllocateRegion(const std::string &Name, uint64_t Size) = 0;
  // Whether each pool block gets memory of its own (AllocateBlock) rather
  // than a place in one region; the host build does so, so that the address
  // sanitizer guards every block as the emulator guards the region.
  virtual bool SeparatePoolBlocks() const { return false; }
  // Memory of its own for one pool block of Size bytes, kept until the
  // platform goes.
  virtual uint64_t AllocateBlock(const std::string &Name, uint64_t Size);
  // A freed pool block: it stays allocated, so that it is never reused, and
  // any later access to it may fault.
  virtual void RetireBlock(uint64_t Address, uint64_t Size);
  // Pointer width of the module's calling convention: 8 (x64) or 4 (IA-32).
  virtual unsigned PointerSize() const = 0;

  uint64_t Call(uint64_t Function, std::initializer_list<uint64_t> Args) {
    return Call(Function, std::span<const uint64_t>(Args.begin(), Args.size()));
  }
  void StorePointer(uint64_t Address, uint64_t Value);
  uint64_t LoadPointer(uint64_t Address);
  // Status codes cross into the module in its own width: the error bit is the
  // top bit of a pointer-sized value (bit 31 on IA-32). The model keeps the
  // 64-bit encoding; these convert at the boundary.
  uint64_t ToModuleStatus(uint64_t Status) const;
  uint64_t FromModuleStatus(uint64_t Status) const;
};
