// The DXE core as the driver sees it: the system table, boot services with
// UEFI semantics (handles and protocols, protocol-install notifications,
// events with groups and task priority levels, pool with memory types, a
// virtual clock), and the configuration table. Every call is traced.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Base/Platform.h"
#include "Base/Pool.h"
#include "Base/Status.h"
#include "Base/Trace.h"
#include "Uefi/UefiTables.h"

class DxeCore {
public:
  static constexpr uint64_t kPoolSize = 4 << 20; // bytes of pool, guards included
  DxeCore(Platform &Target, Trace &Log);

  uint64_t SystemTable() const { return SystemTableAddress; }
  uint64_t ImageHandle() const { return ImageHandleValue; }
  Pool &Heap() { return PoolRegion; }
  // The byte that fills every block AllocatePool hands out.
  uint8_t PoolFill = 0;
  // The memory the DXE phase runs in (its pool blocks live there).
  Memory &Mem() { return Target.Mem(); }
  uint64_t Clock() const { return Microseconds; }
  EFI_TPL CurrentTpl() const { return Tpl; }

  // Acts of other parties of the platform (not traced as the driver's calls).
  uint64_t InstallFromOutside(const EFI_GUID &Protocol, uint64_t Interface, const std::string &By);
  std::optional<uint64_t> FindProtocol(const EFI_GUID &Protocol) const;
  size_t CountProtocol(const EFI_GUID &Protocol) const;
  void SignalGroupFromOutside(const EFI_GUID &Group, const std::string &By);
  // Adds an entry to the configuration table: at the end, or at index At with
  // the entries from there on moved up one.
  void AddConfigurationTable(const EFI_GUID &Guid, uint64_t Table, std::optional<unsigned> At = std::nullopt);
  // Removes the entry of Guid as installing a NULL table does: the entries
  // after it move down one and the slot that was last keeps its old bytes
  // (nothing says the spare capacity is cleared). False when there is none.
  bool RemoveConfigurationTable(const EFI_GUID &Guid);
  // Events that still exist, with their notify function and group.
  size_t LiveEventCount() const;
  // Makes the Nth call from now of a boot service (CreateEvent, CreateEventEx,
  // InstallProtocolInterface) return Status. An error does nothing else; a
  // warning does the service's work and then returns the warning.
  void InjectStatus(const std::string &Service, EFI_STATUS Status, unsigned Call = 1);
  // "pool#N" (with "+0x.." inside the block) for a pool address, else hex.
  std::string NameAddress(uint64_t Address) const;

  // Boot services, by their UEFI semantics. Arguments are firmware addresses.
  EFI_STATUS AllocatePool(uint64_t Type, uint64_t Size, uint64_t BufferOut);
  EFI_STATUS FreePool(uint64_t Buffer);
  EFI_STATUS CreateEvent(uint64_t Type, uint64_t NotifyTpl, uint64_t Notify, uint64_t Context, uint64_t EventOut);
  EFI_STATUS CreateEventEx(uint64_t Type, uint64_t NotifyTpl, uint64_t Notify, uint64_t Context, uint64_t GroupPtr,
                           uint64_t EventOut);
  EFI_STATUS SignalEvent(uint64_t Event);
  EFI_STATUS CloseEvent(uint64_t Event);
  EFI_STATUS InstallProtocolInterface(uint64_t HandleInOut, uint64_t ProtocolPtr, uint64_t InterfaceType,
                                      uint64_t Interface);
  EFI_STATUS RegisterProtocolNotify(uint64_t ProtocolPtr, uint64_t Event, uint64_t RegistrationOut);
  EFI_STATUS LocateProtocol(uint64_t ProtocolPtr, uint64_t Registration, uint64_t InterfaceOut);
  EFI_STATUS Stall(uint64_t Microseconds);
  EFI_TPL RaiseTpl(uint64_t NewTpl);
  void RestoreTpl(uint64_t OldTpl);

private:
  struct Event {
    uint64_t Handle;
    unsigned Id;
    uint32_t Type;
    EFI_TPL NotifyTpl;
    uint64_t Notify, Context;
    std::optional<EFI_GUID> Group;
    bool Pending = false;
  };
  struct Interface {
    EFI_GUID Protocol;
    uint64_t Pointer;
  };
  struct Handle {
    uint64_t Value;
    unsigned Id;
    std::vector<Interface> Interfaces;
  };
  struct Registration {
    EFI_GUID Protocol;
    uint64_t Event;
    uint64_t Key;
  };

  void Bind();
  uint64_t ConfigTableEntry(unsigned Index) const;
  void SetConfigTableCount(unsigned Count);
  Event *FindEvent(uint64_t Handle);
  std::string EventName(uint64_t Handle);
  EFI_STATUS NewEvent(const char *Service, uint64_t Type, uint64_t NotifyTpl, uint64_t Notify, uint64_t Context,
                      std::optional<EFI_GUID> Group, uint64_t EventOut);
  void Signal(Event &Target);
  void DispatchPending();
  uint64_t Install(uint64_t HandleValue, const EFI_GUID &Protocol, uint64_t Pointer);
  std::string Status(EFI_STATUS Status) const;
  uint64_t NewOpaqueValue();
  std::optional<EFI_STATUS> Injected(const std::string &Service);
  struct Injection {
    std::string Service;
    unsigned Call;
    EFI_STATUS Status;
  };
  std::vector<Injection> Injections;

  Platform &Target;
  Trace &Log;
  Pool PoolRegion;
  uint64_t SystemTableAddress = 0, ConfigTableAddress = 0, ImageHandleValue = 0;
  unsigned ConfigTableCapacity = 16, ConfigTableCount = 0;
  uint64_t OpaqueBase = 0, OpaqueNext = 0;
  std::vector<Event> Events;
  std::vector<Handle> Handles;
  std::vector<Registration> Registrations;
  unsigned NextEventId = 1, NextHandleId = 1;
  EFI_TPL Tpl = TPL_APPLICATION;
  uint64_t Microseconds = 0;
};
