// Where the firmware is, for verbose traces and fault reports: the current
// guest address, its module!function+offset, the registers and a backtrace
// found by scanning the guest stack for return addresses into the image.
// Only read: the engine stays fit to be kept (Processor() is for a debugger,
// which may change it).
#include <cstring>

#include <unicorn/unicorn.h>

#include "Engine/EmulatorEngine.h"
#include "Platforms/EmulatedPlatform.h"
#include "Text/Hex.h"

using namespace GuestLayout;

namespace {
uint64_t ReadRegister(uc_struct *Uc, int Id) {
  uint64_t Value = 0;
  uc_reg_read(Uc, Id, &Value);
  return Value;
}
} // namespace

std::optional<uint64_t> EmulatedPlatform::FirmwareAddress() const {
  if (Frames.empty()) return std::nullopt;
  // In a service stub the firmware waits at the call's return address.
  if (LastPc >= kStubBase && LastPc < kStubBase + kStubSize) {
    uint64_t Return = 0;
    if (uc_mem_read(Engine->Handle, ReadSp(), &Return, PointerSize()) == UC_ERR_OK) return Return;
  }
  return LastPc;
}

std::string EmulatedPlatform::SymbolicAddress(uint64_t Address) const {
  if (!Loaded || !Loaded->Contains(Address)) return Hex(Address);
  uint64_t Rva = Address - Loaded->ImageBase;
  std::string Symbol = Symbols.Describe(Rva);
  return Loaded->Name + (Symbol.empty() ? "+" + Hex(Rva) : "!" + Symbol);
}

std::string EmulatedPlatform::RegisterDump() const {
  struct Named {
    const char *Name;
    int Id;
  };
  static const Named k64[] = {{"rax", UC_X86_REG_RAX}, {"rbx", UC_X86_REG_RBX}, {"rcx", UC_X86_REG_RCX},
                              {"rdx", UC_X86_REG_RDX}, {"rsi", UC_X86_REG_RSI}, {"rdi", UC_X86_REG_RDI},
                              {"rbp", UC_X86_REG_RBP}, {"rsp", UC_X86_REG_RSP}, {"r8", UC_X86_REG_R8},
                              {"r9", UC_X86_REG_R9},   {"r10", UC_X86_REG_R10}, {"r11", UC_X86_REG_R11},
                              {"r12", UC_X86_REG_R12}, {"r13", UC_X86_REG_R13}, {"r14", UC_X86_REG_R14},
                              {"r15", UC_X86_REG_R15}, {"rip", UC_X86_REG_RIP}, {"rflags", UC_X86_REG_EFLAGS}};
  static const Named k32[] = {{"eax", UC_X86_REG_EAX},      {"ebx", UC_X86_REG_EBX}, {"ecx", UC_X86_REG_ECX},
                              {"edx", UC_X86_REG_EDX},      {"esi", UC_X86_REG_ESI}, {"edi", UC_X86_REG_EDI},
                              {"ebp", UC_X86_REG_EBP},      {"esp", UC_X86_REG_ESP}, {"eip", UC_X86_REG_EIP},
                              {"eflags", UC_X86_REG_EFLAGS}};
  const bool Long = Mode == CpuMode::Long64;
  std::string Text;
  for (const Named &R : Long ? std::span<const Named>(k64) : std::span<const Named>(k32)) {
    if (!Text.empty()) Text += " ";
    uint64_t Value = ReadRegister(Engine->Handle, R.Id);
    Text += std::string(R.Name) + "=" + HexDigits(Long ? Value : Value & 0xFFFFFFFFu, Long ? 16 : 8);
  }
  return Text;
}

std::vector<std::string> EmulatedPlatform::Backtrace() const {
  std::vector<std::string> Lines;
  if (Frames.empty() || !Loaded) return Lines;
  if (auto Here = FirmwareAddress()) Lines.push_back(SymbolicAddress(*Here) + " (" + Hex(*Here) + ")");
  // A return address is a value on the stack that points into the image's
  // code just after a call instruction; a direct call must call the
  // function the frame below it is in (which drops stale addresses that
  // earlier calls left on the stack).
  std::optional<uint64_t> Callee;
  if (auto Here = FirmwareAddress(); Here && Loaded->Contains(*Here))
    if (auto Start = Symbols.StartOf(*Here - Loaded->ImageBase)) Callee = Loaded->ImageBase + *Start;
  auto CallsCallee = [&](uint64_t Address) {
    if (!Loaded->IsCode(Address)) return false;
    uint8_t Before[7] = {};
    if (uc_mem_read(Engine->Handle, Address - sizeof Before, Before, sizeof Before) != UC_ERR_OK) return false;
    if (Before[2] == 0xE8) { // call rel32
      int32_t Offset = 0;
      std::memcpy(&Offset, Before + 3, 4);
      return !Callee || Address + uint64_t(int64_t(Offset)) == *Callee;
    }
    for (unsigned Length : {2u, 3u, 6u, 7u}) { // call r/m: FF /2
      uint8_t ModRm = Before[sizeof Before - Length + 1];
      if (Before[sizeof Before - Length] == 0xFF && ((ModRm >> 3) & 7) == 2) return true;
    }
    return false;
  };
  const unsigned Width = PointerSize();
  // Only the innermost call from the board: it ends at the function the
  // board called.
  for (uint64_t At = ReadSp(); At < Frames.back().EntrySp; At += Width) {
    if (Callee == Frames.back().Function) break;
    uint64_t Value = 0;
    if (uc_mem_read(Engine->Handle, At, &Value, Width) != UC_ERR_OK) break;
    if (!CallsCallee(Value)) continue;
    Lines.push_back(SymbolicAddress(Value) + " (" + Hex(Value) + ", return address at " + Hex(At) + ")");
    auto Start = Symbols.StartOf(Value - Loaded->ImageBase);
    Callee = Start ? std::optional<uint64_t>(Loaded->ImageBase + *Start) : std::nullopt;
  }
  return Lines;
}
