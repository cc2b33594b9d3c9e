// How a consumer driver reaches BOARD_HOOK_PROTOCOL: the boot script's
// consumer step and the tests that play a consumer both go through here, so
// that they call the driver the same way on the host build and the images.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "Base/Platform.h"
#include "Board.h"

// The function in slot Slot of the installed BOARD_HOOK_PROTOCOL (0 for a
// NULL slot); nothing when the protocol is not installed.
std::optional<uint64_t> BoardHookSlot(Board &Target, Platform &P, unsigned Slot);

// What GetLanMacAddresses left in the caller's memory: the caller's buffer
// (list 1 at LAN_MAC_LIST1_OFFSET) and list 2, both 0xA5 before the call so
// that bytes the driver must not touch stay visible.
struct LanMacAnswer {
  uint64_t Status;
  std::array<uint8_t, 16> Buffer, List2;
};
// Calls GetLanMacAddresses at Function with both buffers in one DXE pool
// block, as a consumer driver would.
LanMacAnswer CallGetLanMacAddresses(Board &Target, Platform &P, uint64_t Function);
