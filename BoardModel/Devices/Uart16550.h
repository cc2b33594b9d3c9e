// A 16550-compatible UART: the transmit side as the firmware sees it. Bytes
// written to the transmit register are kept; the line status register's
// transmitter bits follow a configurable model. The same UART answers at an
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
    Slow,  // after each byte it is busy for BusyReads line status reads
    Never, // the transmitter never reports ready
  };
  static constexpr uint16_t kDefaultBase = 0x3F8;
  static constexpr unsigned kFifoDepth = 16;

  uint64_t PortRead(uint16_t Port, unsigned Size) override;
  void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) override;
  uint64_t MmioRead(uint64_t Offset, unsigned Size) override;
  void MmioWrite(uint64_t Offset, unsigned Size, uint64_t Value) override;

  TransmitModel Model = TransmitModel::Ready;
  unsigned BusyReads = 0;
  uint16_t IoBase = kDefaultBase;

  // Everything the UART sent, in order.
  const std::string &Received() const { return Text; }
  // Bytes written while the transmit FIFO was full: lost on the line.
  unsigned Overruns() const { return Lost; }
  unsigned LineStatusReads() const { return StatusReads; }

private:
  uint8_t ReadRegister(unsigned Register);
  void WriteRegister(unsigned Register, uint8_t Value);
  std::string Text;
  unsigned Pending = 0;   // bytes in the transmit FIFO
  unsigned Countdown = 0; // status reads until the FIFO drains
  unsigned Lost = 0, StatusReads = 0;
  uint8_t Scratch = 0, LineControl = 0;
};

class Board;
class BoardFileReader;
namespace YAML {
class Node;
}
// The board file's uart section: transmit model and an optional memory-mapped base.
void ApplyUartSection(const BoardFileReader &Reader, const YAML::Node &Section, Board &Target);
