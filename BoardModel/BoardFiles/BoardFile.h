// Board description files (YAML): which devices the board has, their initial
// state, and the script of platform events run after the modules load.
// Every error names the file, the line and column, and what was expected.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "BoardFiles/BoardFileReader.h"

class Board;

// Parses a description; throws BoardError on malformed YAML or unknown keys.
BoardFile ParseBoardFile(const std::string &Text, const std::string &Path);
BoardFile LoadBoardFile(const std::string &Path);
// The board that the command runs when it is given none.
BoardFile DefaultBoardFile();
// Sets the board's devices and initial state from the description.
void ApplyBoardFile(const BoardFile &File, Board &Target);

// One top-level section of a board file and the code that applies it.
struct BoardFileSection {
  const char *Key;
  std::function<void(const BoardFileReader &, const YAML::Node &, Board &)> Apply;
};
const std::vector<BoardFileSection> &BoardFileSections();
