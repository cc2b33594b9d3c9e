/*
 * Models the PEI services that a module calls through a table in its own memory: a PPI database,
 * notifications and a pool. Bind lays out the table, the services pointer and the IDT area, and
 * binds handlers that pass arguments to the methods and convert their status. Installing a PPI and
 * registering a notification both lead to RunNotify, which calls back into the module. Such a
 * callback may install or register again, so both loops use counts taken beforehand and copies of
 * the entries.
 */
#include "Pei/PeiCore.h"

#include <algorithm>

#include "Base/BoardError.h"
#include "Base/GuidNames.h"
#include "Base/Status.h"
#include "Pi/PiPeiServices.h"

namespace {
constexpr uint64_t kPeiServicesSignature = 0x5652455320494550; // "PEI SERV"
constexpr uint32_t kPeiServicesRevision = (1u << 16) | 70;
constexpr unsigned kMaxListEntries = 32;   // longest descriptor list the core walks
constexpr unsigned kMaxOutsidePpis = 64;   // PPIs the platform's own modules install
// The GUID takes 16 bytes and three 8-byte fields take 24, so an entry uses at most 40 of its 48
// bytes.
constexpr unsigned kOutsideEntrySize = 48; // a GUID and a descriptor of up to 8-byte fields
constexpr unsigned kMaxNotifyDepth = 8;    // notifications that install PPIs that notify ...
constexpr uint64_t kIdtReserve = 16;       // room below the IDT base: the services cell and pointer
constexpr uint64_t kIdtSize = 256 * 8;

// Sizes are shown in pointer units where they are multiples of the module's
// pointer width, so that the host build and the IA-32 image trace alike.
std::string SizeText(uint64_t Size, unsigned PointerSize) {
  // With 4-byte pointers, 12 gives "3 pointers" and 10 gives "10 bytes"; zero is shown in bytes.
  if (Size != 0 && Size % PointerSize == 0) return std::to_string(Size / PointerSize) + " pointers";
  return std::to_string(Size) + " bytes";
}
} // namespace

PeiCore::PeiCore(Platform &Target, Trace &Log, uint64_t PoolSize)
    : Target(Target), Log(Log), PoolRegion("PEI pool", Target, PoolSize) {
  Bind();
}

// Builds everything the module reaches through its services pointer. The allocations come first
// because the table address, the cell and the IDT base are stored into one another.
void PeiCore::Bind() {
  const unsigned P = Target.PointerSize();
  const uint64_t TableSize = sizeof(EFI_TABLE_HEADER) + PsSlotCount * P;
  TableAddress = Target.AllocateRegion("PEI services", TableSize);
  Target.Mem().Store(TableAddress,
                     EFI_TABLE_HEADER{kPeiServicesSignature, kPeiServicesRevision, uint32_t(TableSize), 0, 0});

  // The cell that holds the table pointer sits at the start of the IDT's
  // reserve; the cell's address (the EFI_PEI_SERVICES ** value) sits in the
  // pointer just below the IDT base, where PI keeps it.
  uint64_t IdtRegion = Target.AllocateRegion("PEI services pointer and IDT", kIdtReserve + kIdtSize);
  ServicesCell = IdtRegion;
  // The base lies 16 bytes into the region. The pointer below it is at offset 12 for a 4-byte
  // width and at offset 8 for an 8-byte one, so it never overlaps the cell at offset 0.
  IdtBaseAddress = IdtRegion + kIdtReserve;
  Target.StorePointer(ServicesCell, TableAddress);
  SetServicesPointerBelowIdt(ServicesCell);
  OutsideArea = Target.AllocateRegion("PEI platform descriptors", kMaxOutsidePpis * kOutsideEntrySize);

  auto Slot = [&](unsigned Index, const char *Name, unsigned ArgCount, ServiceHandler Handler) {
    Target.StorePointer(TableAddress + sizeof(EFI_TABLE_HEADER) + Index * P,
                        Target.BindService(std::string("pei.") + Name, ArgCount, std::move(Handler)));
  };
  static const char *const kNames[] = {"InstallPpi",
                                       "ReInstallPpi",
                                       "LocatePpi",
                                       "NotifyPpi",
                                       "GetBootMode",
                                       "SetBootMode",
                                       "GetHobList",
                                       "CreateHob",
                                       "FfsFindNextVolume",
                                       "FfsFindNextFile",
                                       "FfsFindSectionData",
                                       "InstallPeiMemory",
                                       "AllocatePages",
                                       "AllocatePool",
                                       "CopyMem",
                                       "SetMem",
                                       "ReportStatusCode",
                                       "ResetSystem",
                                       "CpuIo",
                                       "PciCfg",
                                       "FfsFindFileByName",
                                       "FfsGetFileInfo",
                                       "FfsGetVolumeInfo",
                                       "RegisterForShadow",
                                       "FindSectionData3",
                                       "FfsGetFileInfo2",
                                       "ResetSystem2",
                                       "FreePages"};
  // This checks the count only; the names must also stand in the order of the slot indexes, or the
  // trace names the wrong service.
  static_assert(std::size(kNames) == PsSlotCount);
  // Services the module never calls answer EFI_UNSUPPORTED and leave a trace.
  for (unsigned Index = 0; Index < PsSlotCount; Index++) {
    // The handler keeps this pointer after Bind returns, which works because the names are string
    // literals.
    const char *Name = kNames[Index];
    Slot(Index, Name, 0, [this, Name](std::span<const uint64_t>) -> uint64_t {
      Log.Add([&] { return std::string("pei.") + Name + " (not provided) -> EFI_UNSUPPORTED"; });
      return this->Target.ToModuleStatus(EFI_UNSUPPORTED);
    });
  }
  using A = std::span<const uint64_t>;
  // The real services replace the placeholders stored by the loop above, so they have to be bound
  // after it.
  Slot(PsInstallPpi, "InstallPpi", 2, [this](A a) { return this->Target.ToModuleStatus(InstallPpi(a[0], a[1])); });
  Slot(PsLocatePpi, "LocatePpi", 5,
       [this](A a) { return this->Target.ToModuleStatus(LocatePpi(a[0], a[1], a[2], a[3], a[4])); });
  Slot(PsNotifyPpi, "NotifyPpi", 2, [this](A a) { return this->Target.ToModuleStatus(NotifyPpi(a[0], a[1])); });
  Slot(PsAllocatePool, "AllocatePool", 3,
       [this](A a) { return this->Target.ToModuleStatus(AllocatePool(a[0], a[1], a[2])); });
}

// Changes only the pointer below the IDT. CheckServices goes on comparing with ServicesCell, so a
// module that picks up a different value here has its calls rejected.
void PeiCore::SetServicesPointerBelowIdt(uint64_t Value) {
  Target.StorePointer(IdtBaseAddress - Target.PointerSize(), Value);
}

bool PeiCore::CheckServices(uint64_t PeiServices, std::string_view Call) {
  // A 32-bit module's argument may carry stray upper bits, which must not make a valid pointer
  // look foreign.
  uint64_t Mask = Target.PointerSize() == 8 ? ~uint64_t{0} : 0xFFFFFFFF;
  if ((PeiServices & Mask) == ServicesCell) return true;
  Log.Add([&] { return std::string(Call) + " with a foreign PEI services pointer -> EFI_INVALID_PARAMETER"; });
  return false;
}

// Reads and validates a whole descriptor list before the caller acts on it, so a bad entry late in
// the list leaves nothing half installed. It yields no list for a NULL address, an entry without a
// GUID or without any of the required flags, or 32 entries with no terminator. Names is filled as
// far as the walk got, including the offending entry, for the caller's trace line.
std::optional<std::vector<PeiCore::Descriptor>> PeiCore::ReadList(uint64_t List, uint64_t RequiredFlags,
                                                                  std::string &Names) {
  const unsigned P = Target.PointerSize();
  std::vector<Descriptor> Entries;
  if (List == 0) {
    Names = "NULL";
    return std::nullopt;
  }
  for (unsigned Index = 0; Index < kMaxListEntries; Index++) {
    // An entry is three pointer-sized fields: flags, GUID pointer and PPI or callback pointer.
    // Entry 2 is therefore at offset 24 for a 4-byte width and at 48 for an 8-byte one.
    uint64_t Address = List + Index * 3 * P;
    Descriptor D{Address, Target.LoadPointer(Address), {}, Target.LoadPointer(Address + 2 * P)};
    uint64_t GuidPtr = Target.LoadPointer(Address + P);
    if (GuidPtr != 0) D.Guid = Target.Mem().LoadGuid(GuidPtr);
    // The names are for the trace only.
    if (Log.Enabled) Names += (Index ? ", " : "") + (GuidPtr ? GuidName(D.Guid) : "NULL") + " (" + Hex(D.Flags) + ")";
    if (GuidPtr == 0 || (D.Flags & RequiredFlags) == 0) return std::nullopt;
    Entries.push_back(D);
    // The terminating entry is itself a descriptor, so it is added before the flag is tested.
    if ((D.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) return Entries;
  }
  Names += ", ... (no terminating entry)";
  return std::nullopt;
}

void PeiCore::RunNotify(const Notification &N, uint64_t Ppi) {
  // Depth counts the callbacks now running. With eight active, a ninth throws, which ends a module
  // whose notifications keep triggering each other before the host stack runs out.
  if (Depth == kMaxNotifyDepth)
    throw BoardError("PEI notifications nested more than " + std::to_string(kMaxNotifyDepth) + " deep");
  Depth++;
  Log.Add([&] { return "pei.notify " + GuidName(N.Guid) + " begin"; });
  // The callback gets the services pointer, the address of its own notify descriptor and the PPI.
  // Its status is only traced; a failure does not stop the remaining callbacks.
  uint64_t Status = Target.FromModuleStatus(Target.Call(N.Notify, {ServicesCell, N.Descriptor, Ppi}));
  Log.Add([&] { return "pei.notify " + GuidName(N.Guid) + " end -> " + StatusText(Status); });
  Depth--;
}

// Adds the PPIs, then runs the callbacks registered for each, in install
// order and registration order. Callbacks registered meanwhile are not run
// here: their own NotifyPpi ran them for the PPIs installed by then.
void PeiCore::Install(const std::vector<Descriptor> &List) {
  // Taken before any callback runs, so entries appended meanwhile lie past this limit. The full
  // list enters the database before the first callback, which can thus locate a PPI that stands
  // later in the same list.
  size_t Registered = Notifications.size();
  for (const auto &D : List)
    Ppis.push_back({D.Guid, D.Address, D.Pointer});
  for (const auto &D : List) {
    for (size_t Index = 0; Index < Registered; Index++) {
      // A copy, because the callback may register more notifications and the growing vector would
      // invalidate a reference.
      Notification N = Notifications[Index];
      // Entries without the callback flag are registered and counted, but not run here.
      if (N.Callback && N.Guid == D.Guid) RunNotify(N, D.Pointer);
    }
  }
}

EFI_STATUS PeiCore::InstallPpi(uint64_t PeiServices, uint64_t PpiList) {
  std::string Names;
  if (!CheckServices(PeiServices, "pei.InstallPpi")) return EFI_INVALID_PARAMETER;
  auto List = ReadList(PpiList, EFI_PEI_PPI_DESCRIPTOR_PPI, Names);
  if (!List) {
    Log.Add([&] { return "pei.InstallPpi " + Names + " -> EFI_INVALID_PARAMETER"; });
    return EFI_INVALID_PARAMETER;
  }
  // Logged before Install so that the call's line precedes those of the callbacks it triggers.
  Log.Add([&] { return "pei.InstallPpi " + Names + " -> EFI_SUCCESS"; });
  Install(*List);
  return EFI_SUCCESS;
}

// Installs a PPI for the platform itself, without a services pointer or a list to validate. The
// descriptor is still built in module memory because LocatePpi can hand out its address and the
// module may read it.
void PeiCore::InstallFromOutside(const EFI_GUID &Guid, uint64_t Ppi, const std::string &By) {
  if (OutsideCount == kMaxOutsidePpis) throw BoardError("the platform installed too many PPIs of its own");
  const unsigned P = Target.PointerSize();
  // The GUID comes first and the descriptor follows 16 bytes later, pointing back at it. The
  // second PPI starts 48 bytes into the area.
  uint64_t Entry = OutsideArea + OutsideCount++ * kOutsideEntrySize;
  uint64_t Descriptor = Entry + sizeof(EFI_GUID);
  Target.Mem().Store(Entry, Guid);
  Target.StorePointer(Descriptor, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  Target.StorePointer(Descriptor + P, Entry);
  Target.StorePointer(Descriptor + 2 * P, Ppi);
  Log.Add([&] { return "platform " + By + " installs " + GuidName(Guid); });
  Install({{Descriptor, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, Guid, Ppi}});
}

std::optional<uint64_t> PeiCore::FindPpi(const EFI_GUID &Guid, unsigned Instance) const {
  for (const auto &I : Ppis) {
    // The instance number drops only on a GUID match, because the comparison comes first. For
    // instance 1, the first match lowers it to 0 and the second is returned.
    if (I.Guid == Guid && Instance-- == 0) return I.Ppi;
  }
  return std::nullopt;
}

size_t PeiCore::CountPpi(const EFI_GUID &Guid) const {
  return size_t(std::count_if(Ppis.begin(), Ppis.end(), [&](const InstalledPpi &I) { return I.Guid == Guid; }));
}

size_t PeiCore::CountNotifications(const EFI_GUID &Guid) const {
  return size_t(
      std::count_if(Notifications.begin(), Notifications.end(), [&](const Notification &N) { return N.Guid == Guid; }));
}

EFI_STATUS PeiCore::LocatePpi(uint64_t PeiServices, uint64_t GuidPtr, uint64_t Instance, uint64_t DescriptorOut,
                              uint64_t PpiOut) {
  if (!CheckServices(PeiServices, "pei.LocatePpi")) return EFI_INVALID_PARAMETER;
  // The descriptor output is optional and is not checked here; the GUID and the PPI output are
  // required.
  if (GuidPtr == 0 || PpiOut == 0) {
    Log.Add("pei.LocatePpi (NULL argument) -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID Guid = Target.Mem().LoadGuid(GuidPtr);
  auto Call = [&] { return "pei.LocatePpi " + GuidName(Guid) + " " + std::to_string(Instance); };
  uint64_t Skip = Instance;
  for (const auto &I : Ppis) {
    // Instances are numbered from 0 in install order, and PPIs with other GUIDs do not use up a
    // number.
    if (!(I.Guid == Guid) || Skip-- != 0) continue;
    if (DescriptorOut != 0) Target.StorePointer(DescriptorOut, I.Descriptor);
    Target.StorePointer(PpiOut, I.Ppi);
    Log.Add([&] { return Call() + " -> EFI_SUCCESS"; });
    return EFI_SUCCESS;
  }
  Log.Add([&] { return Call() + " -> EFI_NOT_FOUND"; });
  return EFI_NOT_FOUND;
}

// Registers every entry; a callback whose PPI is installed already runs at
// once, inside this call, for each installed instance.
EFI_STATUS PeiCore::NotifyPpi(uint64_t PeiServices, uint64_t NotifyList) {
  std::string Names;
  if (!CheckServices(PeiServices, "pei.NotifyPpi")) return EFI_INVALID_PARAMETER;
  auto List = ReadList(NotifyList, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES, Names);
  if (!List) {
    Log.Add([&] { return "pei.NotifyPpi " + Names + " -> EFI_INVALID_PARAMETER"; });
    return EFI_INVALID_PARAMETER;
  }
  Log.Add([&] { return "pei.NotifyPpi " + Names + " -> EFI_SUCCESS"; });
  // Iterating over this separate list stays valid when a callback registers further notifications
  // and Notifications is reallocated.
  std::vector<Notification> Added;
  for (const auto &D : *List)
    Added.push_back({D.Guid, D.Address, D.Pointer, (D.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0});
  // The entries must be registered before the callbacks run: a PPI installed by one of them then
  // reaches the new entries through Install.
  Notifications.insert(Notifications.end(), Added.begin(), Added.end());
  // PPIs installed by the callbacks lie past this count. Install has already notified for them, so
  // visiting them here would run a callback twice for one PPI.
  size_t Installed = Ppis.size();
  for (const auto &N : Added) {
    for (size_t Index = 0; Index < Installed; Index++) {
      // Copied because a callback that installs a PPI can reallocate Ppis.
      InstalledPpi I = Ppis[Index];
      if (N.Callback && I.Guid == N.Guid) RunNotify(N, I.Ppi);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::AllocatePool(uint64_t PeiServices, uint64_t Size, uint64_t BufferOut) {
  std::string Call = "pei.AllocatePool " + SizeText(Size, Target.PointerSize());
  if (!CheckServices(PeiServices, Call)) return EFI_INVALID_PARAMETER;
  if (BufferOut == 0) {
    Log.Add([&] { return Call + " -> EFI_INVALID_PARAMETER"; });
    return EFI_INVALID_PARAMETER;
  }
  // The pool's size is the IA-32 module's: a block of pointers counts as the
  // image's block of as many pointers does, so that the host build runs out
  // at the same call as the image (the trace shows such sizes in pointers).
  const unsigned P = Target.PointerSize();
  // Two pointers on a host with 8-byte pointers are 16 bytes but count as 8, the same as on IA-32.
  // A size of 20 is no multiple of 8 there and counts as 20.
  const uint64_t Counted = Size != 0 && Size % P == 0 ? Size / P * 4 : Size;
  // The block has its real size; only the charge against the pool uses the counted one.
  auto Block = PoolRegion.Allocate(Size, 0, Counted);
  if (!Block) {
    Log.Add([&] { return Call + " -> EFI_OUT_OF_RESOURCES"; });
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool memory is handed out as it was left, not cleared.
  Target.Mem().Write(Block->Address, std::string(Size, char(PoolFill)).data(), Size);
  // The output pointer is written only on success, so after a failed call the module's variable
  // keeps its old value.
  Target.StorePointer(BufferOut, Block->Address);
  Log.Add([&] { return Call + " -> EFI_SUCCESS pool#" + std::to_string(Block->Id); });
  return EFI_SUCCESS;
}
