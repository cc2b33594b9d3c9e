// The message of the error a piece of code throws, for tests that compare
// messages.
#pragma once
#include <functional>
#include <string>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"

// What Run throws as an Error, or "" when it throws nothing.
template <class Error> std::string ErrorOf(const std::function<void()> &Run) {
  try {
    Run();
  } catch (const Error &Thrown) {
    return Thrown.what();
  }
  return "";
}

// What a board file (called b.yaml) gives when it is parsed and applied to a
// new board, or "".
inline std::string BoardFileErrorOf(const std::string &Yaml) {
  return ErrorOf<BoardError>([&] {
    Board B;
    ApplyBoardFile(ParseBoardFile(Yaml, "b.yaml"), B);
  });
}
