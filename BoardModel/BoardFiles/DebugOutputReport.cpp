// The debug output a boot left behind, as the report shows it: POST codes,
// serial console lines and debugger mailbox signals.
#include "BoardFiles/DebugOutputReport.h"
#include "Board.h"
#include "BoardFiles/ScriptContext.h"

// Reads the board's recorded output and changes nothing on the board. Long lists are cut, but the
// counts added beside them give the full number.
void ReportDebugOutput(ScriptContext &C) {
  Board &B = C.Target;
  const auto &Codes = B.PostCodes.PostCodes();
  // The first 16 codes.
  std::string List;
  std::vector<std::string> Json;
  // The text and the JSON array hold the same codes; only the text shows by " ..." that more were
  // written.
  for (size_t Index = 0; Index < Codes.size() && Index < 16; Index++) {
    List += (Index ? " " : "") + Hex(Codes[Index]);
    Json.push_back(JsonNumber(Codes[Index]));
  }
  if (Codes.size() > 16) List += " ...";
  C.Out.AddNumber("Debug output", "POST codes written", Codes.size());
  if (!Codes.empty()) C.Out.AddValue("Debug output", "POST codes", List, JsonArray(Json));

  const std::string &Text = B.Uart.Received();
  C.Out.AddNumber("Debug output", "serial bytes sent", Text.size());
  if (B.Uart.Overruns() != 0) C.Out.AddNumber("Debug output", "serial bytes lost", B.Uart.Overruns());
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
  C.Out.AddNumber("Debug output", "debugger mailbox signals", Signals.size());
  for (size_t Index = 0; Index < Signals.size() && Index < 32; Index++) {
    const auto &S = Signals[Index];
    C.Out.AddValue("Debugger mailbox", "signal " + std::to_string(Index + 1),
                   std::to_string(S.Length) + " bytes" + (S.Bytes ? ": " + EscapeText(*S.Bytes) : ""),
                   JsonRecord({{"length", JsonNumber(S.Length)}, {"text", S.Bytes ? JsonString(*S.Bytes) : "null"}}));
  }
  if (!B.Mailbox.ProgressWords().empty())
    C.Out.AddNumber("Debug output", "words on port 0xFFED", B.Mailbox.ProgressWords().size());
}
