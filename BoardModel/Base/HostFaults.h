// The host build runs module code natively, and the board model reads and
// writes the firmware's memory through host pointers, so a bad pointer that
// the emulator reports as a firmware fault would bring the tool down. While
// the handlers are installed, a memory, instruction or arithmetic fault inside
// RunCatchingHostFaults jumps back to the innermost such call, which throws
// it as a BoardError; outside one, the fault goes to the handler that was
// there before (the default action, or a sanitizer's report).
#pragma once
#include <csetjmp>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Base/BoardError.h"

struct HostFault {
  int Signal;
  uint64_t Address;
};

namespace HostFaults {
// Installed while a host platform runs firmware (the host build keeps them
// between platforms); calls nest.
void Install();
void Remove();
// Makes Jump the innermost jump target and returns the one before it.
sigjmp_buf *Enter(sigjmp_buf *Jump);
HostFault Last();
// "unmapped or protected memory at 0x10", "an invalid instruction at ..."
std::string Describe(const HostFault &Fault);
} // namespace HostFaults

// Runs Body and returns what it returns; a fault while it runs throws What(fault),
// or BoardError(What(fault)) when What gives a text. Body's frames are abandoned without unwinding, so
// it must be firmware code or plain memory access, nothing that owns state.
template <class Body, class Text> auto RunCatchingHostFaults(Body &&Run, Text &&What) -> decltype(Run()) {
  sigjmp_buf Jump;
  sigjmp_buf *const Outer = HostFaults::Enter(&Jump);
  // The handler defers no signal (SA_NODEFER) and blocks none, so the mask
  // it jumps back with is the one saved here: not saving it spares a system
  // call on every access of the board to firmware memory.
  if (sigsetjmp(Jump, 0) != 0) {
    HostFaults::Enter(Outer);
    if constexpr (std::is_convertible_v<decltype(What(HostFaults::Last())), std::string>)
      throw BoardError(What(HostFaults::Last()));
    else
      throw What(HostFaults::Last());
  }
  try {
    if constexpr (std::is_void_v<decltype(Run())>) {
      Run();
      HostFaults::Enter(Outer);
    } else {
      auto Result = Run();
      HostFaults::Enter(Outer);
      return Result;
    }
  } catch (...) {
    HostFaults::Enter(Outer);
    throw;
  }
}
