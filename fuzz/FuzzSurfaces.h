// The inputs the firmware reads, one fuzz surface each: a surface turns the
// bytes of a fuzz input into board-model state and a scenario (the platform
// events to run), so that the firmware meets the bytes through its real
// paths. The same scenario runs on the host build (the libFuzzer targets and
// their corpus replays) and on the real images (the corpus replay tests).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "BoardFiles/Scenario.h"
#include "FuzzInput.h"

enum class FuzzStep {
  PeiEntry,         // the PEI dispatcher runs BoardPei's entry point
  PeiBusAccess,     // the platform installs the bus-access PPI
  PeiChannelRecord, // ... the channel-record PPI
  PeiChannelApply,  // ... the channel-apply PPI
  PeiConsumer,      // another PEI module asks BOARD_HOOK_PPI
  DxeEntry,         // the DXE dispatcher runs BoardDxe's entry point
  ConsumerGetLan,   // a consumer driver calls GetLanMacAddresses
  SmmReadyToLock,   // the DXE SMM ready-to-lock protocol is installed
  CreateS3Table,    // a table creator stores a new S3 save table (when there is a record)
  ReadyToBoot,      // the boot manager signals ready-to-boot
};

struct FuzzSurface {
  const char *Name; // the target's name and its corpus folder (fuzz/corpus/<Name>)
  bool DebugPrint;  // reached only in the build with debug printing on
  // Sets the board's state from the input and returns the steps to run.
  std::vector<FuzzStep> (*Prepare)(FuzzInput &In, Board &Target);
  // What must hold after the run, whatever the input; a text naming what does
  // not, else nothing.
  std::optional<std::string> (*Check)(Board &Target, BootTarget Modules);
};

const std::vector<FuzzSurface> &FuzzSurfaces();
const FuzzSurface *FindFuzzSurface(const std::string &Name);

// Runs the steps on the board through Modules (the host build or the images).
// A BoardError means the firmware did something the board refuses.
void RunFuzzSteps(Board &Target, const std::vector<FuzzStep> &Steps, BootTarget Modules);

// One input on Target: the surface prepares the board from it, Start makes
// the platforms for the prepared board, and the steps and the surface's check
// run on them. What went wrong, if anything: a refusal of the board (a fault
// of the firmware among them) or a failed check.
std::optional<std::string> RunFuzzInput(const FuzzSurface &Surface, const uint8_t *Data, size_t Size, Board &Target,
                                        const std::function<BootTarget(Board &)> &Start);

// Shows a finding of the surface with the last entries of Target's trace, and
// aborts, as libFuzzer expects of a finding.
[[noreturn]] void FuzzFinding(const FuzzSurface &Surface, const Board &Target, const std::string &What);

// One input on the host build: prepares a fresh board, runs the steps and the
// check, and aborts with a message on a BoardError or a failed check.
void RunFuzzSurfaceOnHost(const FuzzSurface &Surface, const uint8_t *Data, size_t Size);
