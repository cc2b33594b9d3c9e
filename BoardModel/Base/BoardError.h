// The one error type of the board model and its clients: a scenario, board
// file or image that cannot be run, with a message naming what is wrong.
#pragma once
#include <stdexcept>
#include <string>

class BoardError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The board description lacks something the boot reads, or asks for what the
// model cannot place, found only as the boot runs: bad input, like an error
// in the file itself, not a fault of the firmware.
class BoardInputError : public BoardError {
public:
  using BoardError::BoardError;
};
