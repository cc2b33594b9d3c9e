// Failures of the calls the firmware makes into the platform. Every service
// and interface slot that the model binds goes through here: each call is
// counted per service ("bs.LocateProtocol", "pei.LocatePpi", "bus.ReadByte",
// "dxe-pcd.Get64", ...), and the Nth call of a service can be made to fail
// in one of three ways:
//   error   - the service does nothing and returns an error status;
//   warning - the service does its work, then returns a warning status;
//   absent  - what an interface allows for "nothing there": a locate or an
//             allocation gives NULL, a notification is accepted but never
//             fires, a PCD read gives 0.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Base/Platform.h"
#include "Base/Trace.h"

enum class FaultMode { Error, Warning, Absent };
const char *FaultModeName(FaultMode Mode);

struct CallSite {
  std::string Service; // qualified slot name, e.g. "bs.CloseEvent"
  unsigned Call = 1;   // counted from 1 from the start of the boot
  bool operator==(const CallSite &) const = default;
};

// One call the firmware made, as the trace described it.
struct CallRecord {
  CallSite Site;
  std::string Description; // the service's own trace entry, without its result
  uint64_t Status = 0;     // what it returned (64-bit encoding) where it returns a status
};

class CallFaults {
public:
  explicit CallFaults(Trace &Log) : Log(Log) {}

  // The handler that the platform binds for Service: counts the call and
  // applies a fault armed for it.
  ServiceHandler Wrap(Platform &Target, const std::string &Service, ServiceHandler Handler);

  // Makes Site fail in Mode; Status replaces the service's usual error or
  // warning status (nothing: the usual one).
  void Arm(const CallSite &Site, FaultMode Mode, std::optional<uint64_t> Status = std::nullopt);
  // Every call so far, in the order the firmware made them.
  const std::vector<CallRecord> &Calls() const { return Made; }
  // Armed faults that have fired.
  unsigned FiredCount() const { return Fired; }

  // The modes that Service can fail in (a PCD read only reads 0), and the
  // status each mode returns by default.
  static std::vector<FaultMode> ModesFor(const std::string &Service);
  static uint64_t DefaultStatus(const std::string &Service, FaultMode Mode);
  // Whether Service names a slot the model binds ("bs.", "pei.", ... names).
  static bool IsKnownService(const std::string &Service);

private:
  struct Armed {
    CallSite Site;
    FaultMode Mode;
    uint64_t Status;
  };
  // One bound service: its handler and, from its first call on, where its
  // calls are counted and whether it returns a status.
  struct Binding {
    Platform &Target;
    std::string Service;
    ServiceHandler Handler;
    size_t Counter = SIZE_MAX;
    bool ReturnsStatus = false;
  };
  uint64_t Call(Binding &Bound, std::span<const uint64_t> Args);
  std::optional<Armed> Take(const CallSite &Site);

  Trace &Log;
  // Stable addresses: the handlers Wrap returns point at their binding.
  std::deque<Binding> Bindings;
  std::vector<CallRecord> Made;
  std::vector<Armed> Pending;
  std::vector<std::pair<std::string, unsigned>> Counts;
  unsigned Fired = 0;
};
