/*
 * Maps port and memory-mapped accesses to register numbers and models a transmitter whose time is
 * counted in line status reads. Under the Slow model a transmitted byte arms two countdowns, and
 * each status read moves them one step, so firmware that stops polling sees no progress. The FIFO
 * fill, the countdowns and the sent text are shared by both access paths.
 */
#include "Devices/Uart16550.h"

#include <algorithm>

namespace {
constexpr unsigned kTransmit = 0, kLineControl = 3, kLineStatus = 5, kScratch = 7;
constexpr uint8_t kDataReady = 0x01, kHoldingEmpty = 0x20, kTransmitterEmpty = 0x40;
} // namespace

uint8_t Uart16550::ReadRegister(unsigned Register) {
  switch (Register) {
  case kLineStatus: {
    StatusReads++;
    return TransmitStatus() | (Input.empty() ? 0 : kDataReady);
  }
  case kTransmit: { // the receive buffer, when read
    if ((LineControl & 0x80) != 0 || Input.empty()) return 0;
    uint8_t Byte = uint8_t(Input.front());
    Input.erase(0, 1);
    return Byte;
  }
  case kLineControl: return LineControl;
  case kScratch: return Scratch;
  default: return 0;
  }
}

// With BusyReads 2 and EmptyReads 3 under Slow, the three calls after a byte return 0, 0x20 and
// 0x60. The FIFO empties in one go when Countdown reaches 0, however many bytes it held.
uint8_t Uart16550::TransmitStatus() {
  if (Model == TransmitModel::Never) return 0;
  if (Model == TransmitModel::Ready) return kHoldingEmpty | kTransmitterEmpty;
  if (Pending != 0 && Countdown > 0 && --Countdown == 0) Pending = 0;
  if (ShiftCountdown > 0) ShiftCountdown--;
  if (Pending != 0) return 0;
  return ShiftCountdown == 0 ? kHoldingEmpty | kTransmitterEmpty : kHoldingEmpty;
}

void Uart16550::WriteRegister(unsigned Register, uint8_t Value) {
  switch (Register) {
  case kTransmit:
    if ((LineControl & 0x80) != 0) return; // divisor latch, set up by earlier firmware
    if (Model != TransmitModel::Ready && Pending >= kFifoDepth) {
      Lost++;
      return;
    }
    Text.push_back(char(Value));
    if (Model == TransmitModel::Slow) {
      Pending++;
      Countdown = BusyReads;
      ShiftCountdown = std::max(BusyReads, EmptyReads);
      // TransmitStatus never acts on a countdown that starts at 0, so the FIFO is emptied here.
      if (BusyReads == 0) Pending = 0;
    } else if (Model == TransmitModel::Never) {
      Pending++;
    }
    return;
  case kLineControl: LineControl = Value; return;
  case kScratch: Scratch = Value; return;
  default: return;
  }
}

uint64_t Uart16550::PortRead(uint16_t Port, unsigned) { return ReadRegister(Port - IoBase); }
void Uart16550::PortWrite(uint16_t Port, unsigned, uint64_t Value) { WriteRegister(Port - IoBase, uint8_t(Value)); }
uint64_t Uart16550::MmioRead(uint64_t Offset, unsigned) { return Offset % 4 ? 0 : ReadRegister(unsigned(Offset / 4)); }
void Uart16550::MmioWrite(uint64_t Offset, unsigned, uint64_t Value) {
  if (Offset % 4 == 0) WriteRegister(unsigned(Offset / 4), uint8_t(Value));
}
