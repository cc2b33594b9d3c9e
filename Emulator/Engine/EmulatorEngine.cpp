#include "Engine/EmulatorEngine.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "Base/BoardError.h"
#include "Engine/ProcessContext.h"
#include "Text/Hex.h"

namespace {
constexpr uint64_t kPage = 0x1000;
constexpr size_t kMaxIdleEngines = 4;
} // namespace

EmulatorEngine::EmulatorEngine(CpuMode Mode) : Mode(Mode), Disasm(Mode == CpuMode::Long64) {
  uc_err Error = uc_open(UC_ARCH_X86, Mode == CpuMode::Long64 ? UC_MODE_64 : UC_MODE_32, &Handle);
  if (Error != UC_ERR_OK) throw BoardError(std::string("cannot start the processor emulator: ") + uc_strerror(Error));
}

EmulatorEngine::~EmulatorEngine() {
  for (uc_context *Context : Contexts)
    uc_context_free(Context);
  if (Fresh != nullptr) uc_context_free(Fresh);
  uc_close(Handle);
  for (const auto *List : {&Regions, &ClosingRegions, &IdleRegions}) {
    for (const Mapping &Region : *List)
      munmap(Region.Host, Region.Size);
  }
}

void EmulatorEngine::Fail(uc_err Error, const std::string &What) { throw BoardError(What + ": " + uc_strerror(Error)); }

void EmulatorEngine::MapRam(uint64_t Base, uint64_t Size, uint32_t Protection, const std::string &What) {
  uc_err Error = uc_mem_map(Handle, Base, Size, Protection);
  if (Error != UC_ERR_OK) Fail(Error, "cannot map " + What + " at " + Hex(Base));
}

uc_context *EmulatorEngine::ContextAt(size_t Depth) {
  while (Contexts.size() <= Depth) {
    uc_context *Context = nullptr;
    Check(uc_context_alloc(Handle, &Context), "cannot save the processor state");
    Contexts.push_back(Context);
  }
  return Contexts[Depth];
}

void EmulatorEngine::MarkSetUp() {
  Check(uc_context_alloc(Handle, &Fresh), "cannot save the processor state");
  Check(uc_context_save(Handle, Fresh), "cannot save the processor state");
}

void EmulatorEngine::MapStack(uint64_t Base, uint64_t Size) {
  Stack.assign(Size, 0);
  StackBase = Base;
  StackLow = 0;
  Check(uc_mmio_map(Handle, Base, Size, &StackRead, this, &StackWrite, this), "cannot map the stack");
}

uint64_t EmulatorEngine::StackRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
  const auto &Bytes = static_cast<EmulatorEngine *>(User)->Stack;
  uint64_t Value = 0;
  std::memcpy(&Value, Bytes.data() + Offset, std::min<uint64_t>({Size, sizeof Value, Bytes.size() - Offset}));
  return Value;
}

void EmulatorEngine::StackWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
  auto *Engine = static_cast<EmulatorEngine *>(User);
  std::memcpy(Engine->Stack.data() + Offset, &Value,
              std::min<uint64_t>({Size, sizeof Value, Engine->Stack.size() - Offset}));
  Engine->StackLow = std::min(Engine->StackLow, Offset);
}

void EmulatorEngine::Reset(EngineOwner &NewOwner, uint8_t StackFill) {
  Owner = &NewOwner;
  Check(uc_context_restore(Handle, Fresh), "cannot reset the processor state");
  // The fill byte again from the lowest byte written up, or all of it for
  // another fill byte.
  if (StackFill != StackFillByte) StackLow = 0;
  StackFillByte = StackFill;
  std::memset(Stack.data() + StackLow, StackFill, Stack.size() - StackLow);
  StackLow = Stack.size();
  // Each protection change costs the emulator a rebuild of its memory map, so
  // the last owner's regions stay open until the new owner's first run
  // (CloseUntaken): most are taken again at once. The pages written are
  // cleared now, so that the regions hold nothing of the last owner: a large
  // pool costs only the pages last written.
  ClearWritten(0, ~uint64_t{0});
  ClosingRegions.insert(ClosingRegions.end(), Regions.begin(), Regions.end());
  Regions.clear();
  // Unmapping flushes the translation look-aside for every page, which for
  // a large window costs more than the whole boot: windows are kept.
  for (MmioMapping &Window : Mmio)
    Window.Current = false;
}

bool EmulatorEngine::KeepWindow(uint64_t Start, uint64_t End) {
  bool Kept = false;
  for (auto It = Mmio.begin(); It != Mmio.end();) {
    if (It->Current || It->End <= Start || It->Start >= End) {
      ++It;
    } else if (It->Start == Start && It->End == End) {
      It->Current = Kept = true;
      ++It;
    } else {
      Check(uc_mem_unmap(Handle, It->Start, It->End - It->Start), "cannot unmap an MMIO window at " + Hex(It->Start));
      It = Mmio.erase(It);
    }
  }
  return Kept;
}

void EmulatorEngine::DropOtherWindows() {
  for (auto It = Mmio.begin(); It != Mmio.end();) {
    if (It->Current) {
      ++It;
      continue;
    }
    Check(uc_mem_unmap(Handle, It->Start, It->End - It->Start), "cannot unmap an MMIO window at " + Hex(It->Start));
    It = Mmio.erase(It);
  }
}

void EmulatorEngine::Restore(uint64_t Base, std::span<const uint8_t> Want) {
  uint8_t Have[kPage];
  for (size_t Offset = 0; Offset < Want.size(); Offset += kPage) {
    size_t Size = std::min<size_t>(kPage, Want.size() - Offset);
    uc_err Error = uc_mem_read(Handle, Base + Offset, Have, Size);
    if (Error != UC_ERR_OK) Fail(Error, "cannot read guest memory at " + Hex(Base + Offset));
    if (std::memcmp(Have, Want.data() + Offset, Size) == 0) continue;
    // A rewritten page may hold code: its translations go with it.
    Check(uc_mem_write(Handle, Base + Offset, Want.data() + Offset, Size),
          "cannot write guest memory at " + Hex(Base + Offset));
    uc_ctl_remove_cache(Handle, Base + Offset, Base + Offset + Size);
  }
}

void EmulatorEngine::CloseUntaken() {
  // Left mapped: a protection change costs the emulator a rebuild of its
  // memory map, twice per region a boot takes only after its first call.
  // The owner's region hook and the model's view of memory refuse them.
  IdleRegions.insert(IdleRegions.end(), ClosingRegions.begin(), ClosingRegions.end());
  ClosingRegions.clear();
}

void EmulatorEngine::MapRegion(uint64_t Base, uint64_t Size, const std::string &What) {
  auto Open = std::find_if(ClosingRegions.begin(), ClosingRegions.end(),
                           [&](const Mapping &Last) { return Last.Base == Base && Last.Size == Size; });
  if (Open != ClosingRegions.end()) {
    // Still open and already cleared by Reset.
    Regions.push_back(*Open);
    ClosingRegions.erase(Open);
    return;
  }
  CloseUntaken();
  auto Same = std::find_if(IdleRegions.begin(), IdleRegions.end(),
                           [&](const Mapping &Idle) { return Idle.Base == Base && Idle.Size == Size; });
  if (Same != IdleRegions.end()) {
    // Cleared by the Reset that let it go, and refused to the firmware since;
    // a refused write may still have landed before its run stopped.
    ClearWritten(Same->Base, Same->Size);
    Regions.push_back(*Same);
    IdleRegions.erase(Same);
    return;
  }
  // Idle regions in the way go.
  for (auto It = IdleRegions.begin(); It != IdleRegions.end();) {
    if (It->Base >= Base + Size || It->Base + It->Size <= Base) {
      ++It;
      continue;
    }
    Unmap(*It);
    It = IdleRegions.erase(It);
  }
  void *Host = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Host == MAP_FAILED) throw BoardError("no host memory for " + What);
  uc_err Error = uc_mem_map_ptr(Handle, Base, Size, UC_PROT_READ | UC_PROT_WRITE, Host);
  if (Error != UC_ERR_OK) {
    munmap(Host, Size);
    Fail(Error, "cannot map " + What + " at " + Hex(Base));
  }
  Regions.push_back({Base, Size, Host});
}

void EmulatorEngine::Unmap(const Mapping &Region) {
  ClearWritten(Region.Base, Region.Size);
  uc_err Error = uc_mem_unmap(Handle, Region.Base, Region.Size);
  munmap(Region.Host, Region.Size);
  if (Error != UC_ERR_OK) Fail(Error, "cannot unmap a model region at " + Hex(Region.Base));
}

void EmulatorEngine::ClearWritten(uint64_t Base, uint64_t Size) {
  auto HostPage = [&](uint64_t Page) -> uint8_t * {
    for (const auto *List : {&Regions, &ClosingRegions, &IdleRegions}) {
      for (const Mapping &Region : *List)
        if (Page - Region.Base < Region.Size) return static_cast<uint8_t *>(Region.Host) + (Page - Region.Base);
    }
    return nullptr; // a region unmapped since: its pages went with it
  };
  size_t Kept = 0;
  for (uint64_t Page : Written) {
    if (Page - Base >= Size) {
      Written[Kept++] = Page;
      continue;
    }
    if (uint8_t *Host = HostPage(Page)) std::memset(Host, 0, kPage);
    WrittenSet.erase(Page);
  }
  Written.resize(Kept);
  LastWritten = ~uint64_t{0};
}

uint8_t *EmulatorEngine::RegionBytes(uint64_t Address, uint64_t Size) {
  for (const auto *List : {&Regions, &ClosingRegions}) {
    for (const Mapping &Region : *List)
      if (Address - Region.Base < Region.Size && Size <= Region.Size - (Address - Region.Base))
        return static_cast<uint8_t *>(Region.Host) + (Address - Region.Base);
  }
  return nullptr;
}

bool EmulatorEngine::InIdleRegion(uint64_t Address) const {
  return std::any_of(IdleRegions.begin(), IdleRegions.end(),
                     [&](const Mapping &Idle) { return Address - Idle.Base < Idle.Size; });
}

bool EmulatorEngine::HoldsImage(const ImageRecord &Wanted) const {
  return Image && Image->MapStart == Wanted.MapStart && Image->InPlace == Wanted.InPlace &&
         Image->Bytes == Wanted.Bytes;
}

namespace {
struct IdleEngines final : ProcessContext::Part {
  std::vector<std::unique_ptr<EmulatorEngine>> Engines;
};
std::vector<std::unique_ptr<EmulatorEngine>> &Idle() {
  return ProcessContext::Current().Get<IdleEngines>(ProcessPart::Engines).Engines;
}
} // namespace

std::unique_ptr<EmulatorEngine> EngineCache::Take(CpuMode Mode, const EmulatorEngine::ImageRecord *Image) {
  auto &Engines = Idle();
  auto Fits = [&](const std::unique_ptr<EmulatorEngine> &E) {
    return E->Mode == Mode && (Image == nullptr || E->HoldsImage(*Image));
  };
  // The most recently given back first: it is the likeliest to hold the same image.
  auto Found = std::find_if(Engines.rbegin(), Engines.rend(), Fits);
  if (Found == Engines.rend()) return std::make_unique<EmulatorEngine>(Mode);
  std::unique_ptr<EmulatorEngine> Engine = std::move(*Found);
  Engines.erase(std::next(Found).base());
  return Engine;
}

void EngineCache::Give(std::unique_ptr<EmulatorEngine> Engine) {
  if (!Engine || !Engine->IsSetUp() || !Engine->Reusable) return;
  Engine->Owner = nullptr;
  auto &Engines = Idle();
  if (Engines.size() == kMaxIdleEngines) Engines.erase(Engines.begin());
  Engines.push_back(std::move(Engine));
}

void EngineCache::Clear() { Idle().clear(); }
