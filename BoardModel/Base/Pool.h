// A pool allocator in the manner of firmware pool services: blocks carry a
// memory type, are never moved, and freed blocks are not reused, so a
// dangling pointer keeps pointing at the freed block. On a platform that
// carves blocks from one region, every block has unused guard bytes before
// and after it, where an overrun lands (the emulator reports any access to
// them); on a platform that gives each block memory of its own (the host
// build), the platform guards each block and retires freed ones. The pool's
// size bounds it the same way in both cases.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Platform;

struct PoolBlock {
  uint64_t Address;
  uint64_t Size;
  unsigned MemoryType;
  unsigned Id; // 1, 2, ... in allocation order
  bool Freed;
};

class Pool {
public:
  static constexpr uint64_t kGuardBytes = 16;

  Pool(std::string Name, Platform &Target, uint64_t Size);
  // The bytes of the pool's size that a block of Size bytes takes.
  static uint64_t Footprint(uint64_t Size) { return ((Size > 0 ? Size : 1) + 15) / 16 * 16 + kGuardBytes; }
  // A new block of Size bytes, 16-byte aligned, or nothing when the pool is
  // exhausted or a failure was injected for this allocation. Its bytes are
  // whatever the memory held: callers that hand it out fill it. Counted, when
  // given, is the size the bound counts for it instead of Size, on a pool
  // whose blocks have memory of their own.
  std::optional<PoolBlock> Allocate(uint64_t Size, unsigned MemoryType, std::optional<uint64_t> Counted = {});
  // Marks the block that starts at Address as freed; false if there is none.
  bool Free(uint64_t Address);
  // The block that contains Address (freed blocks included).
  const PoolBlock *Find(uint64_t Address) const;
  const std::vector<PoolBlock> &Blocks() const { return AllBlocks; }
  // Makes allocation number N (counted from 1 from now on) fail.
  void FailAllocation(unsigned N) { FailAt.push_back(Attempts + N); }
  const std::string &RegionName() const { return Name; }
  // Whether Address lies in the pool's region (never, when blocks have memory
  // of their own).
  bool Contains(uint64_t Address) const { return !Separate && Address >= Base && Address - Base < Capacity; }

private:
  std::string Name;
  Platform &Target;
  bool Separate;
  uint64_t Base = 0, Capacity;
  uint64_t Used = kGuardBytes; // offset of the next block from Base
  unsigned Attempts = 0;
  std::vector<unsigned> FailAt;
  std::vector<PoolBlock> AllBlocks;
};
