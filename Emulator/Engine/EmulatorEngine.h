// One processor emulator engine and the guest memory it holds, kept from one
// emulated platform to the next (EngineCache) so that a boot does not pay for
// starting an engine, mapping its memory and translating code that has not
// changed. An engine handed to a new platform is put back to the state of a
// fresh one: processor state, stack, model regions and MMIO windows; the
// image is kept only while it is the same, and only its changed pages are
// rewritten.
#pragma once
#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <unicorn/unicorn.h>

#include "Code/Disassembler.h"
#include "Engine/CpuMode.h"

class EmulatorEngine {
public:
  struct MmioMapping {
    EmulatorEngine *Engine;
    uint64_t Start, End;
    bool Current; // mapped for the present owner's board (or kept for it)
  };
  // What is loaded at an image's pages, to tell whether a new image is the same.
  struct ImageRecord {
    uint64_t MapStart = 0;
    std::vector<uint8_t> Bytes;
    bool InPlace = false;
    // Per byte, what an instruction starting there asks of the code hook
    // (the platform's code hook), found the first time it runs.
    std::vector<uint8_t> Traits;
  };

  explicit EmulatorEngine(CpuMode Mode);
  ~EmulatorEngine();
  EmulatorEngine(const EmulatorEngine &) = delete;
  EmulatorEngine &operator=(const EmulatorEngine &) = delete;

  // Throws on an error. Messages that need building are built only then
  // (if (Error != UC_ERR_OK) Fail(...)): boots call these per page and call.
  void Check(uc_err Error, const char *What) const {
    if (Error != UC_ERR_OK) Fail(Error, What);
  }
  void Check(uc_err Error, const std::string &What) const {
    if (Error != UC_ERR_OK) Fail(Error, What);
  }
  [[noreturn]] static void Fail(uc_err Error, const std::string &What);
  void MapRam(uint64_t Base, uint64_t Size, uint32_t Protection, const std::string &What);
  uint64_t Reg(int Id) const {
    uint64_t Value = 0;
    uc_reg_read(Handle, Id, &Value);
    return Value;
  }
  void SetReg(int Id, uint64_t Value) { uc_reg_write(Handle, Id, &Value); }
  // A context to save the processor state in at one nesting depth of calls.
  uc_context *ContextAt(size_t Depth);

  // Records the set-up every platform of this mode starts from (descriptor
  // tables, stack, hooks); Reset returns to it.
  void MarkSetUp();
  bool IsSetUp() const { return Fresh != nullptr; }
  // Puts the engine back as it was right after MarkSetUp, for Owner: the
  // processor state, a stack that holds StackFill in every byte (memory no
  // firmware wrote is not zeros) and no model regions. MMIO windows stay
  // mapped but not current, for the new owner to keep (KeepWindow) before
  // DropOtherWindows unmaps the rest. Model regions stay mapped too, cleared,
  // for MapRegion to take again; CloseUntaken makes the others idle before
  // the new owner runs anything. Idle regions stay mapped and readable to
  // the emulator: the owner refuses every access of the firmware or its
  // board to them (InIdleRegion), as a new engine would find them unmapped.
  void Reset(EngineOwner &Owner, uint8_t StackFill);
  // Maps the stack at Base on host bytes of the engine's own, which the
  // processor reaches through the emulator's device path: every store to the
  // emulator's own memory checks the page for translated code, which costs
  // ten times a load, and a boot stores to its stack thousands of times.
  void MapStack(uint64_t Base, uint64_t Size);
  void CloseUntaken();
  // Makes a kept mapping of exactly [Start, End) current again; false when
  // there is none. Kept mappings that overlap it are unmapped.
  bool KeepWindow(uint64_t Start, uint64_t End);
  void DropOtherWindows();
  // Makes the memory at Base hold Want, writing only the pages that differ.
  void Restore(uint64_t Base, std::span<const uint8_t> Want);
  // Maps a model region of Size bytes (whole pages) at Base, zeroed: the last
  // owner's region of the same place and size is taken as it is, or opened
  // again once closed, as mapping anew costs the emulator a rebuild of its
  // memory map per region and boot.
  void MapRegion(uint64_t Base, uint64_t Size, const std::string &What);
  // Whether Address lies in an idle region: what the firmware finds closed
  // there would be unmapped on a new engine, and is reported so.
  bool InIdleRegion(uint64_t Address) const;
  // The host bytes behind [Address, Address + Size) when they lie in one
  // open model region (the owner's, or the last owner's not yet closed), so
  // that the model reads and writes them without the emulator; else nullptr.
  // A region holds no code, so no translation depends on its bytes. A
  // caller that writes through the pointer notes it (NoteRegionWrite).
  uint8_t *RegionBytes(uint64_t Address, uint64_t Size);
  // The host bytes behind [Address, Address + Size) when they lie in the
  // stack, else nullptr. A caller that writes through the pointer notes it
  // (NoteStackWrite).
  uint8_t *StackBytes(uint64_t Address, uint64_t Size) {
    const uint64_t Offset = Address - StackBase;
    return Offset < Stack.size() && Size <= Stack.size() - Offset ? Stack.data() + Offset : nullptr;
  }
  void NoteStackWrite(uint64_t Address) { StackLow = std::min(StackLow, Address - StackBase); }
  // The pages of [Address, Address + Size) in the model regions were
  // written: Reset clears them, and only them.
  void NoteRegionWrite(uint64_t Address, uint64_t Size) {
    const uint64_t First = Address & ~uint64_t{0xFFF}, Last = (Address + (Size ? Size - 1 : 0)) & ~uint64_t{0xFFF};
    if (First == LastWritten && Last == First) return;
    for (uint64_t Page = First;; Page += 0x1000) {
      if (WrittenSet.insert(Page).second) Written.push_back(Page);
      if (Page == Last) break;
    }
    LastWritten = Last;
  }
  bool HoldsImage(const ImageRecord &Image) const;

  uc_engine *Handle = nullptr;
  const CpuMode Mode;
  Disassembler Disasm;
  EngineOwner *Owner = nullptr;       // the platform the hooks serve
  bool Reusable = true;               // false once others hooked or wrote it
  std::list<MmioMapping> Mmio;        // stable addresses: each is its mapping's user data
  std::unique_ptr<ImageRecord> Image; // mapped image, if any

private:
  // A model region, on host memory of its own.
  struct Mapping {
    uint64_t Base, Size;
    void *Host;
  };
  void Unmap(const Mapping &Region);
  // Zeroes the written pages that lie in [Base, Base + Size) and forgets them.
  void ClearWritten(uint64_t Base, uint64_t Size);
  static uint64_t StackRead(uc_engine *Uc, uint64_t Offset, unsigned Size, void *User);
  static void StackWrite(uc_engine *Uc, uint64_t Offset, unsigned Size, uint64_t Value, void *User);
  uc_context *Fresh = nullptr;
  // The stack's bytes, the lowest offset written since the last Reset (the
  // bytes below it hold the fill still) and the fill.
  std::vector<uint8_t> Stack;
  uint64_t StackBase = 0, StackLow = 0;
  uint8_t StackFillByte = 0;
  std::vector<uc_context *> Contexts;  // one per nesting depth
  std::vector<Mapping> Regions;        // model regions of the present owner
  std::vector<Mapping> ClosingRegions; // the last owner's, cleared, open until CloseUntaken
  std::vector<Mapping> IdleRegions;    // mapped, refused by the owner, for the next one
  // Pages of the model regions written since they were last cleared, every
  // other page of them is zero: clearing them costs a memset each instead
  // of dropping the host pages, whose flush of the host's address
  // translations cost more than the rest of a fuzz input.
  std::vector<uint64_t> Written;
  std::unordered_set<uint64_t> WrittenSet;
  uint64_t LastWritten = ~uint64_t{0};
};

// Idle engines, by mode, kept in the process context; a platform takes one
// when it starts and gives it back when it goes, and each is used by one
// platform at a time.
namespace EngineCache {
// An idle engine of Mode, preferring one that holds Image; a new one when
// none is idle.
std::unique_ptr<EmulatorEngine> Take(CpuMode Mode, const EmulatorEngine::ImageRecord *Image = nullptr);
void Give(std::unique_ptr<EmulatorEngine> Engine);
// Closes every idle engine: the next platforms start on new ones.
void Clear();
} // namespace EngineCache
