#include "Devices/DebugMailboxReceiver.h"

#include <cstdio>

#include "Board.h"
#include "BoardFiles/Scenario.h"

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
  if (Size != 4 || !Registers || (Registers->Edx >> 16) != kMailboxRequest || !BreakpointArmed()) return;
  Signal S{Registers->Ebx, std::nullopt};
  if (ReadBytes) S.Bytes = ReadBytes(uint32_t(Value), S.Length);
  Log.Add("debugger mailbox signal length=" + std::to_string(S.Length) +
          (S.Bytes ? " \"" + EscapeText(*S.Bytes) + "\"" : " (bytes outside the board's memory)"));
  Received.push_back(std::move(S));
}

void ReportDebugOutput(ScriptContext &C) {
  Board &B = C.Target;
  const auto &Codes = B.PostCodes.PostCodes();
  std::string List;
  for (size_t Index = 0; Index < Codes.size() && Index < 16; Index++)
    List += (Index ? " " : "") + Hex(Codes[Index]);
  if (Codes.size() > 16) List += " ...";
  C.Out.Add("Debug output", "POST codes written", std::to_string(Codes.size()));
  if (!Codes.empty()) C.Out.Add("Debug output", "POST codes", List);

  const std::string &Text = B.Uart.Received();
  C.Out.Add("Debug output", "serial bytes sent", std::to_string(Text.size()));
  if (B.Uart.Overruns() != 0) C.Out.Add("Debug output", "serial bytes lost", std::to_string(B.Uart.Overruns()));
  size_t Line = 0, Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    std::string Piece = Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    while (!Piece.empty() && Piece.back() == '\r')
      Piece.pop_back();
    C.Out.Add("Serial console", "line " + std::to_string(++Line), EscapeText(Piece));
    if (End == std::string::npos) break;
    Start = End + 1;
  }

  const auto &Signals = B.Mailbox.Signals();
  C.Out.Add("Debug output", "debugger mailbox signals", std::to_string(Signals.size()));
  for (size_t Index = 0; Index < Signals.size() && Index < 32; Index++) {
    const auto &S = Signals[Index];
    C.Out.Add("Debugger mailbox", "signal " + std::to_string(Index + 1),
              std::to_string(S.Length) + " bytes" + (S.Bytes ? ": " + EscapeText(*S.Bytes) : ""));
  }
  if (!B.Mailbox.ProgressWords().empty())
    C.Out.Add("Debug output", "words on port 0xFFED", std::to_string(B.Mailbox.ProgressWords().size()));
}
