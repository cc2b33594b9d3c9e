// The fault sweep: a clean boot records every service and interface call the
// firmware makes; then the board is booted again once per call and per way
// that call can fail (error, warning, absent), on the images and on the host
// build. A run is acceptable when both builds end the boot, or stop in the
// module's error trap, with the same trace; anything else is a finding.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Base/CallFaults.h"
#include "BoardFiles/BoardFile.h"
#include "Command/ImageBoot.h"

enum class OutcomeKind { Completed, Trapped, MemoryFault, Hang, BoardFailure, Crash };

// How one boot ended.
struct BootOutcome {
  OutcomeKind Kind = OutcomeKind::Completed;
  std::vector<uint32_t> Traps; // error-trap codes raised, in order
  std::string Detail;          // the fault's message, for the findings
  bool Acceptable() const { return Kind == OutcomeKind::Completed || Kind == OutcomeKind::Trapped; }
  std::string Text() const; // "completed", "trap 0x90835", "memory fault", ...
};

struct SweepRun {
  CallSite Site;
  FaultMode Mode;
  BootOutcome Images, Host;
  bool SameTrace = true;
  std::string Difference; // the first differing trace entries
  bool Finding() const { return !Images.Acceptable() || !Host.Acceptable() || !SameTrace; }
  // The kind of finding, for the summary ("memory fault", "different traces", ...).
  std::string FindingKind() const;
};

struct SweepResult {
  std::vector<CallRecord> Calls; // of the clean boot
  SweepRun Clean;                // the clean boot itself, on both builds
  std::vector<SweepRun> Runs;
  bool HasFindings() const;
};

struct SweepSettings {
  // Seconds a host-build boot may take before it counts as hung.
  unsigned HostTimeoutSeconds = 60;
};

SweepResult RunFaultSweep(const BoardFile &File, const ImageFiles &Images, const SweepSettings &Settings = {});
// The table of call sites and outcomes per mode, the summary and the findings.
void PrintFaultSweep(const SweepResult &Result, const std::string &BoardName, std::ostream &Out);
