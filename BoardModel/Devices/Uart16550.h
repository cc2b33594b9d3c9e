// A 16550-compatible UART: the transmit side as the firmware sees it. Bytes
// written to the transmit register are kept; the line status register's
// transmitter bits follow a configurable model, in which bit 5 (transmit
// FIFO empty) and bit 6 (FIFO and shift register empty) rise at their own
// times, as on the hardware. Bytes received from the line wait in the
// receive buffer with bit 0 (data ready) set until they are read, as when
// someone types at the console. The same UART answers at an
// I/O base (registers one port apart) and, optionally, at a memory-mapped
// base (registers 4 bytes apart).
#pragma once
#include <cstdint>
#include <string>

#include "Base/Bus.h"

class Uart16550 final : public PortDevice, public MmioDevice {
public:
  enum class TransmitModel {
    Ready, // the transmitter takes every byte at once
    Slow,  // after each byte, bit 5 rises after BusyReads line status reads
           // and bit 6 after EmptyReads (never before bit 5)
    Never, // the transmitter never reports ready
  };
  static constexpr uint16_t kDefaultBase = 0x3F8;
  static constexpr unsigned kFifoDepth = 16;
  static constexpr uint64_t kMmioSize = 8 * 4; // eight registers, 4 bytes apart

  uint64_t PortRead(uint16_t Port, unsigned Size) override;
  void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) override;
  uint64_t MmioRead(uint64_t Offset, unsigned Size) override;
  void MmioWrite(uint64_t Offset, unsigned Size, uint64_t Value) override;

  TransmitModel Model = TransmitModel::Ready;
  unsigned BusyReads = 0;
  unsigned EmptyReads = 0;
  uint16_t IoBase = kDefaultBase;
  // Bytes received from the line, not yet read by the firmware.
  std::string Input;

  // Everything the UART sent, in order.
  const std::string &Received() const { return Text; }
  // Bytes written while the transmit FIFO was full: lost on the line.
  unsigned Overruns() const { return Lost; }
  unsigned LineStatusReads() const { return StatusReads; }

private:
  uint8_t ReadRegister(unsigned Register);
  uint8_t TransmitStatus();
  void WriteRegister(unsigned Register, uint8_t Value);
  std::string Text;
  unsigned Pending = 0;        // bytes in the transmit FIFO
  unsigned Countdown = 0;      // status reads until the FIFO drains
  unsigned ShiftCountdown = 0; // status reads until the shift register empties
  unsigned Lost = 0, StatusReads = 0;
  uint8_t Scratch = 0, LineControl = 0;
};
