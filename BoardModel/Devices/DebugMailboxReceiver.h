// The hardware debugger behind the mailbox channel: it catches the I/O
// breakpoint on port 0x99CC once the processor has it armed, reads EDX (the
// request and the port), EAX (the address of the bytes) and EBX (their
// number) and takes the bytes. Without the breakpoint armed the OUT reaches
// the port and nothing more happens. Port 0xFFED keeps the 16-bit values
// written to it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Base/Bus.h"
#include "Devices/Processor.h"

class DebugMailboxReceiver final : public PortDevice {
public:
  static constexpr uint16_t kPort = 0x99CC;
  static constexpr uint16_t kProgressPort = 0xFFED;

  struct Signal {
    uint32_t Length;
    std::optional<std::string> Bytes; // nothing when the address lies outside the model's memory
  };

  DebugMailboxReceiver(Processor &Cpu, Trace &Log) : Cpu(Cpu), Log(Log) {}
  uint64_t PortRead(uint16_t Port, unsigned Size) override;
  void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) override;

  // The registers of the OUT in progress, when the client knows them.
  void Latch(uint32_t Edx, uint32_t Ebx) { Registers = {Edx, Ebx}; }
  void Unlatch() { Registers.reset(); }
  // Reads Length bytes at the 32-bit address the firmware gave, or nothing.
  std::function<std::optional<std::string>(uint32_t Address, uint32_t Length)> ReadBytes;

  bool BreakpointArmed() const;
  const std::vector<Signal> &Signals() const { return Received; }
  const std::vector<uint16_t> &ProgressWords() const { return Progress; }

private:
  Processor &Cpu;
  Trace &Log;
  struct Latched {
    uint32_t Edx, Ebx;
  };
  std::optional<Latched> Registers;
  std::vector<Signal> Received;
  std::vector<uint16_t> Progress;
};

// Printable form of message bytes for traces and reports: CR, LF and other
// control bytes as escapes.
std::string EscapeText(const std::string &Bytes);
