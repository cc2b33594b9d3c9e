// The POST-code ports: port 0x80, shown on the board's eight-digit POST
// display, and port 0xE0, which takes the trap marker. Both keep the sequence
// of values written.
//
// A trap on real hardware never returns: the firmware scrolls its code
// through the display forever. Once the processor model has told the firmware
// that it runs on hardware, this device ends the run after the display has
// gone through its cycle once, by throwing FirmwareTrap.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Base/BoardError.h"
#include "Base/Bus.h"

constexpr uint16_t kPostCodePort = 0x80;
constexpr uint16_t kTrapMarkerPort = 0xE0;

// A trap that would never have returned: its code and the display values seen.
class FirmwareTrap : public BoardError {
public:
  FirmwareTrap(uint32_t Code, std::vector<uint32_t> Display);
  const uint32_t Code;
  const std::vector<uint32_t> Display;
  // The display values as text, e.g. "680000DE 0000DEAD ...".
  std::string DisplayText() const;
};

class PostCodePorts final : public PortDevice {
public:
  uint64_t PortRead(uint16_t Port, unsigned Size) override;
  void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) override;

  // Values written to port 0x80 and port 0xE0, in order.
  const std::vector<uint64_t> &PostCodes() const { return Codes; }
  const std::vector<uint64_t> &TrapMarkers() const { return Markers; }
  // Codes put on port 0x80 right after a trap marker: the traps raised.
  const std::vector<uint32_t> &Traps() const { return TrapCodes; }

  // Called with the code of each trap as it is raised, before the firmware
  // goes on: what a debugger halted at the trap could do (inspect or mend
  // memory) happens here.
  std::function<void(uint32_t Code)> OnTrap;

  // The firmware has learnt that it runs on hardware: the trap in progress
  // will not return.
  void TrapWillNotReturn();
  // Display values after which an endless trap ends the run: one full cycle
  // and the first value of the next.
  static constexpr size_t kDisplayValuesSeen = 7;

private:
  std::vector<uint64_t> Codes, Markers;
  std::vector<uint32_t> TrapCodes;
  bool MarkerSeen = false;
  bool Endless = false;
  std::vector<uint32_t> Display;
};
