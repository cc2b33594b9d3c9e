#include "Dxe/DxeCore.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "Base/BoardError.h"
#include "Base/GuidNames.h"

namespace {
constexpr uint64_t kOpaqueSize = 64 << 10;
constexpr uint8_t kFreedPoolByte = 0xAF;
// The DXE services table: its GUID in the configuration table and the
// signature of its header ("DXE_SERV").
constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
constexpr uint64_t kDxeServicesSignature = 0x565245535F455844;

// The index is the UEFI memory type number, so 7 gives ConventionalMemory. AllocatePool also
// traces types it rejects, so a number past the table must still yield a name.
const char *MemoryTypeName(uint64_t Type) {
  static const char *const kNames[] = {"ReservedMemoryType",
                                       "LoaderCode",
                                       "LoaderData",
                                       "BootServicesCode",
                                       "BootServicesData",
                                       "RuntimeServicesCode",
                                       "RuntimeServicesData",
                                       "ConventionalMemory",
                                       "UnusableMemory",
                                       "ACPIReclaimMemory",
                                       "ACPIMemoryNVS",
                                       "MemoryMappedIO",
                                       "MemoryMappedIOPortSpace",
                                       "PalCode",
                                       "PersistentMemory"};
  return Type < std::size(kNames) ? kNames[Type] : "InvalidMemoryType";
}
} // namespace

// The opaque region must exist before NewOpaqueValue can hand out the image handle, which takes
// the region's first value. The handlers that Bind registers capture this, so the object must stay
// at its address for as long as firmware can call them.
DxeCore::DxeCore(Platform &Target, Trace &Log) : Target(Target), Log(Log), PoolRegion("DXE pool", Target, kPoolSize) {
  OpaqueBase = OpaqueNext = Target.AllocateRegion("DXE handles and events", kOpaqueSize);
  ImageHandleValue = NewOpaqueValue();
  Bind();
}

// Values are addresses in a region of their own, 16 bytes apart, and are not given back: 64 KiB
// yields 4096 of them for handles, events, registration keys and the image handle together.
// Because OpaqueNext only grows, the handle of a closed event cannot come to mean a newer one.
uint64_t DxeCore::NewOpaqueValue() {
  if (OpaqueNext + 16 > OpaqueBase + kOpaqueSize) throw BoardError("the board ran out of handle and event space");
  uint64_t Value = OpaqueNext;
  OpaqueNext += 16;
  return Value;
}

std::string DxeCore::Status(EFI_STATUS Value) const { return StatusText(Value); }

void DxeCore::Bind() {
  Memory &Mem = Target.Mem();
  uint64_t BootServices = Target.AllocateRegion("boot services", sizeof(EFI_BOOT_SERVICES));
  uint64_t RuntimeServices = Target.AllocateRegion("runtime services", sizeof(EFI_RUNTIME_SERVICES));
  SystemTableAddress = Target.AllocateRegion("system table", sizeof(EFI_SYSTEM_TABLE));
  // The entries, then the header of the DXE services table (the only part
  // of it modelled).
  ConfigTableAddress = Target.AllocateRegion(
      "configuration table", ConfigTableCapacity * sizeof(EFI_CONFIGURATION_TABLE) + sizeof(EFI_TABLE_HEADER));

  Mem.Store(BootServices, EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0});
  Mem.Store(RuntimeServices,
            EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0});
  Mem.Store(SystemTableAddress,
            EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0});
  Mem.Store<uint64_t>(SystemTableAddress + offsetof(EFI_SYSTEM_TABLE, RuntimeServices), RuntimeServices);
  Mem.Store<uint64_t>(SystemTableAddress + offsetof(EFI_SYSTEM_TABLE, BootServices), BootServices);
  Mem.Store<uint64_t>(SystemTableAddress + offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries), 0);
  Mem.Store<uint64_t>(SystemTableAddress + offsetof(EFI_SYSTEM_TABLE, ConfigurationTable), ConfigTableAddress);
  // The core's own entry; the HOB list goes after it unless the board puts it
  // elsewhere (HeapHobs::HobListEntry).
  const uint64_t DxeServices = ConfigTableAddress + ConfigTableCapacity * sizeof(EFI_CONFIGURATION_TABLE);
  Mem.Store(DxeServices, EFI_TABLE_HEADER{kDxeServicesSignature, 0x00010046, sizeof(EFI_TABLE_HEADER), 0, 0});
  AddConfigurationTable(kDxeServicesTableGuid, DxeServices);

  // Each slot is bound once: to the model's service where it provides one,
  // else to one that answers EFI_UNSUPPORTED and leaves a trace (services
  // the driver never calls).
  static const char *const kNames[] = {"RaiseTPL",
                                       "RestoreTPL",
                                       "AllocatePages",
                                       "FreePages",
                                       "GetMemoryMap",
                                       "AllocatePool",
                                       "FreePool",
                                       "CreateEvent",
                                       "SetTimer",
                                       "WaitForEvent",
                                       "SignalEvent",
                                       "CloseEvent",
                                       "CheckEvent",
                                       "InstallProtocolInterface",
                                       "ReinstallProtocolInterface",
                                       "UninstallProtocolInterface",
                                       "HandleProtocol",
                                       "Reserved",
                                       "RegisterProtocolNotify",
                                       "LocateHandle",
                                       "LocateDevicePath",
                                       "InstallConfigurationTable",
                                       "LoadImage",
                                       "StartImage",
                                       "Exit",
                                       "UnloadImage",
                                       "ExitBootServices",
                                       "GetNextMonotonicCount",
                                       "Stall",
                                       "SetWatchdogTimer",
                                       "ConnectController",
                                       "DisconnectController",
                                       "OpenProtocol",
                                       "CloseProtocol",
                                       "OpenProtocolInformation",
                                       "ProtocolsPerHandle",
                                       "LocateHandleBuffer",
                                       "LocateProtocol",
                                       "InstallMultipleProtocolInterfaces",
                                       "UninstallMultipleProtocolInterfaces",
                                       "CalculateCrc32",
                                       "CopyMem",
                                       "SetMem",
                                       "CreateEventEx"};
  // The names must stand in slot order, since one index picks both the name and the slot offset.
  // The assertion checks their number, not their order.
  static_assert(std::size(kNames) == BsSlotCount);
  struct Provided {
    unsigned ArgCount = 0;
    ServiceHandler Handler;
  };
  std::array<Provided, BsSlotCount> Services;
  auto Provide = [&](unsigned Index, unsigned ArgCount, ServiceHandler Handler) {
    Services[Index] = {ArgCount, std::move(Handler)};
  };
  using A = std::span<const uint64_t>;
  Provide(BsRaiseTPL, 1, [this](A a) { return RaiseTpl(a[0]); });
  Provide(BsRestoreTPL, 1, [this](A a) {
    RestoreTpl(a[0]);
    return uint64_t{0};
  });
  Provide(BsAllocatePool, 3, [this](A a) { return AllocatePool(a[0], a[1], a[2]); });
  Provide(BsFreePool, 1, [this](A a) { return FreePool(a[0]); });
  Provide(BsCreateEvent, 5, [this](A a) { return CreateEvent(a[0], a[1], a[2], a[3], a[4]); });
  Provide(BsSignalEvent, 1, [this](A a) { return SignalEvent(a[0]); });
  Provide(BsCloseEvent, 1, [this](A a) { return CloseEvent(a[0]); });
  Provide(BsInstallProtocolInterface, 4, [this](A a) { return InstallProtocolInterface(a[0], a[1], a[2], a[3]); });
  Provide(BsRegisterProtocolNotify, 3, [this](A a) { return RegisterProtocolNotify(a[0], a[1], a[2]); });
  Provide(BsLocateProtocol, 3, [this](A a) { return LocateProtocol(a[0], a[1], a[2]); });
  Provide(BsStall, 1, [this](A a) { return Stall(a[0]); });
  Provide(BsCreateEventEx, 6, [this](A a) { return CreateEventEx(a[0], a[1], a[2], a[3], a[4], a[5]); });

  for (unsigned Index = 0; Index < BsSlotCount; Index++) {
    const char *Name = kNames[Index];
    Provided &Service = Services[Index];
    if (!Service.Handler) {
      // Name points into the static table, so the handler may keep it after Bind returns;
      // capturing the loop's locals by reference would leave it dangling.
      Service.Handler = [this, Name](std::span<const uint64_t>) -> uint64_t {
        Log.Add([&] { return std::string("bs.") + Name + " (not provided) -> EFI_UNSUPPORTED"; });
        return EFI_UNSUPPORTED;
      };
    }
    Mem.Store<uint64_t>(BootServices + EFI_BS_SLOT_OFFSET(Index),
                        Target.BindService(std::string("bs.") + Name, Service.ArgCount, std::move(Service.Handler)));
  }
}

uint64_t DxeCore::ConfigTableEntry(unsigned Index) const {
  return ConfigTableAddress + Index * sizeof(EFI_CONFIGURATION_TABLE);
}

void DxeCore::SetConfigTableCount(unsigned Count) {
  ConfigTableCount = Count;
  Target.Mem().Store<uint64_t>(SystemTableAddress + offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries), Count);
}

void DxeCore::AddConfigurationTable(const EFI_GUID &Guid, uint64_t Table, std::optional<unsigned> At) {
  if (ConfigTableCount == ConfigTableCapacity) throw BoardError("the board's configuration table is full");
  const unsigned Index = At.value_or(ConfigTableCount);
  if (Index > ConfigTableCount) throw BoardError("a configuration table entry past the end of the table");
  Memory &Mem = Target.Mem();
  for (unsigned Moved = ConfigTableCount; Moved > Index; Moved--)
    Mem.Store(ConfigTableEntry(Moved), Mem.Load<EFI_CONFIGURATION_TABLE>(ConfigTableEntry(Moved - 1)));
  Mem.Store(ConfigTableEntry(Index), Guid);
  Mem.Store<uint64_t>(ConfigTableEntry(Index) + offsetof(EFI_CONFIGURATION_TABLE, VendorTable), Table);
  SetConfigTableCount(ConfigTableCount + 1);
}

bool DxeCore::RemoveConfigurationTable(const EFI_GUID &Guid) {
  Memory &Mem = Target.Mem();
  for (unsigned Index = 0; Index < ConfigTableCount; Index++) {
    if (Mem.LoadGuid(ConfigTableEntry(Index)) != Guid) continue;
    for (unsigned Moved = Index; Moved + 1 < ConfigTableCount; Moved++)
      Mem.Store(ConfigTableEntry(Moved), Mem.Load<EFI_CONFIGURATION_TABLE>(ConfigTableEntry(Moved + 1)));
    SetConfigTableCount(ConfigTableCount - 1);
    return true;
  }
  return false;
}

// ---- pool -------------------------------------------------------------------

EFI_STATUS DxeCore::AllocatePool(uint64_t Type, uint64_t Size, uint64_t BufferOut) {
  auto Call = [&] { return std::string("bs.AllocatePool ") + MemoryTypeName(Type) + " " + std::to_string(Size); };
  if (Type >= EfiMaxMemoryType || Type == EfiConventionalMemory || BufferOut == 0) {
    Log.Add([&] { return Call() + " -> EFI_INVALID_PARAMETER"; });
    return EFI_INVALID_PARAMETER;
  }
  auto Block = PoolRegion.Allocate(Size, unsigned(Type));
  if (!Block) {
    Log.Add([&] { return Call() + " -> EFI_OUT_OF_RESOURCES"; });
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool memory is handed out as it was left, not cleared.
  Target.Mem().Write(Block->Address, std::string(Size, char(PoolFill)).data(), Size);
  Target.Mem().Store<uint64_t>(BufferOut, Block->Address);
  Log.Add([&] { return Call() + " -> EFI_SUCCESS pool#" + std::to_string(Block->Id); });
  return EFI_SUCCESS;
}

// Only the exact start address of a live block is accepted. Find also answers for addresses inside
// a block, hence the comparison with Block->Address, and the Freed check makes a second FreePool
// of the same buffer return EFI_INVALID_PARAMETER.
EFI_STATUS DxeCore::FreePool(uint64_t Buffer) {
  const PoolBlock *Block = PoolRegion.Find(Buffer);
  if (Block == nullptr || Block->Address != Buffer || Block->Freed) {
    Log.Add("bs.FreePool (not a pool block) -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  unsigned Id = Block->Id;
  // Freed memory reads as a pattern, so a use after free does not find the old contents.
  Target.Mem().Write(Buffer, std::string(Block->Size, char(kFreedPoolByte)).data(), Block->Size);
  PoolRegion.Free(Buffer);
  Log.Add([&] { return "bs.FreePool pool#" + std::to_string(Id) + " -> EFI_SUCCESS"; });
  return EFI_SUCCESS;
}

// ---- events -----------------------------------------------------------------

DxeCore::Event *DxeCore::FindEvent(uint64_t Handle) {
  for (auto &E : Events) {
    if (E.Handle == Handle) return &E;
  }
  return nullptr;
}

std::string DxeCore::EventName(uint64_t Handle) {
  Event *E = FindEvent(Handle);
  return E ? "event#" + std::to_string(E->Id) : (Handle == 0 ? "NULL" : "(no such event)");
}

// Common path of CreateEvent and CreateEventEx; Service is both the trace name and the key that
// InjectStatus matches, so the two are injected separately. The order matters: a call with bad
// parameters returns before Injected and does not use up a count, an injected error returns before
// anything is created, and an injected warning creates the event and is returned in place of
// EFI_SUCCESS.
EFI_STATUS DxeCore::NewEvent(const char *Service, uint64_t Type, uint64_t NotifyTpl, uint64_t Notify, uint64_t Context,
                             std::optional<EFI_GUID> Group, uint64_t EventOut) {
  auto Call = [&] {
    return std::string("bs.") + Service + " type=" + Hex(Type) + " tpl=" + std::to_string(NotifyTpl) +
           (Group ? " group=" + GuidName(*Group) : "");
  };
  // The notify function and its level are checked only for events with one of the two notify
  // types; a plain event may carry 0 for both.
  bool Notifies = (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  bool BadTpl = NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY && NotifyTpl != TPL_APPLICATION;
  if (EventOut == 0 || (Type & EVT_NOTIFY_SIGNAL && Type & EVT_NOTIFY_WAIT) || (Notifies && (Notify == 0 || BadTpl))) {
    Log.Add([&] { return Call() + " -> EFI_INVALID_PARAMETER"; });
    return EFI_INVALID_PARAMETER;
  }
  std::optional<EFI_STATUS> Forced = Injected(Service);
  if (Forced && EFI_ERROR(*Forced)) {
    Log.Add([&] { return Call() + " -> " + Status(*Forced) + " (injected)"; });
    return *Forced;
  }
  Event E{NewOpaqueValue(), NextEventId++, uint32_t(Type), NotifyTpl, Notify, Context, Group};
  Events.push_back(E);
  Target.Mem().Store<uint64_t>(EventOut, E.Handle);
  Log.Add([&] {
    return Call() + " -> " + (Forced ? Status(*Forced) + " (injected)" : "EFI_SUCCESS") + " event#" +
           std::to_string(E.Id);
  });
  return Forced.value_or(EFI_SUCCESS);
}

EFI_STATUS DxeCore::CreateEvent(uint64_t Type, uint64_t NotifyTpl, uint64_t Notify, uint64_t Context,
                                uint64_t EventOut) {
  return NewEvent("CreateEvent", Type, NotifyTpl, Notify, Context, std::nullopt, EventOut);
}

EFI_STATUS DxeCore::CreateEventEx(uint64_t Type, uint64_t NotifyTpl, uint64_t Notify, uint64_t Context,
                                  uint64_t GroupPtr, uint64_t EventOut) {
  std::optional<EFI_GUID> Group;
  if (GroupPtr != 0) Group = Target.Mem().LoadGuid(GroupPtr);
  return NewEvent("CreateEventEx", Type, NotifyTpl, Notify, Context, Group, EventOut);
}

// Marks the event and runs nothing, so a caller can mark a whole group before DispatchPending
// picks the order by level. Pending is a flag, not a count: two signals before the dispatch give
// one notify call. Events without EVT_NOTIFY_SIGNAL are left unmarked.
void DxeCore::Signal(Event &Target) {
  if ((Target.Type & EVT_NOTIFY_SIGNAL) != 0) Target.Pending = true;
}

// Runs pending notify functions whose level is above the current one, the
// highest level first and in signal order within a level.
void DxeCore::DispatchPending() {
  // Each round searches afresh, since the notify function may create, close or signal events. A
  // level equal to the current one has to wait: with Tpl at 8 (TPL_CALLBACK), an event at 16
  // (TPL_NOTIFY) runs and one at 8 stays pending.
  for (;;) {
    Event *Next = nullptr;
    for (auto &E : Events) {
      if (E.Pending && E.NotifyTpl > Tpl && (Next == nullptr || E.NotifyTpl > Next->NotifyTpl)) Next = &E;
    }
    if (Next == nullptr) return;
    // Cleared before the call, so a notify function that signals its own event gets another run
    // after it returns instead of losing the signal.
    Next->Pending = false;
    // Copied out because Next points into Events, which the call may reallocate or shrink.
    uint64_t Handle = Next->Handle, Notify = Next->Notify, Context = Next->Context;
    EFI_TPL Saved = Tpl;
    // Running at the event's own level lets a nested SignalEvent start only notify functions of a
    // higher level. The saved level is put back afterwards, whatever level the function left.
    Tpl = Next->NotifyTpl;
    // Named before the call, which may close the event.
    const std::string Name = Log.Enabled ? EventName(Handle) : std::string();
    Log.Add([&] { return "notify " + Name + " begin"; });
    Target.Call(Notify, {Handle, Context});
    Log.Add([&] { return "notify " + Name + " end"; });
    Tpl = Saved;
  }
}

EFI_STATUS DxeCore::SignalEvent(uint64_t Handle) {
  Event *E = FindEvent(Handle);
  if (E == nullptr) {
    Log.Add([&] { return "bs.SignalEvent " + EventName(Handle) + " -> EFI_INVALID_PARAMETER"; });
    return EFI_INVALID_PARAMETER;
  }
  Log.Add([&] { return "bs.SignalEvent " + EventName(Handle) + " -> EFI_SUCCESS"; });
  // The whole group is marked before the first function runs, so a notify function that closes or
  // creates events cannot disturb this loop. The event that was signalled is itself one of the
  // members.
  if (E->Group) {
    EFI_GUID Group = *E->Group;
    for (auto &Member : Events) {
      if (Member.Group && *Member.Group == Group) Signal(Member);
    }
  } else {
    Signal(*E);
  }
  DispatchPending();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseEvent(uint64_t Handle) {
  auto It = std::find_if(Events.begin(), Events.end(), [&](const Event &E) { return E.Handle == Handle; });
  if (It == Events.end()) {
    Log.Add([&] { return "bs.CloseEvent " + EventName(Handle) + " -> EFI_INVALID_PARAMETER"; });
    return EFI_INVALID_PARAMETER;
  }
  // An injected error leaves the event open, as a core that refused to close
  // it would; an injected warning closes it.
  std::optional<EFI_STATUS> Forced = Injected("CloseEvent");
  Log.Add([&] {
    return "bs.CloseEvent " + EventName(Handle) + " -> " + (Forced ? Status(*Forced) + " (injected)" : "EFI_SUCCESS");
  });
  if (Forced && EFI_ERROR(*Forced)) return *Forced;
  // A notify call still pending is a flag in the event and goes with it. The registrations follow,
  // so a later Install no longer looks for a closed event.
  Events.erase(It);
  std::erase_if(Registrations, [&](const Registration &R) { return R.Event == Handle; });
  return Forced.value_or(EFI_SUCCESS);
}

// Signals a group without needing an event handle from it. Notify functions run before this
// returns if the current level allows; otherwise they stay pending for a later dispatch.
void DxeCore::SignalGroupFromOutside(const EFI_GUID &Group, const std::string &By) {
  Log.Add([&] { return "platform " + By + " signals group " + GuidName(Group); });
  for (auto &E : Events) {
    if (E.Group && *E.Group == Group) Signal(E);
  }
  DispatchPending();
}

size_t DxeCore::LiveEventCount() const { return Events.size(); }

// Returns the old level for the later RestoreTpl. Raising dispatches nothing, and asking for the
// current level is accepted. The trace line comes before the check, so a call that throws is still
// recorded.
EFI_TPL DxeCore::RaiseTpl(uint64_t NewTpl) {
  EFI_TPL Old = Tpl;
  Log.Add([&] { return "bs.RaiseTPL " + std::to_string(NewTpl); });
  if (NewTpl < Tpl) throw BoardError("RaiseTPL to a level below the current one");
  Tpl = NewTpl;
  return Old;
}

void DxeCore::RestoreTpl(uint64_t OldTpl) {
  Log.Add([&] { return "bs.RestoreTPL " + std::to_string(OldTpl); });
  if (OldTpl > Tpl) throw BoardError("RestoreTPL to a level above the current one");
  // The level drops first, because DispatchPending compares against Tpl. A TPL_CALLBACK event (8)
  // signalled at TPL_NOTIFY (16) has waited until now: after RestoreTpl(4), 8 is above 4 and it
  // runs.
  Tpl = OldTpl;
  DispatchPending();
}

// ---- protocols --------------------------------------------------------------

uint64_t DxeCore::Install(uint64_t HandleValue, const EFI_GUID &Protocol, uint64_t Pointer) {
  // A HandleValue found on no handle, such as the 0 that InstallFromOutside passes, opens a new
  // one. InstallProtocolInterface turns away other unknown values before they get here.
  Handle *Target = nullptr;
  for (auto &H : Handles) {
    if (H.Value == HandleValue) Target = &H;
  }
  if (Target == nullptr) {
    Handles.push_back({NewOpaqueValue(), NextHandleId++, {}});
    Target = &Handles.back();
  }
  // The interface has to be on the handle before the signals, so that a notify function calling
  // LocateProtocol finds it.
  Target->Interfaces.push_back({Protocol, Pointer});
  // Read now, because a notify function may install protocols of its own and make Handles
  // reallocate, leaving Target dangling.
  uint64_t Result = Target->Value;
  for (const auto &R : Registrations) {
    if (R.Protocol == Protocol) {
      if (Event *E = FindEvent(R.Event)) Signal(*E);
    }
  }
  DispatchPending();
  return Result;
}

EFI_STATUS DxeCore::InstallProtocolInterface(uint64_t HandleInOut, uint64_t ProtocolPtr, uint64_t InterfaceType,
                                             uint64_t Interface) {
  if (HandleInOut == 0 || ProtocolPtr == 0 || InterfaceType != EFI_NATIVE_INTERFACE) {
    Log.Add("bs.InstallProtocolInterface -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID Protocol = Target.Mem().LoadGuid(ProtocolPtr);
  uint64_t HandleValue = Target.Mem().Load<uint64_t>(HandleInOut);
  auto Call = [&] { return "bs.InstallProtocolInterface " + GuidName(Protocol); };
  if (std::optional<EFI_STATUS> Forced = Injected("InstallProtocolInterface")) {
    Log.Add([&] { return Call() + " -> " + Status(*Forced) + " (injected)"; });
    return *Forced;
  }
  if (HandleValue != 0) {
    auto It = std::find_if(Handles.begin(), Handles.end(), [&](const Handle &H) { return H.Value == HandleValue; });
    if (It == Handles.end()) {
      Log.Add([&] { return Call() + " on an unknown handle -> EFI_INVALID_PARAMETER"; });
      return EFI_INVALID_PARAMETER;
    }
    // A handle may hold a protocol only once, and this loop keeps that rule for the driver's
    // calls; Install itself adds without checking. The same protocol on another handle is allowed.
    for (const auto &I : It->Interfaces) {
      if (I.Protocol == Protocol) {
        Log.Add([&] { return Call() + " -> EFI_INVALID_PARAMETER (already on handle)"; });
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // Traced ahead of Install, so the notify functions it runs show up below this line. A new handle
  // has no Id yet at this point and is reported without one.
  Log.Add([&] {
    return Call() + (HandleValue == 0 ? " on a new handle" : " on handle#") +
           (HandleValue == 0 ? ""
                             : std::to_string(std::find_if(Handles.begin(), Handles.end(),
                                                           [&](const Handle &H) { return H.Value == HandleValue; })
                                                  ->Id)) +
           " -> EFI_SUCCESS";
  });
  uint64_t NewHandle = Install(HandleValue, Protocol, Interface);
  Target.Mem().Store<uint64_t>(HandleInOut, NewHandle);
  return EFI_SUCCESS;
}

uint64_t DxeCore::InstallFromOutside(const EFI_GUID &Protocol, uint64_t Interface, const std::string &By) {
  Log.Add([&] { return "platform " + By + " installs " + GuidName(Protocol); });
  return Install(0, Protocol, Interface);
}

// Searches handles in the order they were created and returns the first match, so the same
// protocol on a later handle is not seen. The optional keeps an interface pointer of 0 apart from
// not found.
std::optional<uint64_t> DxeCore::FindProtocol(const EFI_GUID &Protocol) const {
  for (const auto &H : Handles) {
    for (const auto &I : H.Interfaces) {
      if (I.Protocol == Protocol) return I.Pointer;
    }
  }
  return std::nullopt;
}

size_t DxeCore::CountProtocol(const EFI_GUID &Protocol) const {
  size_t Count = 0;
  for (const auto &H : Handles) {
    for (const auto &I : H.Interfaces)
      Count += I.Protocol == Protocol;
  }
  return Count;
}

// Only installs from now on signal the event. Nothing is signalled for a protocol already present,
// so a caller that may be late has to look for it with LocateProtocol as well.
EFI_STATUS DxeCore::RegisterProtocolNotify(uint64_t ProtocolPtr, uint64_t EventHandle, uint64_t RegistrationOut) {
  if (ProtocolPtr == 0 || RegistrationOut == 0 || FindEvent(EventHandle) == nullptr) {
    Log.Add("bs.RegisterProtocolNotify -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID Protocol = Target.Mem().LoadGuid(ProtocolPtr);
  uint64_t Key = NewOpaqueValue();
  Registrations.push_back({Protocol, EventHandle, Key});
  Target.Mem().Store<uint64_t>(RegistrationOut, Key);
  Log.Add([&] {
    return "bs.RegisterProtocolNotify " + GuidName(Protocol) + " " + EventName(EventHandle) + " -> EFI_SUCCESS";
  });
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateProtocol(uint64_t ProtocolPtr, uint64_t Registration, uint64_t InterfaceOut) {
  if (ProtocolPtr == 0 || InterfaceOut == 0) {
    Log.Add("bs.LocateProtocol -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID Protocol = Target.Mem().LoadGuid(ProtocolPtr);
  auto Call = [&] { return "bs.LocateProtocol " + GuidName(Protocol) + (Registration != 0 ? " by registration" : ""); };
  std::optional<uint64_t> Found = FindProtocol(Protocol);
  // Written on failure too, so a caller that ignores the status finds a null pointer rather than a
  // stale one.
  Target.Mem().Store<uint64_t>(InterfaceOut, Found.value_or(0));
  Log.Add([&] { return Call() + (Found ? " -> EFI_SUCCESS" : " -> EFI_NOT_FOUND"); });
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Advances the virtual clock that Clock reports, without waiting and without dispatching events.
// Two calls of Stall(50) leave the clock 100 higher.
EFI_STATUS DxeCore::Stall(uint64_t Us) {
  Microseconds += Us;
  Log.Add([&] { return "bs.Stall " + std::to_string(Us); });
  return EFI_SUCCESS;
}

// Call counts from now, so 1 means the next call. A 0 is refused because Injected would drop such
// an entry without its ever firing.
void DxeCore::InjectStatus(const std::string &Service, EFI_STATUS Status, unsigned Call) {
  if (Call == 0) throw BoardError("an injected status needs a call number of at least 1");
  Injections.push_back({Service, Call, Status});
}

// Asking is what counts a call, so a service must ask exactly once per call. An entry queued with
// Call 3 goes to 2, 1 and 0 and fires on the third query. When two entries for one service fall
// due together, the one queued last wins, and both are removed.
std::optional<EFI_STATUS> DxeCore::Injected(const std::string &Service) {
  std::optional<EFI_STATUS> Result;
  for (auto &I : Injections) {
    if (I.Service == Service && I.Call > 0 && --I.Call == 0) Result = I.Status;
  }
  std::erase_if(Injections, [](const Injection &I) { return I.Call == 0; });
  return Result;
}

// Addresses inside a block count as matches: with a block at 0x1000, address 0x1010 gets the
// block's name plus the offset 0x10.
std::string DxeCore::NameAddress(uint64_t Address) const {
  if (const PoolBlock *Block = PoolRegion.Find(Address)) {
    std::string Name = "pool#" + std::to_string(Block->Id);
    return Address == Block->Address ? Name : Name + "+" + Hex(Address - Block->Address);
  }
  return Hex(Address);
}
