// Where the emulator puts things in guest memory, and so what a board's
// device windows must stay clear of on every build: a board that the images
// cannot run is refused by the host build too.
#pragma once
#include <cstdint>

// Guest memory layout, the same in both modes (all below 4 GiB).
namespace GuestLayout {
constexpr uint64_t kStubBase = 0x1000;   // service stubs, one RET each
constexpr uint64_t kStubSize = 0x2000;   // room for kMaxServices slots
constexpr uint64_t kReturnStub = 0x3000; // where firmware returns to the host
constexpr uint64_t kSystemBase = 0x4000; // GDT
constexpr uint64_t kStackBase = 0x10000; // the page below is a guard page
constexpr uint64_t kStackSize = 0x10000;
constexpr uint64_t kRegionBase = 0x100000; // the model's tables and pools
constexpr uint64_t kRegionLimit = 0x1F00000;
constexpr uint64_t kDxeImageBase = 0x2000000;
constexpr uint64_t kDxeImageLimit = 0x3000000; // room for the largest image the loader takes
constexpr uint64_t kFlashBase = 0xFFF00000;    // top 1 MiB below 4 GiB
constexpr uint64_t kFlashLimit = 0x100000000;
// Where the firmware volume lies in flash; its PEIM was rebased for it.
constexpr uint64_t kVolumeBase = BOARD_FLASH_VOLUME_BASE;
static_assert(kVolumeBase >= kFlashBase && kVolumeBase < kFlashLimit, "the volume lies in the flash window");

// The address ranges the emulator keeps for itself.
struct KeptRange {
  uint64_t Base, Limit; // [Base, Limit)
  const char *Name;
};
constexpr KeptRange kKeptRanges[] = {
    {0, kDxeImageLimit, "emulator's low memory (NULL page, service stubs, stack, model tables and pools, BoardDxe)"},
    {kFlashBase, kFlashLimit, "flash that BoardPei runs from"},
};
} // namespace GuestLayout
