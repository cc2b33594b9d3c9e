// The debug output a boot left behind, as the report shows it: POST codes,
// serial console lines and debugger mailbox signals.
#include "BoardFiles/DebugOutputReport.h"
#include "Board.h"
#include "BoardFiles/Scenario.h"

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
