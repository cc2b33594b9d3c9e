// Fuzzes the board-file reader: any text must parse and apply to a board, or
// be refused with a BoardError; a crash, a hang or another exception is a
// finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // Board files are short; longer inputs only slow the search down.
  if (Size > 8192) return 0;
  const std::string Text(reinterpret_cast<const char *>(Data), Size);
  try {
    BoardFile File = ParseBoardFile(Text, "<fuzz input>");
    Board Target;
    ApplyBoardFile(File, Target);
  } catch (const BoardError &) {
  }
  return 0;
}
