#include "Platforms/HostPlatform.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include "Base/BoardError.h"
#include "Base/HostFaults.h"
#include "BoardFiles/BoardFile.h"
#include "Engine/ProcessContext.h"
#include "Uefi/UefiBaseType.h"

namespace {
constexpr size_t kMaxThunks = 512;
constexpr unsigned kMaxArgs = 10;

struct ThunkSlot {
  ServiceHandler Handler;
  unsigned ArgCount = 0;
};

// The model regions of the running host platform, in one span of address
// space reserved for the process, each on pages of its own with a closed
// page after it. A region is opened as it is allocated; when the platform
// goes, every page it used is cleared, and the next platform, which
// allocates from the start of the span again, takes the regions of the same
// place and size as they are: changing the protection of pages costs a
// flush of the host's address translations on every core, more than the
// rest of a short boot. What it does not take is closed before its first
// call (CloseUntaken), so that it is memory the firmware cannot reach, as on
// a fresh run.
class HostRegions {
public:
  HostRegions() = default;
  HostRegions(const HostRegions &) = delete;
  HostRegions &operator=(const HostRegions &) = delete;
  ~HostRegions() {
    if (Span != nullptr) munmap(Span, kSpanSize);
  }
  void *Open(size_t Length, const std::string &Name) {
    if (Span == nullptr) {
      Span = static_cast<uint8_t *>(
          mmap(nullptr, kSpanSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
      if (Span == MAP_FAILED) {
        Span = nullptr;
        throw BoardError("the host has no address space for the board's regions");
      }
    }
    size_t Pages = (Length + kPage - 1) & ~(kPage - 1);
    if (Pages > kSpanSize - Used || kSpanSize - Used - Pages < kPage)
      throw BoardError("the host has no memory left for the " + Name);
    uint8_t *Base = Span + Used;
    if (Taken < Opened.size() && Opened[Taken].Offset == Used && Opened[Taken].Size == Pages) {
      Taken++; // open and cleared
    } else {
      CloseUntaken();
      if (mprotect(Base, Pages, PROT_READ | PROT_WRITE) != 0)
        throw BoardError("the host has no memory for the " + Name);
      Opened.push_back({Used, Pages});
      Taken++;
    }
    Used += Pages + kPage;
    return Base;
  }
  // Closes the regions of the last platform that the present one has not taken.
  void CloseUntaken() {
    if (Taken == Opened.size()) return;
    const size_t From = Opened[Taken].Offset, To = Opened.back().Offset + Opened.back().Size;
    if (mprotect(Span + From, To - From, PROT_NONE) != 0) std::abort();
    Opened.resize(Taken);
  }
  void CloseAll() {
    // Clearing fails on no path: a failure would leave the last board's
    // data to the next one. A small set of regions is cleared in place; a
    // large one has its pages dropped, so that it costs only the pages used.
    size_t Bytes = 0;
    for (const Region &R : Opened)
      Bytes += R.Size;
    for (const Region &R : Opened) {
      if (Bytes <= kClearInPlace) {
        std::memset(Span + R.Offset, 0, R.Size);
      } else if (madvise(Span + R.Offset, R.Size, MADV_DONTNEED) != 0) {
        std::abort();
      }
    }
    Taken = 0;
    Used = 0;
  }

private:
  static constexpr size_t kPage = 0x1000;
  static constexpr size_t kClearInPlace = size_t{1} << 20;
  // Well above what the board files' bounds let a boot allocate (the
  // emulator has 30 MiB for the same regions).
  static constexpr size_t kSpanSize = size_t{1} << 30;
  struct Region {
    size_t Offset, Size;
  };
  uint8_t *Span = nullptr;
  size_t Used = 0;
  std::vector<Region> Opened; // open regions in order: the present platform's, then the last one's untaken
  size_t Taken = 0;           // how many of them the present platform has
};

// The fault handlers, installed from the first host platform on for as long
// as the process context keeps the host build's state: a platform then costs
// one system call for them, the check that they are still ours. Outside a
// platform's calls a fault still goes to the handler from before.
struct KeptFaultHandlers {
  KeptFaultHandlers() { HostFaults::Install(); }
  ~KeptFaultHandlers() { HostFaults::Remove(); }
  KeptFaultHandlers(const KeptFaultHandlers &) = delete;
  KeptFaultHandlers &operator=(const KeptFaultHandlers &) = delete;
};

// What the host build keeps in the process context: the running platform,
// its services behind the thunks, the region span and the fault handlers.
struct HostState final : ProcessContext::Part {
  KeptFaultHandlers Handlers;
  std::array<ThunkSlot, kMaxThunks> Thunks;
  size_t ThunkCount = 0;
  HostPlatform *Active = nullptr;
  HostRegions Regions;
};
HostState &Host() { return ProcessContext::Current().Get<HostState>(ProcessPart::Host); }

// One host function per slot; the callee reads as many arguments as the
// service takes, and the rest of the ten are ignored.
template <size_t I>
UINT64 EFIAPI Thunk(UINT64 A0, UINT64 A1, UINT64 A2, UINT64 A3, UINT64 A4, UINT64 A5, UINT64 A6, UINT64 A7, UINT64 A8,
                    UINT64 A9) {
  const uint64_t Args[kMaxArgs] = {A0, A1, A2, A3, A4, A5, A6, A7, A8, A9};
  const ThunkSlot &Slot = Host().Thunks[I];
  return Slot.Handler(std::span<const uint64_t>(Args, Slot.ArgCount));
}

template <size_t... I> constexpr auto MakeThunks(std::index_sequence<I...>) {
  using Fn = UINT64(EFIAPI *)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
  return std::array<Fn, sizeof...(I)>{&Thunk<I>...};
}
const auto kThunks = MakeThunks(std::make_index_sequence<kMaxThunks>{});
} // namespace

HostPlatform::HostPlatform(Board &Target) : Target(Target) {
  HostState &State = Host();
  if (State.Active != nullptr) throw BoardError("only one host platform can run at a time");
  State.Active = this;
  State.ThunkCount = 0;
  ResetModuleGlobals();
  Target.Devices.SetRam(&HostMem);
  SetHostedHardware(&Target);
  HostFaults::Install();
}

HostPlatform::~HostPlatform() {
  HostFaults::Remove();
  for (const Block &B : Blocks)
    ASAN_UNPOISON_MEMORY_REGION(B.Bytes.get(), B.Size);
  SetHostedHardware(nullptr);
  Target.Devices.SetRam(nullptr);
  HostState &State = Host();
  State.Regions.CloseAll();
  for (size_t Index = 0; Index < State.ThunkCount; Index++)
    State.Thunks[Index] = {};
  State.ThunkCount = 0;
  State.Active = nullptr;
}

uint64_t HostPlatform::Call(uint64_t Function, std::span<const uint64_t> Args) {
  if (Function == 0) throw FirmwareFault(FirmwareFaultKind::Memory, "call through a NULL function pointer");
  if (Args.size() > kMaxArgs) throw BoardError("too many arguments for a firmware call");
  Host().Regions.CloseUntaken();
  uint64_t A[kMaxArgs] = {};
  std::copy(Args.begin(), Args.end(), A);
  using Fn = UINT64(EFIAPI *)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
  return RunCatchingHostFaults(
      [&] { return reinterpret_cast<Fn>(Function)(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9]); },
      [](const HostFault &Fault) {
        return FirmwareFault(FirmwareFaultKind::Memory,
                             "firmware fault: the host build met " + HostFaults::Describe(Fault));
      });
}

uint64_t HostPlatform::BindService(const std::string &Name, unsigned ArgCount, ServiceHandler Handler) {
  HostState &State = Host();
  if (State.ThunkCount == kMaxThunks) throw BoardError("no host thunk left for service " + Name);
  if (ArgCount > kMaxArgs) throw BoardError("service " + Name + " takes too many arguments");
  State.Thunks[State.ThunkCount] = {Target.Faults.Wrap(*this, Name, std::move(Handler)), ArgCount};
  return reinterpret_cast<uint64_t>(kThunks[State.ThunkCount++]);
}

uint64_t HostPlatform::AllocateRegion(const std::string &Name, uint64_t Size) {
  return reinterpret_cast<uint64_t>(Host().Regions.Open(Size == 0 ? 1 : size_t(Size), Name));
}

uint64_t HostPlatform::AllocateBlock(const std::string &, uint64_t Size) {
  // Exactly Size bytes (at least one), so that the sanitizer's red zone
  // starts where the block ends; new[] aligns to 16 bytes.
  uint64_t Bytes = std::max<uint64_t>(Size, 1);
  Blocks.push_back({std::make_unique_for_overwrite<uint8_t[]>(Bytes), Bytes});
  return reinterpret_cast<uint64_t>(Blocks.back().Bytes.get());
}

void HostPlatform::RetireBlock(uint64_t Address, uint64_t Size) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(Address), std::max<uint64_t>(Size, 1));
}

BootTarget HostPlatform::Modules() { return {this, DxeEntry(), this, PeiEntry(), {}, {}}; }

void RunOnHost(Board &Target, const BoardFile &File, Report &Out) {
  HostPlatform Host(Target);
  try {
    Boot(Target, File, Host.Modules(), Out);
  } catch (...) {
    Out.Add("Run", "mode", "host build");
    throw;
  }
  Out.Add("Run", "mode", "host build");
}

Report BootOnHost(Board &Target, const BoardFile &File) {
  ApplyBoardFile(File, Target);
  Report Out;
  RunOnHost(Target, File, Out);
  return Out;
}
