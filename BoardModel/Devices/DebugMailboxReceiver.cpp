/*
 * Accepts a message from the firmware when a write, the latched registers and the processor's
 * debug state all agree. The client must latch EDX and EBX before the write arrives; the written
 * value then serves as the address of the bytes. Progress words take a separate path that needs
 * none of this.
 */
#include "Devices/DebugMailboxReceiver.h"

#include <cstdio>

namespace {
constexpr uint32_t kMailboxRequest = 0xC0BF;
constexpr uint32_t kMailboxMsr = 0xC001100A;
constexpr uint64_t kDr7Breakpoint = 0x02000420;
constexpr uint64_t kCr4DebuggingExtensions = 0x8;
} // namespace

std::string EscapeText(const std::string &Bytes) {
  std::string Out;
  for (unsigned char C : Bytes) {
    if (C == '\r') {
      Out += "\\r";
    } else if (C == '\n') {
      // The backslash is escaped too, as \x5C, so that an escape in the output cannot be confused
      // with text from the message.
      Out += "\\n";
    } else if (C < 0x20 || C >= 0x7F || C == '\\') {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", C);
      Out += Escape;
    } else {
      Out += char(C);
    }
  }
  return Out;
}

bool DebugMailboxReceiver::BreakpointArmed() const {
  return Cpu.Register(ProcessorRegister::Dr2) == kPort && (Cpu.Msr(kMailboxMsr) & 1) != 0 &&
         (Cpu.Register(ProcessorRegister::Dr7) & kDr7Breakpoint) == kDr7Breakpoint &&
         (Cpu.Register(ProcessorRegister::Cr4) & kCr4DebuggingExtensions) != 0;
}

uint64_t DebugMailboxReceiver::PortRead(uint16_t, unsigned) { return 0; }

void DebugMailboxReceiver::PortWrite(uint16_t Port, unsigned Size, uint64_t Value) {
  if (Port == kProgressPort) {
    Progress.push_back(uint16_t(Value));
    return;
  }
  // An EDX of 0xC0BF99CC passes, since its upper half is 0xC0BF.
  if (Size != 4 || !Registers || (Registers->Edx >> 16) != kMailboxRequest || !BreakpointArmed()) return;
  Signal S{Registers->Ebx, std::nullopt};
  if (ReadBytes) S.Bytes = ReadBytes(uint32_t(Value), S.Length);
  Log.Add([&] {
    return "debugger mailbox signal length=" + std::to_string(S.Length) +
           (S.Bytes ? " \"" + EscapeText(*S.Bytes) + "\"" : " (bytes outside the board's memory)");
  });
  Received.push_back(std::move(S));
}
