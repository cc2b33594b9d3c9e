// The one error type of the board model and its clients: a scenario, board
// file or image that cannot be run, with a message naming what is wrong.
#pragma once
#include <stdexcept>
#include <string>

class BoardError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
