// Runs the host build of the modules on the board model: firmware addresses
// are host pointers, firmware functions are called directly by the UEFI
// calling convention, and model services become host thunks.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Base/Platform.h"
#include "Board.h"
#include "BoardFiles/Scenario.h"

class HostPlatform final : public Platform {
public:
  // Installs Target as the hardware of the hosted facade for its lifetime.
  explicit HostPlatform(Board &Target);
  ~HostPlatform() override;
  HostPlatform(const HostPlatform &) = delete;
  HostPlatform &operator=(const HostPlatform &) = delete;

  Memory &Mem() override { return HostMem; }
  uint64_t Call(uint64_t Function, std::span<const uint64_t> Args) override;
  uint64_t BindService(const std::string &Name, unsigned ArgCount, ServiceHandler Handler) override;
  uint64_t AllocateRegion(const std::string &Name, uint64_t Size) override;
  // Each pool block is a host allocation of its own; a freed one stays
  // allocated and, under the address sanitizer, poisoned.
  bool SeparatePoolBlocks() const override { return true; }
  uint64_t AllocateBlock(const std::string &Name, uint64_t Size) override;
  void RetireBlock(uint64_t Address, uint64_t Size) override;
  unsigned PointerSize() const override { return 8; }
  using Platform::Call;

  // The entry points of the host build of BoardDxe and BoardPei.
  static uint64_t DxeEntry();
  static uint64_t PeiEntry();
  BootTarget Modules();
  // Puts every module global of the host build back to its load-time value.
  static void ResetModuleGlobals();

private:
  Board &Target;
  HostMemory HostMem;
  // Regions lie in anonymous memory kept in the process context (HostRegions in
  // HostPlatform.cpp): a boot maps nothing anew, and the pages a boot used
  // stay with the process, cleared, for the next (a fuzz campaign boots
  // thousands of boards).
  struct Block {
    std::unique_ptr<uint8_t[]> Bytes;
    uint64_t Size;
  };
  std::vector<Block> Blocks;
};

// Boots the host build on a board that File has been applied to, adding to
// Out as the boot goes.
void RunOnHost(Board &Target, const BoardFile &File, Report &Out);
// Applies File to the board and boots it on the host build.
Report BootOnHost(Board &Target, const BoardFile &File);
