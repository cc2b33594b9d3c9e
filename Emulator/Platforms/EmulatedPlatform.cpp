#include "Platforms/EmulatedPlatform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <unicorn/unicorn.h>

#include "Engine/EmulatorEngine.h"

using namespace GuestLayout;

namespace {
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kStubSpacing = 8;
constexpr size_t kMaxServices = kStubSize / kStubSpacing;
// Traits of an image instruction (EmulatorEngine::ImageRecord::Traits).
constexpr uint8_t kTraitsKnown = 1;
constexpr uint8_t kMovesSp = 2;    // the stack pointer is read before the next instruction
constexpr uint8_t kMaySpecial = 4; // OnSpecialInstruction looks at it
// Room left below the stack pointer of an interrupted call before a nested
// one starts, so that nothing the outer call keeps there is touched.
constexpr uint64_t kNestedGap = 256;
// The end address handed to the emulator (EmulatedPlatform::Call): a run that
// stops there has not returned, and CheckRun reports it.
constexpr uint64_t kNoEnd = 0xFFFFFFFF;

uint64_t PageDown(uint64_t Value) { return Value & ~(kPage - 1); }
uint64_t PageUp(uint64_t Value) { return (Value + kPage - 1) & ~(kPage - 1); }

// A placement that the board files' bounds leave no input to bring about: a
// fault of the emulator itself, stopped where it happens.
[[noreturn]] void InternalError(const std::string &What) {
  std::fprintf(stderr, "internal error in the emulator: %s\n", What.c_str());
  std::abort();
}

const int kGpr64[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
                        UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                        UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
const int kGpr32[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                       UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

const char *ExceptionName(uint32_t Vector) {
  static const char *const kNames[] = {"#DE divide error",
                                       "#DB debug",
                                       "NMI",
                                       "#BP breakpoint",
                                       "#OF overflow",
                                       "#BR bound range",
                                       "#UD invalid opcode",
                                       "#NM no math unit",
                                       "#DF double fault",
                                       "coprocessor overrun",
                                       "#TS invalid TSS",
                                       "#NP segment not present",
                                       "#SS stack fault",
                                       "#GP general protection",
                                       "#PF page fault"};
  return Vector < std::size(kNames) ? kNames[Vector] : "interrupt";
}

// The model's view of guest memory: reads and writes that bypass the
// processor, and so its hooks.
class GuestMemory final : public Memory {
public:
  explicit GuestMemory(const std::unique_ptr<EmulatorEngine> &Engine) : Engine(Engine) {}
  void Read(uint64_t Address, void *Data, size_t Size) override {
    if (const uint8_t *Host = Engine->StackBytes(Address, Size)) {
      std::memcpy(Data, Host, Size);
      return;
    }
    if (const uint8_t *Host = Engine->RegionBytes(Address, Size)) {
      std::memcpy(Data, Host, Size);
      return;
    }
    if (Size != 0 && (Idle(Address, Size) || uc_mem_read(Engine->Handle, Address, Data, Size) != UC_ERR_OK))
      throw BoardError("the board read " + std::to_string(Size) + " bytes of guest memory at " + Hex(Address) +
                       ", which is not mapped");
  }
  void Write(uint64_t Address, const void *Data, size_t Size) override {
    if (uint8_t *Host = Engine->StackBytes(Address, Size)) {
      std::memcpy(Host, Data, Size);
      Engine->NoteStackWrite(Address);
      return;
    }
    if (uint8_t *Host = Engine->RegionBytes(Address, Size)) {
      std::memcpy(Host, Data, Size);
      Engine->NoteRegionWrite(Address, Size);
      return;
    }
    if (Size != 0 && (Idle(Address, Size) || uc_mem_write(Engine->Handle, Address, Data, Size) != UC_ERR_OK))
      throw BoardError("the board wrote " + std::to_string(Size) + " bytes of guest memory at " + Hex(Address) +
                       ", which is not mapped");
  }

private:
  // Whether the bytes touch an idle region, unmapped memory to this platform.
  bool Idle(uint64_t Address, size_t Size) const {
    return Engine->InIdleRegion(Address) || Engine->InIdleRegion(Address + Size - 1);
  }
  const std::unique_ptr<EmulatorEngine> &Engine;
};

// Every callback runs model code that may throw; the exception is kept and
// the run stopped, and Call rethrows it once the emulator has returned.
template <class Body> void Guarded(std::exception_ptr &Pending, uc_engine *Uc, Body &&Run) {
  if (Pending) {
    uc_emu_stop(Uc);
    return;
  }
  try {
    Run();
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
  }
}
} // namespace

// ---- callbacks --------------------------------------------------------------

struct EmulatedPlatformHooks {
  static EmulatedPlatform *Owner(void *User) { return Of(static_cast<EmulatorEngine *>(User)); }
  // Only emulated platforms hold engines.
  static EmulatedPlatform *Of(EmulatorEngine *Engine) { return static_cast<EmulatedPlatform *>(Engine->Owner); }
  static void Code(uc_engine *Uc, uint64_t Address, uint32_t Size, void *User) {
    auto *P = Owner(User);
    Guarded(P->Pending, Uc, [&] { P->OnCode(Address, Size); });
  }
  static uint32_t In(uc_engine *Uc, uint32_t Port, int Size, void *User) {
    auto *P = Owner(User);
    uint32_t Value = 0;
    Guarded(P->Pending, Uc, [&] {
      Value = static_cast<uint32_t>(static_cast<HostedHardware &>(*P->Target).PortRead(uint16_t(Port), unsigned(Size)));
    });
    return Value;
  }
  static void Out(uc_engine *Uc, uint32_t Port, int Size, uint32_t Value, void *User) {
    auto *P = Owner(User);
    Guarded(P->Pending, Uc, [&] {
      auto &Hw = static_cast<HostedHardware &>(*P->Target);
      // The debugger behind the mailbox port reads EDX and EBX of the OUT as
      // well, as the hosted facade's register-carrying write hands them over.
      if (Port == DebugMailboxReceiver::kPort && Size == 4) {
        Hw.PortWriteWithRegisters(uint32_t(P->Engine->Reg(UC_X86_REG_EDX)), Value,
                                  uint32_t(P->Engine->Reg(UC_X86_REG_EBX)));
      } else {
        Hw.PortWrite(uint16_t(Port), unsigned(Size), Value);
      }
    });
  }
  static uint64_t MmioRead(uc_engine *Uc, uint64_t Offset, unsigned Size, void *User) {
    auto *M = static_cast<EmulatorEngine::MmioMapping *>(User);
    EmulatedPlatform *P = Of(M->Engine);
    uint64_t Value = 0;
    Guarded(P->Pending, Uc,
            [&] { Value = static_cast<HostedHardware &>(*P->Target).MemoryRead(M->Start + Offset, Size); });
    return Value;
  }
  static void MmioWrite(uc_engine *Uc, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
    auto *M = static_cast<EmulatorEngine::MmioMapping *>(User);
    EmulatedPlatform *P = Of(M->Engine);
    Guarded(P->Pending, Uc,
            [&] { static_cast<HostedHardware &>(*P->Target).MemoryWrite(M->Start + Offset, Size, Value); });
  }
  static void RegionAccess(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void *User) {
    auto *P = Owner(User);
    // Noted even when the run is stopping: the write lands all the same.
    if (Type == UC_MEM_WRITE) P->Engine->NoteRegionWrite(Address, uint64_t(Size));
    Guarded(P->Pending, Uc, [&] { P->OnRegionAccess(Type == UC_MEM_WRITE, Address, Size, uint64_t(Value)); });
  }
  static bool Invalid(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void *User) {
    auto *P = Owner(User);
    bool Retry = false;
    Guarded(P->Pending, Uc, [&] {
      // An idle region of the engine is unmapped memory to this platform.
      if (P->Engine->InIdleRegion(Address)) {
        if (Type == UC_MEM_READ_PROT) Type = UC_MEM_READ_UNMAPPED;
        if (Type == UC_MEM_WRITE_PROT) Type = UC_MEM_WRITE_UNMAPPED;
        if (Type == UC_MEM_FETCH_PROT) Type = UC_MEM_FETCH_UNMAPPED;
      }
      bool Data = Type == UC_MEM_READ_UNMAPPED || Type == UC_MEM_WRITE_UNMAPPED;
      if (Data && P->MapWindowAt(Address)) {
        Retry = true;
        return;
      }
      std::string Access;
      std::string Bytes = std::to_string(Size) + "-byte ";
      switch (Type) {
      case UC_MEM_READ_UNMAPPED: Access = Bytes + "read of unmapped memory"; break;
      case UC_MEM_WRITE_UNMAPPED: Access = Bytes + "write of " + Hex(uint64_t(Value)) + " to unmapped memory"; break;
      case UC_MEM_FETCH_UNMAPPED: Access = "jump to unmapped memory"; break;
      case UC_MEM_WRITE_PROT: Access = Bytes + "write of " + Hex(uint64_t(Value)) + " to read-only memory"; break;
      case UC_MEM_READ_PROT: Access = Bytes + "read of protected memory"; break;
      case UC_MEM_FETCH_PROT: Access = "execution of memory that holds no code"; break;
      default: Access = "invalid access"; break;
      }
      P->Fault(Access + " at " + Hex(Address) + P->Where(Address), Address, P->LastPc);
    });
    return Retry;
  }
  static void Interrupt(uc_engine *Uc, uint32_t Vector, void *User) {
    auto *P = Owner(User);
    Guarded(P->Pending, Uc,
            [&] { P->Fault(std::string("processor exception ") + ExceptionName(Vector), P->LastPc, P->LastPc); });
  }
};

// ---- set-up -----------------------------------------------------------------

EmulatedPlatform::EmulatedPlatform(Board &Target, CpuMode Mode)
    : Target(&Target), Mode(Mode), GuestMem(std::make_unique<GuestMemory>(Engine)) {
  Attach(EngineCache::Take(Mode));
}

// Gives the platform an engine, set up for its mode and reset to how a fresh
// one starts, with this board's MMIO windows.
void EmulatedPlatform::Attach(std::unique_ptr<EmulatorEngine> Taken) {
  Engine = std::move(Taken);
  if (!Engine->IsSetUp()) SetUpEngine();
  // A stack, like temporary RAM or memory left by earlier code, holds what
  // nobody wrote for this firmware: the board's fill byte.
  Engine->Reset(*this, Target->PoolFill);
  MapWindows();
  Engine->DropOtherWindows();
}

void EmulatedPlatform::Restart(Board &NewTarget) {
  if (!Frames.empty()) throw BoardError("a platform cannot start again inside a call");
  if (!Engine->Reusable) throw BoardError("a platform whose processor was handed out cannot start again");
  Target = &NewTarget;
  Engine->Reset(*this, Target->PoolFill);
  MapWindows();
  Engine->DropOtherWindows();
  // The image as loaded: the firmware's writes to its data undone.
  if (Loaded) Engine->Restore(Engine->Image->MapStart, Engine->Image->Bytes);
  Services.clear();
  Regions.clear();
  NextRegion = kRegionBase;
  Stack.clear();
  Pending = nullptr;
  Instructions = CallStartInstructions = LastPc = 0;
  IdtBaseSet = 0;
  PoolAccesses = SplitAccesses();
}

void EmulatedPlatform::SetUpEngine() {
  uc_engine *U = Engine->Handle;
  Engine->MapRam(kStubBase, kStubSize + kPage, UC_PROT_READ | UC_PROT_EXEC, "the service stubs");
  std::vector<uint8_t> Stubs(kStubSize + kPage, 0xC3); // RET
  Stubs[kReturnStub - kStubBase] = 0xF4;               // HLT; never run, the code hook ends the run there
  uc_mem_write(U, kStubBase, Stubs.data(), Stubs.size());
  Engine->MapRam(kSystemBase, kPage, UC_PROT_READ, "the descriptor tables");
  Engine->MapStack(kStackBase, kStackSize);

  if (Mode == CpuMode::Protected32) {
    // A flat GDT: null, 4 GiB code at 0x08, 4 GiB data at 0x10.
    const uint64_t Gdt[3] = {0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull};
    uc_mem_write(U, kSystemBase, Gdt, sizeof Gdt);
    uc_x86_mmr Gdtr{0, kSystemBase, sizeof Gdt - 1, 0};
    Engine->Check(uc_reg_write(U, UC_X86_REG_GDTR, &Gdtr), "cannot load the GDT");
    for (int Segment : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS}) {
      uint32_t Selector = 0x10;
      Engine->Check(uc_reg_write(U, Segment, &Selector), "cannot load a data segment");
    }
    uint32_t Code = 0x08;
    Engine->Check(uc_reg_write(U, UC_X86_REG_CS, &Code), "cannot load the code segment");
  }

  // The hooks serve whichever platform holds the engine (EmulatorEngine::Owner).
  void *Hooked = Engine.get();
  uc_hook Hook;
  Engine->Check(
      uc_hook_add(U, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(&EmulatedPlatformHooks::Code), Hooked, 1, 0),
      "cannot hook instructions");
  Engine->Check(uc_hook_add(U, &Hook, UC_HOOK_INSN, reinterpret_cast<void *>(&EmulatedPlatformHooks::In), Hooked, 1, 0,
                            UC_X86_INS_IN),
                "cannot hook IN");
  Engine->Check(uc_hook_add(U, &Hook, UC_HOOK_INSN, reinterpret_cast<void *>(&EmulatedPlatformHooks::Out), Hooked, 1, 0,
                            UC_X86_INS_OUT),
                "cannot hook OUT");
  Engine->Check(uc_hook_add(U, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                            reinterpret_cast<void *>(&EmulatedPlatformHooks::RegionAccess), Hooked, kRegionBase,
                            kRegionLimit - 1),
                "cannot hook pool memory");
  Engine->Check(uc_hook_add(U, &Hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&EmulatedPlatformHooks::Invalid),
                            Hooked, 1, 0),
                "cannot hook memory faults");
  Engine->Check(
      uc_hook_add(U, &Hook, UC_HOOK_INTR, reinterpret_cast<void *>(&EmulatedPlatformHooks::Interrupt), Hooked, 1, 0),
      "cannot hook exceptions");
  Engine->MarkSetUp();
}

EmulatedPlatform::~EmulatedPlatform() {
  // An engine left in the middle of a run (a platform destroyed from inside
  // a call) is not given back.
  if (Frames.empty()) EngineCache::Give(std::move(Engine));
}

void EmulatedPlatform::MapWindows() {
  for (const auto &Window : Target->Devices.Windows())
    MapWindowAt(Window.Base);
}

// Maps the pages of the MMIO window that holds Address, if any, around what
// is already mapped; true if the address is now served by a window.
bool EmulatedPlatform::MapWindowAt(uint64_t Address) {
  const MmioWindow *Window = Target->Devices.FindWindow(Address);
  if (Window == nullptr || Window->Size == 0) return false;
  uint64_t Start = PageDown(Window->Base), End = PageUp(Window->Base + Window->Size);
  std::vector<std::pair<uint64_t, uint64_t>> Missing{{Start, End}};
  for (const auto &M : Engine->Mmio) {
    if (!M.Current) continue;
    std::vector<std::pair<uint64_t, uint64_t>> Next;
    for (auto [From, To] : Missing) {
      if (M.End <= From || M.Start >= To) {
        Next.push_back({From, To});
        continue;
      }
      if (From < M.Start) Next.push_back({From, M.Start});
      if (M.End < To) Next.push_back({M.End, To});
    }
    Missing = std::move(Next);
  }
  for (auto [From, To] : Missing) {
    if (Engine->KeepWindow(From, To)) continue;
    Engine->Mmio.push_back({Engine.get(), From, To, true});
    uc_err Error = uc_mmio_map(Engine->Handle, From, To - From, &EmulatedPlatformHooks::MmioRead, &Engine->Mmio.back(),
                               &EmulatedPlatformHooks::MmioWrite, &Engine->Mmio.back());
    // Board files keep windows clear of each other, of the emulator's
    // memory and of the last page.
    if (Error != UC_ERR_OK)
      InternalError("the MMIO window " + Window->Name + " at " + Hex(Window->Base) + " cannot be mapped at " +
                    Hex(From) + "-" + Hex(To - 1) + " (" + uc_strerror(Error) + ")" + Where(From));
  }
  return true;
}

void EmulatedPlatform::Map(LoadedImage Image, SymbolMap Map) {
  if (Loaded) throw BoardError("an image is already loaded on this platform");
  if ((Image.Machine == kMachineX64) != (Mode == CpuMode::Long64))
    throw BoardError(Image.Name + " is not for the processor mode of this platform");
  uint64_t Start = PageDown(Image.MapStart), End = PageUp(Image.MapStart + Image.Bytes.size());
  // The image's pages as mapped: the image with zeroes around it.
  auto Record = std::make_unique<EmulatorEngine::ImageRecord>();
  Record->MapStart = Start;
  Record->InPlace = Image.InPlace;
  Record->Bytes.assign(End - Start, 0);
  Record->Traits.assign(End - Start, 0);
  std::copy(Image.Bytes.begin(), Image.Bytes.end(), Record->Bytes.begin() + (Image.MapStart - Start));
  if (Engine->Image && !Engine->HoldsImage(*Record)) {
    // Another image's translations are of no use: an engine that holds this
    // image, or a new one.
    std::unique_ptr<EmulatorEngine> Other = EngineCache::Take(Mode, Record.get());
    EngineCache::Give(std::move(Engine));
    Attach(std::move(Other));
  }
  if (Engine->Image) {
    Engine->Restore(Start, Record->Bytes);
  } else {
    Engine->MapRam(Start, End - Start, Image.InPlace ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_ALL, Image.Name);
    Engine->Check(uc_mem_write(Engine->Handle, Start, Record->Bytes.data(), Record->Bytes.size()),
                  "cannot load " + Image.Name);
    Engine->Image = std::move(Record);
  }
  Loaded = std::make_unique<LoadedImage>(std::move(Image));
  ImageTraits = Engine->Image->Traits.data() + (Loaded->MapStart - Start);
  Symbols = std::move(Map);
}

const LoadedImage &EmulatedPlatform::Image() const {
  if (!Loaded) throw BoardError("no image is loaded");
  return *Loaded;
}

uint64_t EmulatedPlatform::Symbol(const std::string &Name) const {
  std::optional<uint64_t> Rva = Symbols.Find(Name);
  if (!Rva) throw BoardError(Image().Name + " has no symbol " + Name + " in its map file");
  return Image().ImageBase + *Rva;
}

Memory &EmulatedPlatform::Mem() { return *GuestMem; }

uc_struct *EmulatedPlatform::Processor() const {
  // Memory writes of others are not undone by a reset: the engine is closed
  // with this platform rather than kept.
  Engine->Reusable = false;
  return Engine->Handle;
}

uint64_t EmulatedPlatform::AllocateRegion(const std::string &Name, uint64_t Size) {
  // Each region on pages of its own, with an unmapped page after it, so an
  // overrun of a model table by the firmware faults.
  uint64_t Pages = PageUp(std::max<uint64_t>(Size, 1));
  // The board files' bounds (HOB list, heap list, PEI pool, script steps)
  // keep every boot's regions well inside the room there is.
  if (Pages > kRegionLimit - NextRegion || kRegionLimit - NextRegion - Pages < kPage)
    InternalError("no room left for " + Name + " (" + std::to_string(Size) + " bytes)");
  uint64_t Base = NextRegion;
  Engine->MapRegion(Base, Pages, Name);
  NextRegion += Pages + kPage;
  Regions.push_back({Base, Size, Name});
  return Base;
}

uint64_t EmulatedPlatform::BindService(const std::string &Name, unsigned ArgCount, ServiceHandler Handler) {
  if (Services.size() == kMaxServices) throw BoardError("no service slot left for " + Name);
  Services.push_back({Name, ArgCount, Target->Faults.Wrap(*this, Name, std::move(Handler))});
  return kStubBase + (Services.size() - 1) * kStubSpacing;
}

// ---- running firmware -------------------------------------------------------

uint64_t EmulatedPlatform::ReadSp() const {
  return Engine->Reg(Mode == CpuMode::Long64 ? UC_X86_REG_RSP : UC_X86_REG_ESP);
}

uint64_t EmulatedPlatform::Call(uint64_t Function, std::span<const uint64_t> Args) {
  if (Function == 0) throw FirmwareFault(FirmwareFaultKind::Memory, "call through a NULL function pointer");
  const bool Long = Mode == CpuMode::Long64;
  const size_t Depth = Frames.size();
  uc_engine *U = Engine->Handle;

  // A nested call (from a service the firmware called) must leave the
  // interrupted run exactly as it was.
  struct Restore {
    uc_engine *U;
    uc_context *Saved;
    ~Restore() {
      if (Saved != nullptr) uc_context_restore(U, Saved);
    }
  } Restorer{U, nullptr};
  if (Depth > 0) {
    uc_context *Saved = Engine->ContextAt(Depth);
    Engine->Check(uc_context_save(U, Saved), "cannot save the processor state");
    Restorer.Saved = Saved;
  }

  uint64_t Sp = Depth > 0 ? ReadSp() - kNestedGap : kStackBase + kStackSize;
  Sp &= ~uint64_t{15};
  if (Long) {
    // Microsoft x64: RCX, RDX, R8, R9, then the stack above 32 bytes of
    // shadow space; RSP + 8 is 16-byte aligned at the entry.
    size_t StackArgs = Args.size() > 4 ? Args.size() - 4 : 0;
    Sp -= (32 + 8 * StackArgs + 15) & ~uint64_t{15};
    for (size_t Index = 4; Index < Args.size(); Index++)
      GuestMem->Store<uint64_t>(Sp + 32 + 8 * (Index - 4), Args[Index]);
    Sp -= 8;
    GuestMem->Store<uint64_t>(Sp, kReturnStub);
    const int kArgRegs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t Index = 0; Index < Args.size() && Index < 4; Index++)
      Engine->SetReg(kArgRegs[Index], Args[Index]);
    Engine->SetReg(UC_X86_REG_RSP, Sp);
  } else {
    // IA-32 C convention: every argument on the stack, caller cleans up.
    Sp -= (4 * Args.size() + 15) & ~uint64_t{15};
    for (size_t Index = 0; Index < Args.size(); Index++)
      GuestMem->Store<uint32_t>(Sp + 4 * Index, static_cast<uint32_t>(Args[Index]));
    Sp -= 4;
    GuestMem->Store<uint32_t>(Sp, static_cast<uint32_t>(kReturnStub));
    Engine->SetReg(UC_X86_REG_ESP, Sp);
  }
  if (Target->IdtBase != IdtBaseSet) {
    uc_x86_mmr Idtr{0, Target->IdtBase, 0x7FF, 0};
    Engine->Check(uc_reg_write(U, UC_X86_REG_IDTR, &Idtr), "cannot load the IDT register");
    IdtBaseSet = Target->IdtBase;
  }

  if (Depth == 0) {
    CallStartInstructions = Instructions;
    // What this platform did not take of the last one's regions is unmapped
    // memory to the firmware, as on a new engine.
    Engine->CloseUntaken();
  }
  Frames.push_back({Function, Sp, Sp, true});
  // The run ends in the code hook on arrival at the return stub, not at the
  // emulator's end address: the emulator translates a block anew at its end
  // address on every arrival and never reuses the space, so that a kept
  // engine grew by half a kilobyte an input until its code buffer was full.
  // The end address given is the last byte below 4 GiB, where no call
  // returns.
  uc_err Error = uc_emu_start(U, Function, kNoEnd, 0, 0);
  Frame Done = Frames.back();
  Frames.pop_back();
  // Each call counts its own depth only: a nested call (a callback run by a
  // service the firmware called) is an entry of its own, and neither it nor
  // the gap left below the interrupted call is added to its caller.
  StackUse &Use = Stack[Function];
  Use.Bytes = std::max(Use.Bytes, Done.EntrySp + PointerSize() - Done.MinSp);
  Use.Calls++;

  if (Pending) {
    std::exception_ptr Thrown = Pending;
    Pending = nullptr;
    std::rethrow_exception(Thrown);
  }
  CheckRun(Error, Function);
  // IA-32 results come back as EAX; statuses are widened by the caller
  // (Platform::FromModuleStatus).
  return Long ? Engine->Reg(UC_X86_REG_RAX) : Engine->Reg(UC_X86_REG_EAX) & 0xFFFFFFFFu;
}

void EmulatedPlatform::CheckRun(int Error, uint64_t Function) {
  uint64_t Pc = Engine->Reg(Mode == CpuMode::Long64 ? UC_X86_REG_RIP : UC_X86_REG_EIP);
  if (Error == UC_ERR_OK && Pc == kReturnStub) return;
  if (Error == UC_ERR_INSN_INVALID) Fault("invalid instruction", Pc, Pc);
  if (Error != UC_ERR_OK)
    Fault(std::string("emulation stopped (") + uc_strerror(uc_err(Error)) + ") in a call of " +
              DescribeAddress(Function),
          Pc, LastPc);
  Fault("the firmware stopped instead of returning to its caller", Pc, LastPc);
}

void EmulatedPlatform::OnCode(uint64_t Address, uint32_t Size) {
  if (Address == kReturnStub) {
    // The call returned: the run ends before the stub's instruction.
    uc_emu_stop(Engine->Handle);
    return;
  }
  if (Observer != nullptr) [[unlikely]] {
    Observer->BeforeInstruction(*this, Address);
    // A debugger that moved the program counter: the instruction here is not run.
    if (Engine->Reg(Mode == CpuMode::Long64 ? UC_X86_REG_RIP : UC_X86_REG_EIP) != Address) return;
  }
  Instructions++;
  LastPc = Address;
  if (RunCounts != nullptr && Address - Loaded->ImageBase < RunCounts->size())
    (*RunCounts)[Address - Loaded->ImageBase]++;
  if (Instructions - CallStartInstructions > InstructionLimit)
    Fault("the firmware ran " + std::to_string(InstructionLimit) +
              " instructions without returning to the board (a loop that does not end?)",
          Address, Address, FirmwareFaultKind::Hang);
  uint8_t Traits = kMovesSp;
  if (ImageTraits != nullptr && Loaded->Contains(Address)) {
    Traits = ImageTraits[Address - Loaded->MapStart];
    if (Traits == 0) Traits = Classify(Address);
  }
  if (!Frames.empty()) {
    // The deepest stack of a call is the lowest stack pointer seen before
    // any of its instructions; it changes only through instructions that
    // move it (or a debugger), so it is read only after those.
    Frame &Current = Frames.back();
    if (Current.SpMayHaveMoved || Observer != nullptr) {
      uint64_t Sp = ReadSp();
      if (Sp < Current.MinSp) Current.MinSp = Sp;
    }
    Current.SpMayHaveMoved = (Traits & kMovesSp) != 0;
  }
  if (Address - kStubBase < Services.size() * kStubSpacing && (Address - kStubBase) % kStubSpacing == 0) {
    OnService(unsigned((Address - kStubBase) / kStubSpacing));
    return;
  }
  if ((Traits & kMaySpecial) != 0 && OnSpecialInstruction(Address, Size))
    Engine->SetReg(Mode == CpuMode::Long64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, Address + Size);
}

std::span<const uint8_t> EmulatedPlatform::ReadCode(uint64_t Address, std::span<uint8_t> Into) const {
  if (uc_mem_read(Engine->Handle, Address, Into.data(), Into.size()) == UC_ERR_OK) return Into;
  // Near the end of mapped memory: byte by byte, as far as it goes.
  size_t Length = 0;
  while (Length < Into.size() && uc_mem_read(Engine->Handle, Address + Length, &Into[Length], 1) == UC_ERR_OK)
    Length++;
  return Into.first(Length);
}

void EmulatedPlatform::CodeWritten(uint64_t Address, size_t Size) {
  if (ImageTraits == nullptr) return;
  const uint64_t Start = std::max(Address, Loaded->MapStart);
  const uint64_t End = std::min(Address + Size, Loaded->MapStart + Loaded->Bytes.size());
  // An instruction that begins up to 14 bytes before the write may span it.
  for (uint64_t At = Start > Loaded->MapStart + 14 ? Start - 14 : Loaded->MapStart; At < End; At++)
    ImageTraits[At - Loaded->MapStart] = 0;
}

// Classified from guest memory, not the image file, so that code a debugger
// rewrote is taken as it now is.
uint8_t EmulatedPlatform::Classify(uint64_t Address) {
  uint8_t Bytes[15];
  const std::span<const uint8_t> Code = ReadCode(Address, Bytes);
  const bool Special = FindSpecial(Code, Mode == CpuMode::Long64).has_value();
  const std::optional<DecodedInstruction> Instruction = Engine->Disasm.DecodeOne(Code, Address);
  const bool MovesSp = !Instruction || Instruction->WritesStackPointer();
  uint8_t Traits = kTraitsKnown | (MovesSp ? kMovesSp : 0) | (Special ? kMaySpecial : 0);
  ImageTraits[Address - Loaded->MapStart] = Traits;
  return Traits;
}

// The instruction in Code when it is one OnSpecialInstruction acts on:
// PAUSE (F3 90), or 0F and one of RDMSR, WRMSR, RDTSC, CPUID and the moves to
// and from control and debug registers, after a REX prefix in long mode.
// Classify finds it once per instruction, so that the others cost no read of
// their bytes.
std::optional<EmulatedPlatform::SpecialForm> EmulatedPlatform::FindSpecial(std::span<const uint8_t> Code, bool Long) {
  if (Code.size() >= 2 && Code[0] == 0xF3 && Code[1] == 0x90) return SpecialForm{true, 0, 0, 0x90};
  const uint8_t Rex = Long && !Code.empty() && (Code[0] & 0xF0) == 0x40 ? Code[0] : 0;
  const size_t At = Rex != 0 ? 1 : 0;
  if (Code.size() < At + 2 || Code[At] != 0x0F) return std::nullopt;
  switch (Code[At + 1]) {
  case 0x30:
  case 0x31:
  case 0x32:
  case 0xA2:
  case 0x20:
  case 0x21:
  case 0x22:
  case 0x23: return SpecialForm{false, Rex, At, Code[At + 1]};
  default: return std::nullopt;
  }
}

// Instructions the emulator would run on its own processor state rather than
// on the board's: each is done on the board model and stepped over. Returns
// true when the instruction was done here.
bool EmulatedPlatform::OnSpecialInstruction(uint64_t Address, uint32_t Size) {
  const bool Long = Mode == CpuMode::Long64;
  uint8_t Bytes[15];
  const std::span<const uint8_t> Code = ReadCode(Address, std::span(Bytes).first(std::min<size_t>(Size, 15)));
  const std::optional<SpecialForm> Form = FindSpecial(Code, Long);
  if (!Form) return false;
  HostedHardware &Hw = *Target;
  if (Form->Pause) { // PAUSE: the board's clock moves on
    Hw.Pause();
    return false;
  }
  const size_t At = Form->At;
  const unsigned Rex = Form->Rex;
  auto Set = [&](int Id, uint64_t Value) { Engine->SetReg(Id, Value); };
  auto Get32 = [&](int Id) { return Engine->Reg(Id) & 0xFFFFFFFFu; };
  switch (Form->Opcode) {
  case 0x32: { // RDMSR
    uint64_t Value = Hw.ReadMsr(uint32_t(Get32(UC_X86_REG_ECX)));
    Set(UC_X86_REG_RAX, Value & 0xFFFFFFFFu);
    Set(UC_X86_REG_RDX, Value >> 32);
    return true;
  }
  case 0x30: // WRMSR
    Hw.WriteMsr(uint32_t(Get32(UC_X86_REG_ECX)), (Get32(UC_X86_REG_EDX) << 32) | Get32(UC_X86_REG_EAX));
    return true;
  case 0x31: { // RDTSC
    uint64_t Value = Hw.ReadTsc();
    Set(UC_X86_REG_RAX, Value & 0xFFFFFFFFu);
    Set(UC_X86_REG_RDX, Value >> 32);
    return true;
  }
  case 0xA2: { // CPUID
    CpuidRegisters R{uint32_t(Get32(UC_X86_REG_EAX)), uint32_t(Get32(UC_X86_REG_EBX)), uint32_t(Get32(UC_X86_REG_ECX)),
                     uint32_t(Get32(UC_X86_REG_EDX)), uint32_t(Get32(UC_X86_REG_ESI))};
    Hw.Cpuid(R);
    Set(UC_X86_REG_RAX, R.Eax);
    Set(UC_X86_REG_RBX, R.Ebx);
    Set(UC_X86_REG_RCX, R.Ecx);
    Set(UC_X86_REG_RDX, R.Edx);
    Set(UC_X86_REG_RSI, R.Esi);
    return true;
  }
  case 0x20:
  case 0x21:
  case 0x22:
  case 0x23: { // MOV from/to CRn or DRn
    if (Code.size() < At + 3) return false;
    uint8_t ModRm = Code[At + 2];
    unsigned Number = ((ModRm >> 3) & 7) | ((Rex & 4) ? 8 : 0);
    unsigned Gpr = (ModRm & 7) | ((Rex & 1) ? 8 : 0);
    bool Debug = Form->Opcode == 0x21 || Form->Opcode == 0x23;
    bool ToSpecial = Form->Opcode == 0x22 || Form->Opcode == 0x23;
    std::optional<ProcessorRegister> Register;
    if (Debug && Number == 2) Register = ProcessorRegister::Dr2;
    if (Debug && Number == 3) Register = ProcessorRegister::Dr3;
    if (Debug && Number == 7) Register = ProcessorRegister::Dr7;
    if (!Debug && Number == 4) Register = ProcessorRegister::Cr4;
    if (!Register)
      Fault(std::string("move ") + (ToSpecial ? "to " : "from ") + (Debug ? "dr" : "cr") + std::to_string(Number) +
                ", a register the board model does not provide",
            Address, Address);
    int Id = Long ? kGpr64[Gpr] : kGpr32[Gpr & 7];
    if (ToSpecial) {
      Hw.WriteRegister(*Register, Long ? Engine->Reg(Id) : Get32(Id));
    } else {
      uint64_t Value = Hw.ReadRegister(*Register);
      Set(Id, Long ? Value : Value & 0xFFFFFFFFu);
    }
    return true;
  }
  default: return false;
  }
}

// A service stub is about to run its RET: take the arguments by the
// convention, run the model, and leave the result where the caller expects it.
void EmulatedPlatform::OnService(unsigned Slot) {
  Service &S = Services[Slot];
  uint64_t Args[16] = {};
  unsigned Count = std::min<unsigned>(S.ArgCount, 16);
  uint64_t Sp = ReadSp();
  if (Mode == CpuMode::Long64) {
    const int kArgRegs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (unsigned Index = 0; Index < Count; Index++)
      Args[Index] = Index < 4 ? Engine->Reg(kArgRegs[Index]) : GuestMem->Load<uint64_t>(Sp + 0x28 + 8 * (Index - 4));
  } else {
    for (unsigned Index = 0; Index < Count; Index++)
      Args[Index] = GuestMem->Load<uint32_t>(Sp + 4 + 4 * Index);
  }
  uint64_t Result = S.Handler(std::span<const uint64_t>(Args, Count));
  if (Mode == CpuMode::Long64) {
    Engine->SetReg(UC_X86_REG_RAX, Result);
  } else {
    // EDX:EAX, so that a UINT64 comes back whole; statuses are already in
    // the module's width (Platform::ToModuleStatus).
    Engine->SetReg(UC_X86_REG_EAX, Result & 0xFFFFFFFFu);
    Engine->SetReg(UC_X86_REG_EDX, (Result >> 32) & 0xFFFFFFFFu);
  }
}

// ---- memory checks ----------------------------------------------------------

// The pool that holds Address, if one of the board's pools lies in a region
// allocated here (and so in this memory). Runs on every access to the
// regions: nothing is allocated.
const Pool *EmulatedPlatform::OwnPoolAt(uint64_t Address) const {
  for (bool Dxe : {true, false}) {
    if (!(Dxe ? Target->DxeStarted() : Target->PeiStarted())) continue;
    const Pool &P = Dxe ? Target->Dxe().Heap() : Target->Pei().Heap();
    if (P.Contains(Address) &&
        std::any_of(Regions.begin(), Regions.end(), [&](const Region &R) { return P.Contains(R.Base); }))
      return &P;
  }
  return nullptr;
}

void EmulatedPlatform::OnRegionAccess(bool Write, uint64_t Address, int Size, uint64_t Value) {
  if (PoolAccesses.Repeats(Address, Size)) return;
  // What a new engine would not have mapped: an idle region, at the access's
  // first byte or its last.
  for (uint64_t At : {Address, Address + uint64_t(Size) - 1}) {
    if (!Engine->InIdleRegion(At)) continue;
    const std::string Bytes = std::to_string(Size) + "-byte ";
    Fault((Write ? Bytes + "write of " + Hex(Value) + " to" : Bytes + "read of") + " unmapped memory at " + Hex(At) +
              Where(At),
          At, LastPc);
  }
  if (const Pool *P = OwnPoolAt(Address)) {
    const PoolBlock *Block = P->Find(Address);
    if (Block != nullptr && !Block->Freed && Address + uint64_t(Size) <= Block->Address + Block->Size) return;
    std::string Access = std::to_string(Size) + "-byte " + (Write ? "write" : "read") + " at " + Hex(Address);
    if (Block != nullptr && Block->Freed) Fault(Access + " uses freed memory" + Where(Address), Address, LastPc);
    if (Block != nullptr) Fault(Access + " runs past the end of its block" + Where(Address), Address, LastPc);
    Fault(Access + " lies outside every pool block" + Where(Address), Address, LastPc);
  }
}

// ---- reports ----------------------------------------------------------------

std::string EmulatedPlatform::DescribeAddress(uint64_t Address) const {
  std::string Text = Hex(Address);
  if (Loaded && Loaded->Contains(Address)) {
    uint64_t Rva = Address - Loaded->ImageBase;
    Text += " (" + Loaded->Name + "+" + Hex(Rva);
    std::string Symbol = Symbols.Describe(Rva);
    if (!Symbol.empty()) Text += " " + Symbol;
    Text += ")";
  } else if (Address - kStubBase < Services.size() * kStubSpacing) {
    Text += " (service " + Services[(Address - kStubBase) / kStubSpacing].Name + ")";
  }
  return Text;
}

// What lies at an address, as ", in ..." for a fault message.
std::string EmulatedPlatform::Where(uint64_t Address) const {
  if (Address < kPage) return ", in the NULL page";
  if (Loaded && Loaded->Contains(Address))
    return ", in " + Loaded->Name + (Loaded->InPlace ? " in flash" : "") + " at +" + Hex(Address - Loaded->ImageBase);
  if (Address >= kStubBase && Address < kStubBase + kStubSize + kPage) return ", in the service stubs";
  if (Address >= kStackBase && Address < kStackBase + kStackSize) return ", in the stack";
  if (Address >= kStackBase - kPage && Address < kStackBase)
    return ", in the guard page below the stack (stack overflow)";
  if (const Pool *P = OwnPoolAt(Address)) {
    const PoolBlock *Block = P->Find(Address);
    const PoolBlock *Before = nullptr;
    for (const auto &B : P->Blocks()) {
      if (B.Address <= Address) Before = &B;
    }
    if (Block == nullptr) Block = Before;
    if (Block == nullptr) return ", in " + P->RegionName() + " before its first block";
    std::string Text = ", in " + P->RegionName() + " pool#" + std::to_string(Block->Id) + " (" +
                       std::to_string(Block->Size) + " bytes" + (Block->Freed ? ", freed" : "") + ") at +" +
                       Hex(Address - Block->Address);
    if (Address >= Block->Address + Block->Size)
      Text += ", " + std::to_string(Address - Block->Address - Block->Size) + " bytes past its end";
    return Text;
  }
  for (const auto &R : Regions) {
    if (Address >= R.Base && Address < R.Base + R.Size)
      return ", in the board's " + R.Name + " at +" + Hex(Address - R.Base);
    if (Address >= R.Base + R.Size && Address < PageUp(R.Base + std::max<uint64_t>(R.Size, 1)) + kPage)
      return ", " + std::to_string(Address - R.Base - R.Size) + " bytes past the end of the board's " + R.Name;
  }
  if (const MmioWindow *Window = Target->Devices.FindWindow(Address)) return ", in the MMIO window " + Window->Name;
  return "";
}

void EmulatedPlatform::Fault(const std::string &What, uint64_t Address, uint64_t Pc, FirmwareFaultKind Kind) {
  uint8_t Bytes[16];
  std::string Instruction = Engine->Disasm.Describe(ReadCode(Pc, Bytes), Pc);
  if (Observer != nullptr) Observer->OnFault(*this, What, Pc);
  EmulationFault Error(Kind,
                       "firmware fault: " + What + "; instruction '" + Instruction + "' at " + DescribeAddress(Pc),
                       Address, Instruction);
  Error.Registers = RegisterDump();
  Error.Backtrace = Backtrace();
  throw Error;
}

std::vector<StackUse> EmulatedPlatform::StackUses() const {
  std::vector<StackUse> Uses;
  for (const auto &[Function, Use] : Stack) {
    StackUse Named = Use;
    Named.Image = Loaded ? Loaded->Name : "";
    if (Loaded && Loaded->Contains(Function)) {
      std::string Symbol = Symbols.Describe(Function - Loaded->ImageBase);
      Named.Function = Symbol.empty() ? "+" + Hex(Function - Loaded->ImageBase) : Symbol;
    } else {
      Named.Function = DescribeAddress(Function);
    }
    Uses.push_back(Named);
  }
  return Uses;
}
