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

// How the firmware itself went wrong, for those who sort outcomes (the fault
// sweep) without reading the message.
enum class FirmwareFaultKind {
  Memory, // touched memory it must not, ran an invalid instruction, called through NULL
  Hang,   // ran or waited without end
};

// The firmware faulted: the board or the emulator stopped it.
class FirmwareFault : public BoardError {
public:
  FirmwareFault(FirmwareFaultKind Kind, const std::string &What) : BoardError(What), Kind(Kind) {}
  FirmwareFaultKind Kind;
};
