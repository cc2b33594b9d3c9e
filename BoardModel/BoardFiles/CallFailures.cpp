/*
 * Reads the two board-file sections that make firmware calls fail. Entries of call-failures, and
 * those of dxe-failures that are not handled by the DXE core, end in ArmCallFailure, which works
 * out mode, status and call number and arms the board's Faults. The remaining dxe-failures entries
 * are appended to the S3.Failures lists. Service names are checked before they are armed, so that
 * an unknown one is reported at its own position.
 */
#include "BoardFiles/CallFailures.h"

#include <cctype>

#include "Base/Status.h"
#include "Board.h"

namespace {
// Text that starts with EFI_ must be a known status name and is not tried as a number; everything
// else goes through Number.
uint64_t StatusValue(const BoardFileReader &R, const YAML::Node &Node) {
  if (Node.IsScalar() && Node.Scalar().starts_with("EFI_")) {
    if (std::optional<uint64_t> Named = StatusNamed(Node.Scalar())) return *Named;
    R.Fail(Node, "unknown status '" + Node.Scalar() + "'");
  }
  return R.Number(Node, "status");
}
} // namespace

void ArmCallFailure(const BoardFileReader &R, const YAML::Node &Item, const std::string &Service, Board &Target) {
  std::optional<uint64_t> Status;
  if (Item["status"]) Status = StatusValue(R, Item["status"]);
  // The top bit of a 64-bit EFI status marks an error: 0x8000000000000002 selects Error, while 2
  // selects Warning. Without a status the mode is Error, and an explicit mode below overrides
  // either choice.
  FaultMode Mode = Status && (*Status >> 63) == 0 ? FaultMode::Warning : FaultMode::Error;
  if (const YAML::Node M = Item["mode"]) {
    std::string Text = R.Text(M, "mode");
    if (Text == "error") {
      Mode = FaultMode::Error;
    } else if (Text == "warning") {
      Mode = FaultMode::Warning;
    } else if (Text == "absent") {
      Mode = FaultMode::Absent;
    } else {
      R.Fail(M, "expected error, warning or absent, found '" + Text + "'");
    }
  }
  unsigned Call = Item["call"] ? unsigned(R.Number(Item["call"], "call", 1000000)) : 1;
  if (Call == 0) R.Fail(Item["call"], "calls are counted from 1");
  try {
    // Status is passed on even when empty, which leaves the choice of a default to Arm. A
    // BoardError from Arm is thrown again with the item's position in front.
    Target.Faults.Arm({Service, Call}, Mode, Status);
  } catch (const BoardError &Error) {
    R.Fail(Item, Error.what());
  }
}

void ApplyCallFailuresSection(const BoardFileReader &R, const YAML::Node &N, Board &Target) {
  if (!N.IsSequence()) R.Fail(N, "expected a list of {service, call, mode, status} for call-failures");
  for (const auto &Item : N) {
    R.Keys(Item, "call failure", {"service", "call", "mode", "status"});
    if (!Item["service"]) R.Fail(Item, "a call failure needs a service");
    std::string Service = R.Text(Item["service"], "service");
    if (!CallFaults::IsKnownService(Service))
      R.Fail(Item["service"], "expected a service such as bs.CloseEvent, pei.LocatePpi, dxe-pcd.Get64, bus.ReadByte, "
                              "chan.ApplyChannelRecord, smm.Communicate or setup-question.ProcessQuestion, found '" +
                                  Service + "'");
    ArmCallFailure(R, Item, Service, Target);
  }
}

void ApplyDxeFailuresSection(const BoardFileReader &R, const YAML::Node &N, Board &B) {
  R.Keys(N, "dxe-failures", {"pool", "services"});
  // Entries are appended to what the lists already hold; nothing is cleared here.
  DxeFailures &F = B.S3.Failures;
  if (const YAML::Node Pool = N["pool"]) {
    if (!Pool.IsSequence()) R.Fail(Pool, "expected a list of allocation numbers (from 1) for pool");
    for (const auto &Item : Pool) {
      uint64_t Number = R.Number(Item, "allocation number", 1000000);
      if (Number == 0) R.Fail(Item, "allocations are counted from 1");
      F.PoolAllocations.push_back(unsigned(Number));
    }
  }
  if (const YAML::Node Services = N["services"]) {
    if (!Services.IsSequence()) R.Fail(Services, "expected a list of {service, status, call} for services");
    for (const auto &Item : Services) {
      R.Keys(Item, "injected service status", {"service", "status", "call", "mode"});
      if (!Item["service"]) R.Fail(Item, "an injected status needs a service");
      std::string Name = R.Text(Item["service"], "service");
      // Four services fail inside the DXE core, naming their event or GUID in
      // the trace; any other boot service, or a mode, goes through the
      // failures of every call the firmware makes.
      if ((Name != "CreateEvent" && Name != "CreateEventEx" && Name != "CloseEvent" &&
           Name != "InstallProtocolInterface") ||
          Item["mode"]) {
        // An empty name is refused as well, since its first character reads as NUL. The cast is
        // needed because isupper is undefined for negative char values.
        if (CallFaults::ModesFor("bs." + Name).empty() || !std::isupper(static_cast<unsigned char>(Name[0])))
          R.Fail(Item["service"], "expected a boot service such as CloseEvent or LocateProtocol, found '" + Name + "'");
        ArmCallFailure(R, Item, "bs." + Name, B);
        continue;
      }
      // On this path the status is mandatory: no mode is at hand from which a default could
      // follow.
      if (!Item["status"]) R.Fail(Item, "an injected status needs a service and a status");
      const uint64_t Status = StatusValue(R, Item["status"]);
      unsigned Call = Item["call"] ? unsigned(R.Number(Item["call"], "call", 1000000)) : 1;
      if (Call == 0) R.Fail(Item["call"], "calls are counted from 1");
      F.Services.push_back({Name, Status, Call});
    }
  }
}
