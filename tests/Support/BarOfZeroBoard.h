// A LAN controller of the port-registers family whose memory BAR reads 0,
// as text to lay over the default board: the driver reads its MAC address
// registers at their offsets from address 0 and faults at the first of them.
#pragma once
#include <cstdint>

inline constexpr char kBarOfZeroBoard[] =
    "lan-controllers:\n"
    "  - {family: port-registers, at: \"82:00.0\", mac: \"02-4C-41-4E-02-20\", functions: 2,\n"
    "     bar: 0x4000000000, bar64: true,\n"
    "     config: {0x10: 0, 0x11: 0, 0x12: 0, 0x13: 0, 0x14: 0, 0x15: 0, 0x16: 0, 0x17: 0}}\n";
// The low MAC address register of the family, read at BAR 0.
inline constexpr uint64_t kBarOfZeroFaultAddress = 0x1E2120;
