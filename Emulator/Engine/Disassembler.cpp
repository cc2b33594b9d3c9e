/*
 * Decodes single x86 instructions through a Capstone handle that is held for the life of the
 * object. Both queries ask for just one instruction, and a handle that did not open takes the same
 * path as bytes that do not decode. Detail is switched on at opening because the stack pointer
 * query reads register lists and operands.
 */
#include "Engine/Disassembler.h"

#include <algorithm>

#include <capstone/capstone.h>

Disassembler::Disassembler(unsigned Bits) {
  csh H = 0;
  Open = cs_open(CS_ARCH_X86, Bits == 64 ? CS_MODE_64 : CS_MODE_32, &H) == CS_ERR_OK &&
         cs_option(H, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
  Handle = H;
}

Disassembler::~Disassembler() {
  if (Open) {
    csh H = Handle;
    cs_close(&H);
  }
}

std::string Disassembler::Describe(std::span<const uint8_t> Code, uint64_t Address) const {
  cs_insn *Instruction = nullptr;
  size_t Count = Open ? cs_disasm(Handle, Code.data(), Code.size(), Address, 1, &Instruction) : 0;
  if (Count == 0) {
    std::string Bytes = "(undecodable bytes";
    for (size_t Index = 0; Index < Code.size() && Index < 8; Index++) {
      // Holds a space, two hex digits and the terminator.
      char Text[4];
      std::snprintf(Text, sizeof Text, " %02X", Code[Index]);
      Bytes += Text;
    }
    return Bytes + ")";
  }
  std::string Text = Instruction->mnemonic;
  if (Instruction->op_str[0] != 0) Text += std::string(" ") + Instruction->op_str;
  cs_free(Instruction, Count);
  return Text;
}

bool Disassembler::MayMoveStackPointer(std::span<const uint8_t> Code) const {
  cs_insn *Instruction = nullptr;
  size_t Count = Open ? cs_disasm(Handle, Code.data(), Code.size(), 0, 1, &Instruction) : 0;
  if (Count == 0) return true;
  auto IsSp = [](unsigned Register) {
    return Register == X86_REG_RSP || Register == X86_REG_ESP || Register == X86_REG_SP || Register == X86_REG_SPL;
  };
  const cs_x86 &X86 = Instruction->detail->x86;
  // Implicit writes are listed here: push rax names only rax but writes rsp. The operand loop
  // below adds explicit uses without asking whether they write, so mov rax, rsp counts too, while
  // a memory operand such as [rsp+8] does not.
  bool Moves = std::any_of(Instruction->detail->regs_write,
                           Instruction->detail->regs_write + Instruction->detail->regs_write_count, IsSp);
  for (unsigned Index = 0; Index < X86.op_count; Index++)
    Moves |= X86.operands[Index].type == X86_OP_REG && IsSp(X86.operands[Index].reg);
  cs_free(Instruction, Count);
  return Moves;
}
