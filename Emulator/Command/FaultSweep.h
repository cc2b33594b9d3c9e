// The fault sweep: a clean boot records every service and interface call the
// firmware makes; then the board is booted again once per call and per way
// that call can fail (error, warning, absent), on the images and on the host
// build. A run is acceptable when both builds end the boot, or stop in the
// module's error trap, with the same trace; anything else is a finding. The
// faulted boots of one or more boards run in child processes, several at a
// time.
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
  std::string ErrorOutput;     // what the process that ran the boot wrote to its standard error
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
  std::string BoardName;
  std::vector<CallRecord> Calls; // of the clean boot
  SweepRun Clean;                // the clean boot itself, on both builds
  std::vector<SweepRun> Runs;
  bool HasFindings() const;
};

struct SweepSettings {
  // Seconds a host-build boot may take before it counts as hung.
  unsigned HostTimeoutSeconds = 60;
  // Faulted boots run at a time, each in its own process.
  unsigned Jobs = 1;
};

// The sweeps of several boards, whose faulted boots share the jobs.
std::vector<SweepResult> RunFaultSweeps(const std::vector<BoardFile> &Files, const ImageFiles &Images,
                                        const SweepSettings &Settings = {});
SweepResult RunFaultSweep(const BoardFile &File, const ImageFiles &Images, const SweepSettings &Settings = {});
// The table of call sites and outcomes per mode, the summary and the findings.
void PrintFaultSweep(const SweepResult &Result, std::ostream &Out);

// The board files named: each file, and each board (*.yaml) of each folder in name order.
std::vector<std::string> SweepBoardPaths(const std::vector<std::string> &Names);
