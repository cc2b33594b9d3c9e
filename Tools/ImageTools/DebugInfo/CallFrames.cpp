/*
 * Finds call-frame rules by running a small stack model over each function's decoded instructions,
 * then encodes them as DWARF. BuildCallFrames first decodes all the functions and notes what their
 * returns pop; only then does FrameWalk compute the frame before each instruction, since a call
 * may lead to a function later in the list. WriteRows turns those frames into rows that state only
 * what changed. A function whose walk fails is left out without stopping the others. AddCallFrames
 * appends the finished bytes to a companion image as a new section and patches its headers.
 */
#include "DebugInfo/CallFrames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "Code/Disassembler.h"
#include "Image/PeFile.h"

namespace {
// Marks a register whose caller's value has no stack slot. Real slots lie below the base at small
// negative offsets, so this value cannot be mistaken for one.
constexpr int kNoSave = INT32_MIN;
// Enough for DWARF numbers 0 to 15 on x64; IA-32 uses the first eight.
constexpr size_t kRegisters = 16;

// The frame at one instruction, before it runs: the frame's base (CFA) is
// the stack pointer plus Offset; Saved[r] is where the caller's register r
// is kept, as an offset from the base.
struct FrameState {
  int64_t Offset = 0;
  std::array<int32_t, kRegisters> Saved{};
  bool operator==(const FrameState &) const = default;
};

struct Architecture {
  bool Long;
  unsigned Width;                       // bytes of a pointer
  unsigned StackPointer, ReturnAddress; // DWARF register numbers
  std::vector<int> CalleeSaved;         // registers a function keeps for its caller
};

// DWARF number of a general register, or -1.
int DwarfNumber(bool Long, x86_reg Reg) {
  // DWARF's order is not the encoding order: rdx is 1 and rcx 2 here, while ecx is 1 and edx 2 on
  // IA-32. Only full-width names are listed, so eax in 64-bit code gives -1.
  static const std::map<x86_reg, int> k64 = {
      {X86_REG_RAX, 0},  {X86_REG_RDX, 1},  {X86_REG_RCX, 2},  {X86_REG_RBX, 3}, {X86_REG_RSI, 4},  {X86_REG_RDI, 5},
      {X86_REG_RBP, 6},  {X86_REG_RSP, 7},  {X86_REG_R8, 8},   {X86_REG_R9, 9},  {X86_REG_R10, 10}, {X86_REG_R11, 11},
      {X86_REG_R12, 12}, {X86_REG_R13, 13}, {X86_REG_R14, 14}, {X86_REG_R15, 15}};
  static const std::map<x86_reg, int> k32 = {{X86_REG_EAX, 0}, {X86_REG_ECX, 1}, {X86_REG_EDX, 2}, {X86_REG_EBX, 3},
                                             {X86_REG_ESP, 4}, {X86_REG_EBP, 5}, {X86_REG_ESI, 6}, {X86_REG_EDI, 7}};
  const auto &Table = Long ? k64 : k32;
  auto It = Table.find(Reg);
  return It == Table.end() ? -1 : It->second;
}

using Instruction = DecodedInstruction;

bool IsReg(const cs_x86_op &Op, int Number, bool Long) {
  return Op.type == X86_OP_REG && DwarfNumber(Long, Op.reg) == Number;
}

bool Writes(const Instruction &I, int Number, bool Long) {
  return std::any_of(I.Writes.begin(), I.Writes.end(),
                     [&](uint16_t R) { return DwarfNumber(Long, x86_reg(R)) == Number; });
}

// The stack bytes a function's return takes off beyond its return address
// (a callee that pops its arguments, on IA-32), by the function's address.
using CalleePops = std::map<uint64_t, int64_t>;

// Follows one function: the frame before each of its instructions, or
// nullopt when two paths disagree or the stack pointer moves in a way not
// followed (then the function gets no entry).
class FrameWalk {
public:
  FrameWalk(const Architecture &Arch, const std::vector<Instruction> &Code, uint64_t Start, uint64_t End,
            const CalleePops &Pops)
      : Arch(Arch), Code(Code), Start(Start), End(End), Pops(Pops) {}

  std::optional<std::vector<std::optional<FrameState>>> Run() {
    // One slot per instruction; an empty slot means that no path has reached it yet.
    States.assign(Code.size(), std::nullopt);
    // The prologue: the pushes and the stack allocation the function starts with.
    while (PrologueEnd < Code.size() && (Code[PrologueEnd].Id == X86_INS_PUSH || IsAllocation(Code[PrologueEnd])))
      PrologueEnd++;
    // The call has just pushed the return address, so on entry the base is one pointer above the
    // stack pointer, and no register has been saved.
    FrameState Entry;
    Entry.Offset = Arch.Width;
    Entry.Saved.fill(kNoSave);
    if (!Reach(0, Entry)) return std::nullopt;
    // Code that no followed jump reaches (the targets of a jump table) runs
    // with the frame of the indirect jump that goes there.
    for (;;) {
      // Each round seeds one unreached instruction and follows it, since one table target may lead
      // to many others. A seed fills an empty slot, so the rounds must come to an end.
      if (!Drain()) return std::nullopt;
      // Padding between blocks (int3, nop) is passed over, so that it does not count as a jump
      // target.
      size_t Unreached = 0;
      while (Unreached < Code.size() &&
             (States[Unreached] || Code[Unreached].Interrupt || Code[Unreached].Id == X86_INS_NOP))
        Unreached++;
      // With no indirect jump seen there is no frame to assume; what is left keeps empty slots,
      // and WriteRows passes over those.
      if (Unreached == Code.size() || !TableFrame) break;
      if (!Reach(Unreached, *TableFrame)) return std::nullopt;
    }
    return States;
  }

private:
  // Matches only a constant subtracted from the stack pointer. A subtraction of a register has no
  // known size and makes Step give up.
  bool IsAllocation(const Instruction &I) const {
    const cs_x86_op *Op = I.X86.operands;
    return I.Id == X86_INS_SUB && I.X86.op_count == 2 && IsReg(Op[0], int(Arch.StackPointer), Arch.Long) &&
           Op[1].type == X86_OP_IMM;
  }

  // The first arrival sets the frame and queues the instruction. Later arrivals must agree on the
  // offset; saved registers are not compared, and those of the first arrival stand. Because an
  // instruction is queued only when its slot was empty, loops in the code do not keep the walk
  // going.
  bool Reach(size_t Index, const FrameState &State) {
    if (States[Index]) return States[Index]->Offset == State.Offset;
    States[Index] = State;
    Work.push_back(Index);
    return true;
  }

  bool ReachAddress(uint64_t Address, const FrameState &State) {
    // The binary search relies on Code being in ascending address order, which a straight decode
    // from the function's start gives.
    auto It = std::lower_bound(Code.begin(), Code.end(), Address,
                               [](const Instruction &I, uint64_t A) { return I.Address < A; });
    if (It == Code.end() || It->Address != Address) return false; // into the middle of an instruction
    return Reach(size_t(It - Code.begin()), State);
  }

  bool Drain() {
    while (!Work.empty()) {
      size_t Index = Work.front();
      Work.pop_front();
      const Instruction &I = Code[Index];
      // A copy, because the slot must go on describing the frame before the instruction, while
      // Step moves Next to the frame after it.
      FrameState Next = *States[Index];
      if (!Step(I, Index, Next)) return false;
      // These end the path, so nothing is passed on to the instruction below.
      if (I.Return || I.Interrupt) continue;
      if (I.Jump) {
        const cs_x86_op &Target = I.X86.operands[0];
        if (I.X86.op_count == 1 && Target.type == X86_OP_IMM) {
          uint64_t To = uint64_t(Target.imm);
          // A target outside the function is not followed. One inside must fall on a decoded
          // instruction, or the whole walk fails.
          if (To >= Start && To < End && !ReachAddress(To, Next)) return false;
        } else if (I.Id == X86_INS_JMP) {
          // An indirect jmp is taken for a jump table; the latest one met supplies the frame for
          // code that nothing else reaches.
          TableFrame = Next;
        }
        if (I.Id == X86_INS_JMP) continue; // a tail call or the end of a path
      }
      // Calls, conditional jumps and plain instructions fall through. Past the last decoded
      // instruction the path ends without failing the walk.
      if (Index + 1 < Code.size() && !Reach(Index + 1, Next)) return false;
    }
    return true;
  }

  // Moves State past I; false when the stack pointer can no longer be followed.
  bool Step(const Instruction &I, size_t Index, FrameState &State) const {
    const bool Long = Arch.Long;
    const int Sp = int(Arch.StackPointer);
    const cs_x86_op *Op = I.X86.operands;
    switch (I.Id) {
    case X86_INS_PUSH: {
      // A pushed immediate takes a whole pointer of stack however short its encoding; a register
      // or memory operand takes its own size.
      State.Offset += Op[0].type == X86_OP_IMM ? Arch.Width : Op[0].size;
      // The prologue's pushes keep the caller's registers.
      int R = Op[0].type == X86_OP_REG ? DwarfNumber(Long, Op[0].reg) : -1;
      // Only the first push of a register in the prologue holds the caller's value. Later pushes
      // may be arguments or temporaries. An R of -1 is never in CalleeSaved, so it is not used as
      // an index.
      if (Index < PrologueEnd &&
          std::find(Arch.CalleeSaved.begin(), Arch.CalleeSaved.end(), R) != Arch.CalleeSaved.end() &&
          State.Saved[size_t(R)] == kNoSave)
        State.Saved[size_t(R)] = -int32_t(State.Offset);
      return true;
    }
    case X86_INS_PUSHFQ:
    case X86_INS_PUSHFD: State.Offset += Arch.Width; return true;
    case X86_INS_POPFQ:
    case X86_INS_POPFD: State.Offset -= Arch.Width; return true;
    case X86_INS_POP: {
      int R = Op[0].type == X86_OP_REG ? DwarfNumber(Long, Op[0].reg) : -1;
      // Popping into the stack pointer loads it from memory, and its distance from the base is
      // lost.
      if (R == Sp) return false;
      if (R >= 0) State.Saved[size_t(R)] = kNoSave; // the caller's value is back in its register
      State.Offset -= Op[0].size;
      return true;
    }
    case X86_INS_CALL:
      // The return address a call pushes is gone again when it returns, so the offset changes only
      // by what the callee pops: a target ending in "ret 8" lowers it by 8. Indirect calls and
      // targets missing from Pops count as popping nothing.
      if (I.X86.op_count == 1 && Op[0].type == X86_OP_IMM) {
        auto Pop = Pops.find(uint64_t(Op[0].imm));
        if (Pop != Pops.end()) State.Offset -= Pop->second;
      }
      return true;
    case X86_INS_RET: return true;
    default: break;
    }
    // Jumps leave the stack pointer alone; Drain works out where they lead.
    if (I.Jump) return true;
    if ((I.Id == X86_INS_SUB || I.Id == X86_INS_ADD) && I.X86.op_count == 2 && IsReg(Op[0], Sp, Long) &&
        Op[1].type == X86_OP_IMM) {
      // The stack grows downwards: "sub rsp, 0x20" turns an offset of 8 into 40, and the matching
      // add brings it back to 8.
      State.Offset += I.Id == X86_INS_SUB ? Op[1].imm : -Op[1].imm;
      return true;
    }
    if (I.Id == X86_INS_LEA && I.X86.op_count == 2 && IsReg(Op[0], Sp, Long) && Op[1].type == X86_OP_MEM &&
        Op[1].mem.index == X86_REG_INVALID && DwarfNumber(Long, Op[1].mem.base) == Sp) {
      // "lea esp, [esp + 8]" frees 8 bytes, so the offset drops by 8; a negative displacement
      // allocates. An index register would make the distance unknown, hence the test above.
      State.Offset -= Op[1].mem.disp;
      return true;
    }
    // Other instructions are fine as long as they leave the stack pointer alone. Something like
    // "mov esp, ebp" or "and esp, -16" ends the walk here, as the model does not track other
    // registers' values.
    return !Writes(I, Sp, Long);
  }

  // Held by reference, so the caller's architecture, code and pops must outlive the walk.
  const Architecture &Arch;
  const std::vector<Instruction> &Code;
  uint64_t Start, End;
  const CalleePops &Pops;
  std::vector<std::optional<FrameState>> States;
  std::deque<size_t> Work;
  // The frame at the latest indirect jmp; empty until one is met.
  std::optional<FrameState> TableFrame;
  // Index of the first instruction after the prologue. Run sets it before any Step, which compares
  // against it.
  size_t PrologueEnd = 0;
};

class DwarfWriter {
public:
  explicit DwarfWriter(unsigned Width) : Width(Width) {}
  void U8(uint8_t V) { Bytes.push_back(V); }
  // Writes the low byte first, as the x86 targets expect.
  void Fixed(uint64_t V, unsigned Size) {
    for (unsigned B = 0; B < Size; B++)
      Bytes.push_back(uint8_t(V >> (8 * B)));
  }
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // Zero still takes one byte, which is why the test comes last.
  void Uleb(uint64_t V) {
    do {
      uint8_t B = V & 0x7F;
      V >>= 7;
      Bytes.push_back(uint8_t(B | (V != 0 ? 0x80 : 0)));
    } while (V != 0);
  }
  void Sleb(int64_t V) {
    for (bool More = true; More;) {
      uint8_t B = V & 0x7F;
      V >>= 7;
      // Stops once the remaining bits only repeat bit 6, the sign a reader extends. -8 fits in the
      // single byte 78, while 64 needs C0 00, because 40 alone would read as -64.
      More = !((V == 0 && !(B & 0x40)) || (V == -1 && (B & 0x40)));
      Bytes.push_back(uint8_t(B | (More ? 0x80 : 0)));
    }
  }
  // Starts a record (CIE or FDE) whose length is filled in by End.
  size_t Begin() {
    size_t At = Bytes.size();
    // Holds the place of the length field, which is not known until the record is complete.
    Fixed(0, 4);
    return At;
  }
  // Pads the record with no-operations to a whole number of addresses.
  void End(size_t At) {
    // The count starts at the length field, so with each record a whole number of addresses long,
    // the next one starts aligned as well.
    while ((Bytes.size() - At) % Width != 0)
      U8(0); // DW_CFA_nop
    // The length leaves out its own four bytes: a record of 24 bytes stores 20.
    uint32_t Length = uint32_t(Bytes.size() - At - 4);
    std::memcpy(Bytes.data() + At, &Length, 4);
  }
  std::vector<uint8_t> Bytes;
  const unsigned Width;
};

// DWARF call-frame instructions.
constexpr uint8_t kAdvanceLoc = 0x40, kOffset = 0x80, kRestore = 0xC0;
// The three above carry an operand in their low six bits; these take theirs from the bytes that
// follow.
constexpr uint8_t kAdvanceLoc1 = 0x02, kAdvanceLoc2 = 0x03, kAdvanceLoc4 = 0x04;
constexpr uint8_t kDefCfa = 0x0C, kDefCfaOffset = 0x0E;

// Writes a row only where the frame changes. Now must mirror what a reader of the table holds at
// that point, starting from the common entry's rules, or later differences would be taken from the
// wrong base.
void WriteRows(DwarfWriter &Out, const Architecture &Arch, const std::vector<Instruction> &Code,
               const std::vector<std::optional<FrameState>> &States) {
  FrameState Now;
  Now.Offset = Arch.Width;
  Now.Saved.fill(kNoSave);
  uint64_t Location = Code.front().Address;
  for (size_t Index = 0; Index < Code.size(); Index++) {
    // An unreached instruction writes nothing, so the row before it stays in force there.
    if (!States[Index] || *States[Index] == Now) continue;
    const FrameState &Want = *States[Index];
    uint64_t Delta = Code[Index].Address - Location;
    // The shortest form that holds the distance is used. A distance of 0x12 fits the low six bits
    // and becomes the single byte 0x52.
    if (Delta < 0x40) {
      Out.U8(uint8_t(kAdvanceLoc | Delta));
    } else if (Delta <= 0xFF) {
      Out.U8(kAdvanceLoc1);
      Out.Fixed(Delta, 1);
    } else if (Delta <= 0xFFFF) {
      Out.U8(kAdvanceLoc2);
      Out.Fixed(Delta, 2);
    } else {
      Out.U8(kAdvanceLoc4);
      Out.Fixed(Delta, 4);
    }
    Location = Code[Index].Address;
    // The base is always counted from the stack pointer named in the CIE, so only its offset needs
    // restating.
    if (Want.Offset != Now.Offset) {
      Out.U8(kDefCfaOffset);
      Out.Uleb(uint64_t(Want.Offset));
    }
    for (size_t R = 0; R < kRegisters; R++) {
      if (Want.Saved[R] == Now.Saved[R]) continue;
      // Returns the register to its rule in the CIE, which names no slot for it.
      if (Want.Saved[R] == kNoSave) {
        Out.U8(uint8_t(kRestore | R));
      } else {
        Out.U8(uint8_t(kOffset | R));
        // Slots are stored divided by the CIE's data alignment, minus one pointer: base - 16 on
        // x64 is written as 2.
        Out.Uleb(uint64_t(-Want.Saved[R]) / Arch.Width);
      }
    }
    Now = Want;
  }
}
} // namespace

CallFrames BuildCallFrames(std::span<const uint8_t> Companion, const DebugCompanion &Debug) {
  ImageInfo Info = ParseImage(Companion);
  const bool Long = Info.Machine == kMachineX64;
  // DWARF numbers: rbx 3, rbp 6, rsi 4, rdi 5, r12-r15; ebx 3, ebp 5, esi 6, edi 7.
  const Architecture Arch =
      Long ? Architecture{true, 8, 7, 16, {3, 4, 5, 6, 12, 13, 14, 15}} : Architecture{false, 4, 4, 8, {3, 5, 6, 7}};
  Disassembler Disasm(Long);

  struct Function {
    uint64_t Start, End;
    std::vector<Instruction> Code;
  };
  std::vector<Function> Functions;
  CalleePops Pops;
  for (const CompanionFunction &F : Debug.Functions()) {
    uint64_t Offset = RvaToFileOffset(Info, uint32_t(F.Rva), "a function");
    if (F.Size > Companion.size() - Offset) throw ImageError("debug companion: a function runs past the file");
    // Absolute addresses, because decoded jump and call targets are absolute; they serve as the
    // keys of Pops as well.
    Function Fn{Info.ImageBase + F.Rva, Info.ImageBase + F.Rva + F.Size, {}};
    // Decoding may stop early; Code then holds only the instructions before that point, while End
    // stays the function's full end.
    Fn.Code = Disasm.Decode(Companion.subspan(Offset, F.Size), Fn.Start).Instructions;
    // Only a return with an operand makes an entry, so a function missing from Pops pops nothing
    // but its return address.
    for (const Instruction &I : Fn.Code)
      if (I.Id == X86_INS_RET && I.X86.op_count == 1 && I.X86.operands[0].type == X86_OP_IMM)
        Pops[Fn.Start] = I.X86.operands[0].imm;
    Functions.push_back(std::move(Fn));
  }

  DwarfWriter Out(Arch.Width);
  // The common entry: the base is the stack pointer before the call, the
  // return address lies just below it.
  size_t Cie = Out.Begin();
  Out.Fixed(0xFFFFFFFF, 4); // a CIE
  Out.U8(1);                // version
  Out.U8(0);                // no augmentation
  Out.Uleb(1);              // code alignment
  // Negative because slots lie below the base, which lets the factors that follow be small
  // unsigned numbers.
  Out.Sleb(-int64_t(Arch.Width));
  Out.U8(uint8_t(Arch.ReturnAddress));
  // The rule on entry: the base is the stack pointer plus one pointer, the same state that
  // FrameWalk and WriteRows begin with.
  Out.U8(kDefCfa);
  Out.Uleb(Arch.StackPointer);
  Out.Uleb(Arch.Width);
  // Factor 1 puts the return address at base - 8 on x64 and base - 4 on IA-32.
  Out.U8(uint8_t(kOffset | Arch.ReturnAddress));
  Out.Uleb(1);
  Out.End(Cie);

  CallFrames Result;
  // Counts those that get no entry too, so a caller can compare it with Described.
  Result.Functions = Functions.size();
  for (const Function &Fn : Functions) {
    // WriteRows reads the first instruction, so empty code must not get that far.
    if (Fn.Code.empty()) continue;
    auto States = FrameWalk(Arch, Fn.Code, Fn.Start, Fn.End, Pops).Run();
    if (!States) continue;
    size_t Fde = Out.Begin();
    // In .debug_frame an FDE names its CIE by offset from the section's start.
    Out.Fixed(uint32_t(Cie), 4);
    Out.Fixed(Fn.Start, Arch.Width);
    Out.Fixed(Fn.End - Fn.Start, Arch.Width);
    WriteRows(Out, Arch, Fn.Code, *States);
    Out.End(Fde);
    Result.Described++;
  }
  Result.Section = std::move(Out.Bytes);
  return Result;
}

namespace {
template <class T> T Get(const std::vector<uint8_t> &File, uint64_t At, const char *What) {
  // Subtracting after the first test avoids the overflow that At + sizeof(T) could have.
  if (At > File.size() || File.size() - At < sizeof(T)) throw ImageError(std::string(What) + " lies outside the file");
  T V;
  std::memcpy(&V, File.data() + At, sizeof V);
  return V;
}
// Checks no bounds: the caller must know that the whole value lies inside File.
template <class T> void Put(std::vector<uint8_t> &File, uint64_t At, T V) {
  std::memcpy(File.data() + At, &V, sizeof V);
}
// Rounds up to a multiple of A: 0x1234 with 0x200 gives 0x1400. An alignment of zero leaves V as
// it is.
uint64_t AlignUp(uint64_t V, uint64_t A) { return A == 0 ? V : (V + A - 1) / A * A; }
} // namespace

// Changes File in place. The checks that can refuse the file come before the first resize, so a
// refused file is left as it was.
void AddCallFrames(std::vector<uint8_t> &File, const CallFrames &Frames) {
  const ImageInfo Info = ParseImage(File);
  if (Info.IsTe) throw ImageError("a debug companion is a PE image");
  for (const Section &S : Info.Sections)
    if (S.Name == ".debug_frame") throw ImageError("the companion has call-frame information already");
  const uint32_t PeOffset = Get<uint32_t>(File, 0x3C, "the PE header offset");
  // The COFF header follows the 4-byte signature and is 20 bytes long.
  const uint64_t Coff = PeOffset + 4ull, Optional = Coff + 20;
  const uint64_t Table = Info.SectionTableOffset,
                 Header = Table + uint64_t{kSectionTableEntrySize} * Info.Sections.size();
  // The new header goes right behind the last one, so it must end before both the end of the
  // headers and the first section's data. Sections without data do not limit it.
  uint64_t FirstData = Info.SizeOfHeaders;
  for (const Section &S : Info.Sections)
    if (S.SizeOfRawData != 0) FirstData = std::min<uint64_t>(FirstData, S.PointerToRawData);
  if (Header + kSectionTableEntrySize > FirstData)
    throw ImageError("the companion's headers have no room for another section");

  // The name is longer than a section header holds: it goes to the end of
  // the COFF string table, which ends the file but for its padding.
  const uint32_t Symbols = Get<uint32_t>(File, Coff + 8, "the symbol table pointer");
  const uint32_t SymbolCount = Get<uint32_t>(File, Coff + 12, "the symbol count");
  if (Symbols == 0) throw ImageError("the companion has no string table for a long section name");
  // The string table starts straight after the symbol records, 18 bytes each.
  const uint64_t Strings = Symbols + 18ull * SymbolCount;
  const uint32_t StringsSize = Get<uint32_t>(File, Strings, "the string table");
  // The stored size counts its own four bytes, so this is the first byte after the table.
  const uint64_t StringsEnd = Strings + StringsSize;
  if (StringsEnd > File.size() ||
      std::any_of(File.begin() + int64_t(StringsEnd), File.end(), [](uint8_t B) { return B != 0; }))
    throw ImageError("the companion holds data after its string table");
  // Drops the zero padding, so that the new name directly continues the table.
  File.resize(StringsEnd);
  const std::string Name = ".debug_frame";
  File.insert(File.end(), Name.begin(), Name.end());
  File.push_back(0);
  // Grows by 13: the 12 characters of the name and its terminator.
  Put<uint32_t>(File, Strings, uint32_t(StringsSize + Name.size() + 1));

  File.resize(AlignUp(File.size(), Info.FileAlignment), 0);
  const uint32_t RawPointer = uint32_t(File.size());
  File.insert(File.end(), Frames.Section.begin(), Frames.Section.end());
  File.resize(AlignUp(File.size(), Info.FileAlignment), 0);
  const uint32_t RawSize = uint32_t(File.size() - RawPointer);

  // The new section goes above the highest existing one, counting the larger of its two sizes so
  // that the ranges cannot overlap.
  uint64_t Address = 0;
  for (const Section &S : Info.Sections)
    Address = std::max<uint64_t>(Address, uint64_t(S.VirtualAddress) + std::max(S.VirtualSize, S.SizeOfRawData));
  Address = AlignUp(Address, Info.SectionAlignment);
  const uint32_t Size = uint32_t(Frames.Section.size());
  char ShortName[8] = {};
  // A long name is written as a slash and its decimal offset in the string table. The old table
  // size is that offset, since the name was added right there; a table holding nothing but its
  // size field gives "/4".
  std::snprintf(ShortName, sizeof ShortName, "/%u", StringsSize);
  std::memcpy(File.data() + Header, ShortName, 8);
  // The exact byte count goes here and the padded one into the raw size below, so a reader can
  // tell data from padding.
  Put<uint32_t>(File, Header + 8, Size);
  Put<uint32_t>(File, Header + 12, uint32_t(Address));
  Put<uint32_t>(File, Header + 16, RawSize);
  Put<uint32_t>(File, Header + 20, RawPointer);
  // Clears the relocation and line-number pointers and counts, as the section has neither.
  std::memset(File.data() + Header + 24, 0, 12);
  Put<uint32_t>(File, Header + 36, 0x42000040u); // initialised data, discardable, readable
  Put<uint16_t>(File, Coff + 2, uint16_t(Info.Sections.size() + 1));
  // The image size has to cover the new last section, rounded up to whole section alignment.
  Put<uint32_t>(File, Optional + 56, uint32_t(AlignUp(Address + Size, Info.SectionAlignment)));
}
