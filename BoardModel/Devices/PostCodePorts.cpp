/*
 * Records what the firmware writes to its two ports and recognises traps by order: a marker makes
 * the next POST code a trap code. After TrapWillNotReturn, further codes that do not follow a
 * marker are collected until enough have been seen to end the run by an exception.
 */
#include "Devices/PostCodePorts.h"

#include <cstdio>

#include "Text/Hex.h"

namespace {
std::string Hex8(uint32_t Value) { return HexDigits(Value, 8); }

std::string DisplayList(const std::vector<uint32_t> &Display) {
  std::string Out;
  for (uint32_t Value : Display)
    Out += (Out.empty() ? "" : " ") + Hex8(Value);
  return Out;
}

std::string TrapMessage(uint32_t Code, const std::vector<uint32_t> &Display) {
  std::string Message =
      "firmware trap " + Hex8(Code) + ": it never returns on hardware; the POST display showed " + DisplayList(Display);
  // Seven values are needed to judge: the seventh equals the first when the display repeats after
  // six.
  if (Display.size() > 6) Message += Display[6] == Display[0] ? " (a cycle of six)" : " (no cycle of six)";
  return Message;
}
} // namespace

// The base class is built first, so the message is made from Display before it is moved into the
// member.
FirmwareTrap::FirmwareTrap(uint32_t Code, std::vector<uint32_t> Display)
    : BoardError(TrapMessage(Code, Display)), Code(Code), Display(std::move(Display)) {}

std::string FirmwareTrap::DisplayText() const { return DisplayList(Display); }

uint64_t PostCodePorts::PortRead(uint16_t Port, unsigned) {
  const auto &Written = Port == kPostCodePort ? Codes : Markers;
  return Written.empty() ? 0 : Written.back();
}

void PostCodePorts::PortWrite(uint16_t Port, unsigned, uint64_t Value) {
  if (Port == kTrapMarkerPort) {
    Markers.push_back(Value);
    MarkerSeen = true;
    return;
  }
  Codes.push_back(Value);
  if (MarkerSeen) {
    TrapCodes.push_back(uint32_t(Value));
    // Cleared before the callback, so each marker accounts for one code only.
    MarkerSeen = false;
    if (OnTrap) OnTrap(uint32_t(Value));
    return;
  }
  if (Endless) {
    Display.push_back(uint32_t(Value));
    if (Display.size() == kDisplayValuesSeen) throw FirmwareTrap(TrapCodes.empty() ? 0 : TrapCodes.back(), Display);
  }
}

void PostCodePorts::TrapWillNotReturn() {
  Endless = true;
  Display.clear();
}
