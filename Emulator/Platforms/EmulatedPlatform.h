// Runs the real firmware images on the board model under a processor
// emulator: BoardDxe in 64-bit long mode, BoardPei in 32-bit protected mode
// with a flat GDT. Service slots are stub addresses whose execution calls the
// model; port I/O, MMIO windows, CPUID, MSRs, TSC, debug registers and CR4
// reach the board's HostedHardware methods, as the hosted facade does. Every
// fault of the firmware (unmapped or read-only memory, pool guard zones and
// freed blocks, invalid instructions, exceptions, runaway loops) stops the
// run with an EmulationFault naming the address and the instruction.
#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/BoardError.h"
#include "Base/GuestLayout.h"
#include "Base/Platform.h"
#include "Board.h"
#include "Engine/CpuMode.h"
#include "Engine/SplitAccesses.h"
#include "Loading/ImageLoader.h"
#include "Loading/SymbolMap.h"

class EmulatorEngine;

class EmulationFault : public FirmwareFault {
public:
  EmulationFault(FirmwareFaultKind Kind, const std::string &What, uint64_t Address, std::string Instruction)
      : FirmwareFault(Kind, What), Address(Address), Instruction(std::move(Instruction)) {}
  uint64_t Address;        // the address the firmware touched (or executed)
  std::string Instruction; // disassembly of the faulting instruction
  std::string Registers;   // at the fault
  std::vector<std::string> Backtrace;
};

// The deepest stack one entry point or callback of an image used.
struct StackUse {
  std::string Image, Function;
  uint64_t Bytes = 0;
  unsigned Calls = 0;
};

class EmulatedPlatform;
struct uc_struct;

// Watches a platform run, for a debugger: called before every instruction
// and when the firmware faults, with the processor stopped there.
class InstructionObserver {
public:
  virtual ~InstructionObserver() = default;
  virtual void BeforeInstruction(EmulatedPlatform &Platform, uint64_t Address) = 0;
  virtual void OnFault(EmulatedPlatform &Platform, const std::string &What, uint64_t Pc) = 0;
};

class EmulatedPlatform final : public Platform, public EngineOwner {
public:
  EmulatedPlatform(Board &Target, CpuMode Mode);
  ~EmulatedPlatform() override;
  EmulatedPlatform(const EmulatedPlatform &) = delete;
  EmulatedPlatform &operator=(const EmulatedPlatform &) = delete;

  // Puts the platform back as it was when its image was mapped, for Target:
  // the processor state, the stack, the image's bytes, no model regions,
  // services or stack record, and Target's MMIO windows, exactly as a new
  // platform with the same image would start, without loading the image
  // again. Observers and coverage stay. Not inside a call, nor once the
  // processor was handed out (Processor()).
  void Restart(Board &Target);
  // Maps a loaded image: read-only if it runs in place, read-write otherwise.
  void Map(LoadedImage Image, SymbolMap Symbols = {});
  const LoadedImage &Image() const;
  // The address of a function or datum of the loaded image, by its name in
  // the image's map file.
  uint64_t Symbol(const std::string &Name) const;

  Memory &Mem() override;
  uint64_t Call(uint64_t Function, std::span<const uint64_t> Args) override;
  uint64_t BindService(const std::string &Name, unsigned ArgCount, ServiceHandler Handler) override;
  uint64_t AllocateRegion(const std::string &Name, uint64_t Size) override;
  unsigned PointerSize() const override { return Mode == CpuMode::Long64 ? 8 : 4; }
  using Platform::Call;

  uint64_t InstructionCount() const { return Instructions; }
  // Per function entered from the model, its deepest stack use of its own:
  // from its entry down, without the calls nested in it.
  std::vector<StackUse> StackUses() const;
  // "BoardDxe.efi+0x1C (GetLanMacAddresses+0x1C)" for an address.
  std::string DescribeAddress(uint64_t Address) const;
  // Where the firmware is while the model runs for it: the instruction it
  // runs, or for a service it called, the address the service returns to;
  // nullopt when no firmware runs on this platform.
  std::optional<uint64_t> FirmwareAddress() const;
  // "BoardDxe.efi!GetLanMacAddresses+0x2C" (or "BoardDxe.efi+0x102C"
  // without symbols) for an address in the image; the address otherwise.
  std::string SymbolicAddress(uint64_t Address) const;
  // The registers and a backtrace of the guest stack of the running call
  // (return addresses into the image found on the stack, innermost first).
  std::string RegisterDump() const;
  std::vector<std::string> Backtrace() const;
  // The processor, for a debugger's reads and writes of registers and memory.
  uc_struct *Processor() const;
  // Code at Address was rewritten from outside (a debugger): its instructions
  // are classified again from guest memory when they next run.
  void CodeWritten(uint64_t Address, size_t Size);
  CpuMode ProcessorMode() const { return Mode; }
  // Observer (nullptr: none) sees every instruction before it runs.
  void Observe(InstructionObserver *Watcher) { Observer = Watcher; }
  // Counts (nullptr: none) gets, per byte of the loaded image, how often an
  // instruction starting there ran: the image's coverage.
  void CountRuns(std::vector<uint32_t> *Counts) { RunCounts = Counts; }
  // Instructions one call from the model may run before it counts as hung.
  uint64_t InstructionLimit = 20'000'000;

private:
  friend struct EmulatedPlatformHooks;
  struct Service {
    std::string Name;
    unsigned ArgCount;
    ServiceHandler Handler;
  };
  struct Region {
    uint64_t Base, Size;
    std::string Name;
  };
  struct Frame {
    uint64_t Function, EntrySp, MinSp;
    bool SpMayHaveMoved; // by the instruction before: read it at the next
  };

  void Attach(std::unique_ptr<EmulatorEngine> Taken);
  void SetUpEngine();
  void MapWindows();
  bool MapWindowAt(uint64_t Address);
  void OnCode(uint64_t Address, uint32_t Size);
  // What an image instruction asks of the code hook, found the first time it
  // runs and kept with the engine's image (ImageTraits).
  uint8_t Classify(uint64_t Address);
  // Up to Into.size() bytes of guest memory at Address, as far as they are mapped.
  std::span<const uint8_t> ReadCode(uint64_t Address, std::span<uint8_t> Into) const;
  // An instruction OnSpecialInstruction acts on: PAUSE, or the byte after 0F
  // (Opcode) at At, behind the REX prefix Rex (0 when none).
  struct SpecialForm {
    bool Pause;
    uint8_t Rex;
    size_t At;
    uint8_t Opcode;
  };
  static std::optional<SpecialForm> FindSpecial(std::span<const uint8_t> Code, bool Long);
  bool OnSpecialInstruction(uint64_t Address, uint32_t Size);
  void OnService(unsigned Slot);
  // An access of the firmware to the model's regions: refused in an idle
  // region of the engine, checked against the pool's blocks in a pool.
  void OnRegionAccess(bool Write, uint64_t Address, int Size, uint64_t Value);
  void CheckRun(int Error, uint64_t Function);
  [[noreturn]] void Fault(const std::string &What, uint64_t Address, uint64_t Pc,
                          FirmwareFaultKind Kind = FirmwareFaultKind::Memory);
  std::string Where(uint64_t Address) const;
  uint64_t ReadSp() const;
  const Pool *OwnPoolAt(uint64_t Address) const;

  Board *Target;
  CpuMode Mode;
  std::unique_ptr<EmulatorEngine> Engine;
  std::unique_ptr<Memory> GuestMem;
  std::vector<Service> Services;
  std::vector<Region> Regions;
  uint64_t NextRegion = GuestLayout::kRegionBase;
  std::unique_ptr<LoadedImage> Loaded;
  uint8_t *ImageTraits = nullptr; // per byte of Loaded->Bytes, in the engine's ImageRecord
  SymbolMap Symbols;
  std::vector<Frame> Frames;
  std::map<uint64_t, StackUse> Stack; // by function address
  std::exception_ptr Pending;         // thrown inside a hook, rethrown by Call
  uint64_t Instructions = 0, CallStartInstructions = 0, LastPc = 0;
  uint64_t IdtBaseSet = 0;
  SplitAccesses PoolAccesses; // of the model's regions, where pool blocks lie
  InstructionObserver *Observer = nullptr;
  std::vector<uint32_t> *RunCounts = nullptr;
};
