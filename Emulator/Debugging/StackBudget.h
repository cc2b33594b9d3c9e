// The stack each image may use in one entry point or callback, without the
// calls nested in it (EmulatedPlatform::StackUses): what the boot tests and
// the image fuzz targets hold every run of the images to.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

inline std::optional<uint64_t> StackBudgetOf(std::string_view ImageName) {
  if (ImageName == "BoardPei.te") return 256;
  if (ImageName == "BoardDxe.efi") return 512;
  if (ImageName == "BoardDxeDebugPrint.efi") return 1536;
  return std::nullopt;
}
