#include "Base/HostFaults.h"

#include <csignal>
#include <iterator>

#include "Base/Trace.h"

namespace {
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction gPrevious[std::size(kFaultSignals)];
unsigned gInstalled = 0;
// Set when a fault outside RunCatchingHostFaults handed its signal back to
// the handler from before.
volatile sig_atomic_t gDisplaced = 0;
sigjmp_buf *gJump = nullptr;
volatile sig_atomic_t gSignal = 0;
void *volatile gAddress = nullptr;
// The handler runs on a stack of its own, so that a firmware stack overflow
// is caught too.
alignas(16) uint8_t gHandlerStack[64 * 1024];

void OnFault(int Signal, siginfo_t *Info, void *) {
  if (gJump == nullptr) {
    // Let the instruction fault again, under the handler from before.
    gDisplaced = 1;
    for (size_t Index = 0; Index < std::size(kFaultSignals); Index++)
      if (kFaultSignals[Index] == Signal) sigaction(Signal, &gPrevious[Index], nullptr);
    return;
  }
  gSignal = Signal;
  gAddress = Info->si_addr;
  siglongjmp(*gJump, 1);
}

// Whether our handler still takes memory faults: a fault outside
// RunCatchingHostFaults hands its signal back, and a program may install a
// handler of its own over ours between two platforms.
bool StillInstalled() {
  struct sigaction Current {};
  return gDisplaced == 0 && sigaction(SIGSEGV, nullptr, &Current) == 0 && (Current.sa_flags & SA_SIGINFO) != 0 &&
         Current.sa_sigaction == OnFault;
}
} // namespace

namespace HostFaults {
void Install() {
  if (gInstalled++ != 0 && StillInstalled()) return;
  gDisplaced = 0;
  stack_t Stack{};
  Stack.ss_sp = gHandlerStack;
  Stack.ss_size = sizeof gHandlerStack;
  sigaltstack(&Stack, nullptr);
  struct sigaction Action {};
  Action.sa_sigaction = OnFault;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&Action.sa_mask);
  // Putting ours back keeps the handlers from before ours, save one that a
  // program installed over ours: that one comes before ours now.
  for (size_t Index = 0; Index < std::size(kFaultSignals); Index++) {
    struct sigaction Replaced {};
    sigaction(kFaultSignals[Index], &Action, &Replaced);
    const bool Ours = (Replaced.sa_flags & SA_SIGINFO) != 0 && Replaced.sa_sigaction == OnFault;
    if (gInstalled == 1 || !Ours) gPrevious[Index] = Replaced;
  }
}

void Remove() {
  if (gInstalled == 0 || --gInstalled != 0) return;
  for (size_t Index = 0; Index < std::size(kFaultSignals); Index++)
    sigaction(kFaultSignals[Index], &gPrevious[Index], nullptr);
}

sigjmp_buf *Enter(sigjmp_buf *Jump) {
  sigjmp_buf *Outer = gJump;
  gJump = Jump;
  return Outer;
}

HostFault Last() { return {gSignal, reinterpret_cast<uint64_t>(gAddress)}; }

std::string Describe(const HostFault &Fault) {
  const std::string Where = Hex(Fault.Address);
  switch (Fault.Signal) {
  case SIGSEGV: return "unmapped or protected memory at " + Where;
  case SIGBUS: return "a bus error at " + Where;
  case SIGILL: return "an invalid instruction at " + Where;
  default: return "an arithmetic fault at " + Where;
  }
}
} // namespace HostFaults
