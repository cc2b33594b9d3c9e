// Call-frame information for a debug companion, so that a debugger can walk
// the stack of the real image: the images are built without unwind tables,
// so the rules are found from the code. Each function is followed from its
// entry along every jump, with the stack pointer's distance from the frame's
// base (the stack pointer before the call) and where the prologue's pushes
// keep the caller's registers; the result is a DWARF .debug_frame section
// with one entry per function whose paths all agree.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "DebugInfo/DebugCompanion.h"

struct CallFrames {
  std::vector<uint8_t> Section; // the .debug_frame bytes
  size_t Described = 0;         // functions with an entry
  size_t Functions = 0;         // functions of the companion
};

// The call-frame information of the functions of Companion (the companion
// file's bytes; Debug read from the same file).
CallFrames BuildCallFrames(std::span<const uint8_t> Companion, const DebugCompanion &Debug);

// Adds the .debug_frame section of Frames to a companion file.
void AddCallFrames(std::vector<uint8_t> &Companion, const CallFrames &Frames);
