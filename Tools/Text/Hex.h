// Hexadecimal text for the host-side code (board model, emulator, image tools):
// upper-case digits, as the trace, the reports and the tools' messages print them.
#pragma once

#include <cstdint>
#include <string>

// "0x1F": with the prefix, no leading zeros.
std::string Hex(std::uint64_t Value);

// Hex(Value) added to the end of Out, without a text of its own.
void AppendHex(std::string &Out, std::uint64_t Value);

// "0000001F": Width digits at least, zero-filled, without the prefix.
std::string HexDigits(std::uint64_t Value, unsigned Width);
