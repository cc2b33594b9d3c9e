#include "Devices/Uart16550.h"

#include "Board.h"
#include "BoardFiles/BoardFile.h"

namespace {
constexpr unsigned kTransmit = 0, kLineControl = 3, kLineStatus = 5, kScratch = 7;
constexpr uint64_t kMmioSize = 8 * 4; // eight registers, 4 bytes apart
constexpr uint8_t kHoldingEmpty = 0x20, kTransmitterEmpty = 0x40;
} // namespace

uint8_t Uart16550::ReadRegister(unsigned Register) {
  switch (Register) {
  case kLineStatus: {
    StatusReads++;
    if (Model == TransmitModel::Never) return 0;
    if (Pending != 0 && Countdown > 0 && --Countdown == 0) Pending = 0;
    if (Model == TransmitModel::Ready) Pending = 0;
    return Pending == 0 ? kHoldingEmpty | kTransmitterEmpty : 0;
  }
  case kLineControl: return LineControl;
  case kScratch: return Scratch;
  default: return 0;
  }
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

void ApplyUartSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "uart", {"transmit", "busy-reads", "mmio-base"});
  Uart16550 &Uart = B.Uart;
  if (const YAML::Node Model = N["transmit"]) {
    std::string Text = R.Text(Model, "transmit");
    if (Text == "ready") {
      Uart.Model = Uart16550::TransmitModel::Ready;
    } else if (Text == "slow") {
      Uart.Model = Uart16550::TransmitModel::Slow;
    } else if (Text == "never") {
      Uart.Model = Uart16550::TransmitModel::Never;
    } else {
      R.Fail(Model, "expected ready, slow or never for transmit, found '" + Text + "'");
    }
  }
  if (N["busy-reads"]) Uart.BusyReads = unsigned(R.Number(N["busy-reads"], "busy-reads", 1000000));
  if (const YAML::Node Base = N["mmio-base"]) {
    uint64_t Address = R.Number(Base, "mmio-base");
    if (auto Conflict = B.Devices.WindowConflict(Address, kMmioSize))
      R.Fail(Base, "a memory-mapped UART at " + Hex(Address) + " " + *Conflict);
    B.Devices.MapMmio(Address, kMmioSize, Uart, "memory-mapped UART");
  }
}
