/*
 * Hands out blocks by moving Used forward and never lowers it, so freeing a block gives no room
 * back. Allocate appends a record to AllBlocks, which Free and Find search from the start; freed
 * records stay, so Find can still name a stale address.
 */
#include "Base/Pool.h"

#include <algorithm>

#include "Base/Platform.h"

Pool::Pool(std::string Name, Platform &Target, uint64_t Size)
    : Name(std::move(Name)), Target(Target), Separate(Target.SeparatePoolBlocks()), Capacity(Size) {
  // Separate blocks count against the size as a region's would, so that the
  // same allocations fit on every platform.
  if (!Separate) Base = Target.AllocateRegion(this->Name, std::max<uint64_t>(Size, 16));
}

std::optional<PoolBlock> Pool::Allocate(uint64_t Size, unsigned MemoryType, std::optional<uint64_t> Counted) {
  Attempts++;
  if (std::find(FailAt.begin(), FailAt.end(), Attempts) != FailAt.end()) return std::nullopt;
  // A pool carved from one region counts what it carves.
  const uint64_t Bound = Separate ? Counted.value_or(Size) : Size;
  // Testing Used against Capacity first keeps the subtraction from wrapping when the pool is
  // smaller than the first guard. A 20-byte block takes 32 + 16 = 48 bytes.
  if (Size > Capacity || Bound > Capacity || Used > Capacity || Footprint(Bound) > Capacity - Used) return std::nullopt;
  uint64_t Address = Separate ? Target.AllocateBlock(Name, Size) : Base + Used;
  PoolBlock Block{Address, Size, MemoryType, static_cast<unsigned>(AllBlocks.size() + 1), false};
  Used += Footprint(Bound);
  AllBlocks.push_back(Block);
  return Block;
}

bool Pool::Free(uint64_t Address) {
  for (auto &Block : AllBlocks) {
    if (Block.Address == Address && !Block.Freed) {
      Block.Freed = true;
      if (Separate) Target.RetireBlock(Block.Address, Block.Size);
      return true;
    }
  }
  return false;
}

const PoolBlock *Pool::Find(uint64_t Address) const {
  for (const auto &Block : AllBlocks) {
    // An empty block still owns its first byte, so its own address finds it.
    if (Address >= Block.Address && Address < Block.Address + std::max<uint64_t>(Block.Size, 1)) return &Block;
  }
  return nullptr;
}
