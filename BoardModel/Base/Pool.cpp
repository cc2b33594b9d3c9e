#include "Base/Pool.h"

#include <algorithm>

std::optional<PoolBlock> Pool::Allocate(uint64_t Size, unsigned MemoryType) {
  Attempts++;
  if (std::find(FailAt.begin(), FailAt.end(), Attempts) != FailAt.end()) return std::nullopt;
  uint64_t Rounded = (std::max<uint64_t>(Size, 1) + 15) & ~uint64_t{15};
  if (Next > Limit || Rounded + kGuardBytes > Limit - Next) return std::nullopt;
  PoolBlock Block{Next, Size, MemoryType, static_cast<unsigned>(AllBlocks.size() + 1), false};
  Next += Rounded + kGuardBytes;
  AllBlocks.push_back(Block);
  return Block;
}

bool Pool::Free(uint64_t Address) {
  for (auto &Block : AllBlocks) {
    if (Block.Address == Address && !Block.Freed) {
      Block.Freed = true;
      return true;
    }
  }
  return false;
}

const PoolBlock *Pool::Find(uint64_t Address) const {
  for (const auto &Block : AllBlocks) {
    if (Address >= Block.Address && Address < Block.Address + std::max<uint64_t>(Block.Size, 1)) return &Block;
  }
  return nullptr;
}
