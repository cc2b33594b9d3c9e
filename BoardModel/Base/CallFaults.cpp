#include "Base/CallFaults.h"

#include <algorithm>
#include <map>

#include "Base/BoardError.h"
#include "Base/Status.h"
#include "Uefi/UefiBaseType.h"

namespace {
// Left in the out pointer of a call failed on purpose: no address in either
// processor mode (non-canonical on x64, unmapped on the IA-32 platform).
constexpr uint64_t kFailedOutPointer = 0xAFAFAFAFAFAFAFAFull;
// What "absent" means for a service, where its interface allows it.
enum class AbsentForm {
  None,
  NullOut,       // the pointer at Arg is set to NULL; AbsentStatus is returned
  NoGroup,       // the event is created without the group at Arg: it never fires
  NeverNotifies, // accepted without registering; a registration key goes to Arg
  ZeroValue,     // a read that returns 0
};

struct Shape {
  bool ReturnsStatus = true;
  uint64_t Error = EFI_DEVICE_ERROR;
  uint64_t Warning = EFI_WARN_STALE_DATA;
  AbsentForm Absent = AbsentForm::None;
  int Arg = -1;
  uint64_t AbsentStatus = EFI_SUCCESS;
};

constexpr int kNoArg = -1;

Shape ShapeOf(const std::string &Service) {
  using A = AbsentForm;
  static const std::map<std::string, Shape> kShapes = {
      {"bs.AllocatePool", {true, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA, A::NullOut, 2, EFI_OUT_OF_RESOURCES}},
      {"bs.FreePool", {true, EFI_INVALID_PARAMETER, EFI_WARN_DELETE_FAILURE}},
      {"bs.CreateEvent", {true, EFI_OUT_OF_RESOURCES}},
      {"bs.CreateEventEx", {true, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA, A::NoGroup, 4}},
      {"bs.SignalEvent", {true, EFI_INVALID_PARAMETER}},
      {"bs.CloseEvent", {true, EFI_INVALID_PARAMETER, EFI_WARN_DELETE_FAILURE}},
      {"bs.InstallProtocolInterface", {true, EFI_OUT_OF_RESOURCES, EFI_WARN_WRITE_FAILURE}},
      {"bs.RegisterProtocolNotify", {true, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA, A::NeverNotifies, 2}},
      {"bs.LocateProtocol", {true, EFI_NOT_FOUND, EFI_WARN_STALE_DATA, A::NullOut, 2, EFI_NOT_FOUND}},
      {"bs.Stall", {true, EFI_DEVICE_ERROR}},
      {"bs.RaiseTPL", {false, 0, 0}},
      {"bs.RestoreTPL", {false, 0, 0}},
      {"pei.InstallPpi", {true, EFI_OUT_OF_RESOURCES, EFI_WARN_WRITE_FAILURE}},
      {"pei.LocatePpi", {true, EFI_NOT_FOUND, EFI_WARN_STALE_DATA, A::NullOut, 4, EFI_NOT_FOUND}},
      {"pei.NotifyPpi", {true, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA, A::NeverNotifies, kNoArg}},
      {"pei.AllocatePool", {true, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA, A::NullOut, 2, EFI_OUT_OF_RESOURCES}},
      {"bus.WriteByte", {true, EFI_DEVICE_ERROR, EFI_WARN_WRITE_FAILURE}},
      {"bus.ReadByte", {true, EFI_DEVICE_ERROR}},
      {"chan.RegisterChannel", {true, EFI_DEVICE_ERROR, EFI_WARN_WRITE_FAILURE}},
      {"chan.GetChannelRecords", {true, EFI_DEVICE_ERROR}},
      {"chan.ApplyChannelRecord", {true, EFI_DEVICE_ERROR, EFI_WARN_WRITE_FAILURE}},
      {"smm.Communicate", {true, EFI_ACCESS_DENIED}},
      {"setup-question.ProcessQuestion", {true, EFI_DEVICE_ERROR, EFI_WARN_WRITE_FAILURE}},
  };
  if (auto It = kShapes.find(Service); It != kShapes.end()) return It->second;
  // The PCD protocol and PPI of either database: reads return a value and
  // cannot fail, writes return a status.
  if (auto Dot = Service.find("-pcd."); Dot != std::string::npos) {
    if (Service.compare(Dot + 5, 3, "Get") == 0) return {false, 0, 0, A::ZeroValue};
    return {true, EFI_INVALID_PARAMETER, EFI_WARN_WRITE_FAILURE};
  }
  return {};
}

uint64_t PointerArg(const Platform &Target, uint64_t Value) {
  return Target.PointerSize() == 8 ? Value : Value & 0xFFFFFFFF;
}
} // namespace

const char *FaultModeName(FaultMode Mode) {
  switch (Mode) {
  case FaultMode::Error: return "error";
  case FaultMode::Warning: return "warning";
  case FaultMode::Absent: return "absent";
  }
  return "?";
}

std::vector<FaultMode> CallFaults::ModesFor(const std::string &Service) {
  Shape S = ShapeOf(Service);
  std::vector<FaultMode> Modes;
  if (S.ReturnsStatus) Modes = {FaultMode::Error, FaultMode::Warning};
  if (S.Absent != AbsentForm::None) Modes.push_back(FaultMode::Absent);
  return Modes;
}

uint64_t CallFaults::DefaultStatus(const std::string &Service, FaultMode Mode) {
  Shape S = ShapeOf(Service);
  switch (Mode) {
  case FaultMode::Error: return S.Error;
  case FaultMode::Warning: return S.Warning;
  case FaultMode::Absent: return S.AbsentStatus;
  }
  return 0;
}

bool CallFaults::IsKnownService(const std::string &Service) {
  for (const char *Prefix : {"bs.", "pei.", "dxe-pcd.", "pei-pcd.", "bus.", "chan.", "smm.", "setup-question."}) {
    if (Service.starts_with(Prefix) && Service.size() > std::string_view(Prefix).size()) return true;
  }
  return false;
}

void CallFaults::Arm(const CallSite &Site, FaultMode Mode, std::optional<uint64_t> Status) {
  if (Site.Call == 0) throw BoardError("calls of " + Site.Service + " are counted from 1");
  std::vector<FaultMode> Modes = ModesFor(Site.Service);
  if (std::find(Modes.begin(), Modes.end(), Mode) == Modes.end())
    throw BoardError(Site.Service + " cannot fail in mode " + FaultModeName(Mode));
  Pending.push_back({Site, Mode, Status.value_or(DefaultStatus(Site.Service, Mode))});
}

std::optional<CallFaults::Armed> CallFaults::Take(const CallSite &Site) {
  auto It = std::find_if(Pending.begin(), Pending.end(), [&](const Armed &A) { return A.Site == Site; });
  if (It == Pending.end()) return std::nullopt;
  Armed Found = *It;
  Pending.erase(It);
  Fired++;
  return Found;
}

ServiceHandler CallFaults::Wrap(Platform &Target, const std::string &Service, ServiceHandler Handler) {
  // The handler holds only pointers, which std::function keeps without an
  // allocation of its own: a DXE core binds some sixty services per boot.
  Binding *Bound = &Bindings.emplace_back(Binding{Target, Service, std::move(Handler)});
  return [this, Bound](std::span<const uint64_t> Args) { return Call(*Bound, Args); };
}

uint64_t CallFaults::Call(Binding &Bound, std::span<const uint64_t> Args) {
  Platform &Target = Bound.Target;
  const std::string &Service = Bound.Service;
  const ServiceHandler &Handler = Bound.Handler;
  // Calls are counted per service name, whichever binding they come through.
  if (Bound.Counter == SIZE_MAX) {
    auto Count = std::find_if(Counts.begin(), Counts.end(), [&](const auto &C) { return C.first == Service; });
    if (Count == Counts.end()) Count = Counts.insert(Counts.end(), {Service, 0});
    Bound.Counter = size_t(Count - Counts.begin());
    Bound.ReturnsStatus = ShapeOf(Service).ReturnsStatus;
  }
  const unsigned Number = ++Counts[Bound.Counter].second;
  const size_t Index = Made.size();
  Made.push_back({{Service, Number}, "", 0});
  std::optional<Armed> Fault = Pending.empty() ? std::nullopt : Take({Service, Number});
  const Shape S = Fault ? ShapeOf(Service) : Shape{Bound.ReturnsStatus};
  // Named only when armed: a text per call would cost every unfaulted call an allocation.
  auto Name = [&] { return "fault: " + Service + " #" + std::to_string(Number); };

  uint64_t Result = 0;
  size_t Mark = Log.Mark();
  if (!Fault) {
    Result = Handler(Args);
  } else if (Fault->Mode == FaultMode::Error) {
    // What a failed call leaves in its out pointer is undefined: it may have
    // written it before failing. A pointer that is no address at all makes
    // a caller that uses it anyway fault where the fault is.
    if (S.Absent == AbsentForm::NullOut && S.Arg >= 0 && size_t(S.Arg) < Args.size() &&
        PointerArg(Target, Args[S.Arg]) != 0)
      Target.StorePointer(PointerArg(Target, Args[S.Arg]), kFailedOutPointer);
    Log.Add(Name() + " fails -> " + StatusText(Fault->Status));
    Result = Target.ToModuleStatus(Fault->Status);
  } else if (Fault->Mode == FaultMode::Warning) {
    Result = Handler(Args);
    if (Target.FromModuleStatus(Result) == EFI_SUCCESS) {
      Log.Add(Name() + " does its work, then -> " + StatusText(Fault->Status));
      Result = Target.ToModuleStatus(Fault->Status);
    } else {
      Log.Add(Name() + " failed on its own; no warning");
    }
  } else {
    switch (S.Absent) {
    case AbsentForm::NullOut:
      if (S.Arg >= 0 && size_t(S.Arg) < Args.size() && PointerArg(Target, Args[S.Arg]) != 0)
        Target.StorePointer(PointerArg(Target, Args[S.Arg]), 0);
      Log.Add(Name() + " absent: NULL -> " + StatusText(Fault->Status));
      Result = Target.ToModuleStatus(Fault->Status);
      break;
    case AbsentForm::NoGroup: {
      Log.Add(Name() + " absent: the event joins no group and never fires");
      std::vector<uint64_t> Changed(Args.begin(), Args.end());
      if (S.Arg >= 0 && size_t(S.Arg) < Changed.size()) Changed[S.Arg] = 0;
      Result = Handler(Changed);
      break;
    }
    case AbsentForm::NeverNotifies:
      // The registration key is opaque to the caller; the event's own handle
      // serves as one that no other registration has.
      if (S.Arg >= 0 && size_t(S.Arg) < Args.size() && PointerArg(Target, Args[S.Arg]) != 0)
        Target.StorePointer(PointerArg(Target, Args[S.Arg]), Args[1]);
      Log.Add(Name() + " absent: accepted, never notifies -> " + StatusText(Fault->Status));
      Result = Target.ToModuleStatus(Fault->Status);
      break;
    case AbsentForm::ZeroValue:
      Log.Add(Name() + " absent: reads 0");
      Result = 0;
      break;
    case AbsentForm::None: break;
    }
  }
  if (Log.Mark() > Mark) {
    std::string Entry = Log.At(Mark);
    Made[Index].Description = Entry.substr(0, Entry.find(" -> "));
  }
  Made[Index].Status = S.ReturnsStatus ? Target.FromModuleStatus(Result) : 0;
  return Result;
}
