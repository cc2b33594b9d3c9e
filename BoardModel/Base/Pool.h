// A pool allocator over one memory region, in the manner of firmware pool
// services: blocks carry a memory type, are never moved, and freed blocks are
// not reused, so a dangling pointer keeps pointing at the freed block. Every
// block has unused guard bytes before and after it, where an overrun lands
// (the emulator reports any access to them).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

  Pool(std::string Name, uint64_t Base, uint64_t Size)
      : Name(std::move(Name)), Base(Base), Limit(Base + Size), Next(Base + kGuardBytes) {}
  // A new block of Size bytes, 16-byte aligned, or nothing when the region is
  // exhausted or a failure was injected for this allocation.
  std::optional<PoolBlock> Allocate(uint64_t Size, unsigned MemoryType);
  // Marks the block that starts at Address as freed; false if there is none.
  bool Free(uint64_t Address);
  // The block that contains Address (freed blocks included).
  const PoolBlock *Find(uint64_t Address) const;
  const std::vector<PoolBlock> &Blocks() const { return AllBlocks; }
  // Makes allocation number N (counted from 1 from now on) fail.
  void FailAllocation(unsigned N) { FailAt.push_back(Attempts + N); }
  const std::string &RegionName() const { return Name; }
  bool Contains(uint64_t Address) const { return Address >= Base && Address < Limit; }

private:
  std::string Name;
  uint64_t Base, Limit, Next;
  unsigned Attempts = 0;
  std::vector<unsigned> FailAt;
  std::vector<PoolBlock> AllBlocks;
};
