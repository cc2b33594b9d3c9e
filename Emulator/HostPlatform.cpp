/*
 * Runs firmware modules as native code in the host process, so the addresses they use are host
 * addresses. RunOnHost builds the platform and passes its entry points to Boot; calls into the
 * firmware go through Call, and the firmware calls services back through the thunks BindService
 * hands out. The thunk table, the active platform and the hosted hardware are shared by the whole
 * process, so one platform runs at a time and its destructor must undo what its constructor set.
 */
#include "HostPlatform.h"

#include <algorithm>
#include <array>
#include <utility>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include "Base/BoardError.h"
#include "Base/HostFaults.h"
#include "Uefi/UefiBaseType.h"

namespace {
constexpr size_t kMaxThunks = 512;
constexpr unsigned kMaxArgs = 10;

struct ThunkSlot {
  ServiceHandler Handler;
  unsigned ArgCount = 0;
};
std::array<ThunkSlot, kMaxThunks> gThunks;
size_t gThunkCount = 0;
HostPlatform *gActive = nullptr;

// One host function per slot; the callee reads as many arguments as the
// service takes, and the rest of the ten are ignored.
template <size_t I>
UINT64 EFIAPI Thunk(UINT64 A0, UINT64 A1, UINT64 A2, UINT64 A3, UINT64 A4, UINT64 A5, UINT64 A6, UINT64 A7, UINT64 A8,
                    UINT64 A9) {
  const uint64_t Args[kMaxArgs] = {A0, A1, A2, A3, A4, A5, A6, A7, A8, A9};
  return gThunks[I].Handler(std::span<const uint64_t>(Args, gThunks[I].ArgCount));
}

template <size_t... I> constexpr auto MakeThunks(std::index_sequence<I...>) {
  using Fn = UINT64(EFIAPI *)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
  return std::array<Fn, sizeof...(I)>{&Thunk<I>...};
}
// A bare function address carries no state, so each slot needs a function of its own with the slot
// number compiled in.
const auto kThunks = MakeThunks(std::make_index_sequence<kMaxThunks>{});
} // namespace

HostPlatform::HostPlatform(Board &Target) : Target(Target) {
  // Tested before shared state changes: setting the thunk count to zero would hand out a running
  // platform's slots again.
  if (gActive != nullptr) throw BoardError("only one host platform can run at a time");
  gActive = this;
  gThunkCount = 0;
  ResetModuleGlobals();
  Target.Devices.SetRam(&HostMem);
  SetHostedHardware(&Target);
  HostFaults::Install();
}

HostPlatform::~HostPlatform() {
  HostFaults::Remove();
  // Retired blocks are still poisoned, and their memory goes back to the allocator when the
  // members are destroyed after this body.
  for (const Block &B : Blocks)
    ASAN_UNPOISON_MEMORY_REGION(B.Bytes.get(), B.Size);
  SetHostedHardware(nullptr);
  Target.Devices.SetRam(nullptr);
  for (size_t Index = 0; Index < gThunkCount; Index++)
    gThunks[Index] = {};
  gThunkCount = 0;
  gActive = nullptr;
}

uint64_t HostPlatform::Call(uint64_t Function, std::span<const uint64_t> Args) {
  if (Function == 0) throw BoardError("call through a NULL function pointer");
  if (Args.size() > kMaxArgs) throw BoardError("too many arguments for a firmware call");
  // Unused places stay zero: a call with three arguments passes seven zeros after them, which the
  // callee never reads.
  uint64_t A[kMaxArgs] = {};
  std::copy(Args.begin(), Args.end(), A);
  using Fn = UINT64(EFIAPI *)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
  return RunCatchingHostFaults(
      [&] { return reinterpret_cast<Fn>(Function)(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9]); },
      [](const HostFault &Fault) { return "firmware fault: the host build met " + HostFaults::Describe(Fault); });
}

uint64_t HostPlatform::BindService(const std::string &Name, unsigned ArgCount, ServiceHandler Handler) {
  if (gThunkCount == kMaxThunks) throw BoardError("no host thunk left for service " + Name);
  if (ArgCount > kMaxArgs) throw BoardError("service " + Name + " takes too many arguments");
  // The count rises only once the slot is filled, so slot and thunk share an index and a throw
  // while wrapping uses up no slot.
  gThunks[gThunkCount] = {Target.Faults.Wrap(*this, Name, std::move(Handler)), ArgCount};
  return reinterpret_cast<uint64_t>(kThunks[gThunkCount++]);
}

uint64_t HostPlatform::AllocateRegion(const std::string &Name, uint64_t Size) {
  // mmap refuses a length of zero, so an empty region still gets a mapping and an address.
  const size_t Length = Size == 0 ? 1 : size_t(Size);
  void *Base = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Base == MAP_FAILED) throw BoardError("the host has no memory for the " + Name);
  Regions.push_back(std::make_unique<Mapping>(Base, Length));
  return reinterpret_cast<uint64_t>(Base);
}

HostPlatform::Mapping::~Mapping() { munmap(Base, Size); }
uint64_t HostPlatform::AllocateBlock(const std::string &, uint64_t Size) {
  // Exactly Size bytes (at least one), so that the sanitizer's red zone
  // starts where the block ends; new[] aligns to 16 bytes.
  uint64_t Bytes = std::max<uint64_t>(Size, 1);
  Blocks.push_back({std::make_unique_for_overwrite<uint8_t[]>(Bytes), Bytes});
  return reinterpret_cast<uint64_t>(Blocks.back().Bytes.get());
}

void HostPlatform::RetireBlock(uint64_t Address, uint64_t Size) {
  // The block is kept, not freed, so its address is not reused and a late access stays detectable.
  // An empty block covers one byte, as in AllocateBlock.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(Address), std::max<uint64_t>(Size, 1));
}

BootTarget HostPlatform::Modules() { return {this, DxeEntry(), this, PeiEntry(), {}, {}}; }

void RunOnHost(Board &Target, const BoardFile &File, Report &Out) {
  HostPlatform Host(Target);
  try {
    Boot(Target, File, Host.Modules(), Out);
  } catch (...) {
    // Added on failure too, so that the caller's report names the mode before the error travels
    // on.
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
