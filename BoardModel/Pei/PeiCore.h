// The PEI core as a PEI module sees it: the services table with PI semantics
// for the PPI database (install, locate by GUID and instance, notify on
// install), a bounded pool, and the services pointer kept just below the IDT
// base. Every table is laid out in the module's pointer width, so that the
// host build and the real IA-32 image run on the same model. Every call is
// traced.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Platform.h"
#include "Base/Pool.h"
#include "Base/Trace.h"
#include "Uefi/UefiBaseType.h"

struct PeiSettings {
  uint64_t PoolSize = 4096; // bytes of PEI pool; allocations beyond fail
  bool PcdPpi = true;       // whether the platform's PCD module installs the PCD PPI
};

class PeiCore {
public:
  PeiCore(Platform &Target, Trace &Log, uint64_t PoolSize);

  // The EFI_PEI_SERVICES ** value that modules are handed.
  uint64_t Services() const { return ServicesCell; }
  uint64_t IdtBase() const { return IdtBaseAddress; }
  // Overwrites the services pointer kept below the IDT base (a lost pointer).
  void SetServicesPointerBelowIdt(uint64_t Value);
  Pool &Heap() { return PoolRegion; }
  // The byte that fills every block AllocatePool hands out.
  uint8_t PoolFill = 0;

  // Acts of other parties of the platform: a PPI installed through a
  // descriptor of the platform's own (the notifications run as for a module).
  void InstallFromOutside(const EFI_GUID &Guid, uint64_t Ppi, const std::string &By);
  std::optional<uint64_t> FindPpi(const EFI_GUID &Guid, unsigned Instance = 0) const;
  size_t CountPpi(const EFI_GUID &Guid) const;
  // Registered notifications for Guid, callback and dispatch kinds alike.
  size_t CountNotifications(const EFI_GUID &Guid) const;

  // PEI services, by their PI semantics. Arguments are module addresses;
  // statuses use the 64-bit encoding (the bound slots convert).
  EFI_STATUS InstallPpi(uint64_t PeiServices, uint64_t PpiList);
  EFI_STATUS LocatePpi(uint64_t PeiServices, uint64_t GuidPtr, uint64_t Instance, uint64_t DescriptorOut,
                       uint64_t PpiOut);
  EFI_STATUS NotifyPpi(uint64_t PeiServices, uint64_t NotifyList);
  EFI_STATUS AllocatePool(uint64_t PeiServices, uint64_t Size, uint64_t BufferOut);

  // Whether a PPI call's first argument is the services pointer; traces the
  // call as refused when it is not.
  bool CheckServices(uint64_t PeiServices, std::string_view Call);

private:
  struct InstalledPpi {
    EFI_GUID Guid;
    uint64_t Descriptor, Ppi;
  };
  struct Notification {
    EFI_GUID Guid;
    uint64_t Descriptor, Notify;
    bool Callback;
  };
  struct Descriptor {
    uint64_t Address, Flags;
    EFI_GUID Guid;
    uint64_t Pointer;
  };

  void Bind();
  // Reads a descriptor list up to its terminating entry; nothing when the
  // list has no terminator within the bound or an entry lacks RequiredFlags.
  std::optional<std::vector<Descriptor>> ReadList(uint64_t List, uint64_t RequiredFlags, std::string &Names);
  void Install(const std::vector<Descriptor> &List);
  void RunNotify(const Notification &N, uint64_t Ppi);

  Platform &Target;
  Trace &Log;
  Pool PoolRegion;
  uint64_t TableAddress = 0, ServicesCell = 0, IdtBaseAddress = 0;
  uint64_t OutsideArea = 0;
  unsigned OutsideCount = 0;
  unsigned Depth = 0;
  std::vector<InstalledPpi> Ppis;
  std::vector<Notification> Notifications;
};
