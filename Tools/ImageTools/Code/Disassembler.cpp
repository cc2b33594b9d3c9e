/*
 * Wraps one Capstone handle, opened for 32- or 64-bit x86, and turns its raw instructions into
 * DecodedInstruction values that hold their own data. The constructor also switches on instruction
 * details, which Read depends on for operands, groups and register writes. DecodeOne and Decode
 * both step cs_disasm_iter through the code with one reused buffer and copy each result out
 * through Read; Describe builds on DecodeOne.
 */
#include "Code/Disassembler.h"

#include <algorithm>

#include "Image/PeFile.h"
#include "Text/Hex.h"

std::optional<uint64_t> DecodedInstruction::DirectTarget() const {
  // The operand test keeps out indirect forms such as "jmp rax" or "call [eax]", whose target is
  // known only at run time.
  if (!(Jump || Call) || X86.op_count != 1 || X86.operands[0].type != X86_OP_IMM) return std::nullopt;
  return uint64_t(X86.operands[0].imm);
}

bool DecodedInstruction::WritesStackPointer() const {
  return std::any_of(Writes.begin(), Writes.end(), [](uint16_t R) {
    // Capstone names the register by the width written, so each width has to be tested.
    return R == X86_REG_RSP || R == X86_REG_ESP || R == X86_REG_SP || R == X86_REG_SPL;
  });
}

Disassembler::Disassembler(bool Long) {
  if (cs_open(CS_ARCH_X86, Long ? CS_MODE_64 : CS_MODE_32, &Handle) != CS_ERR_OK)
    throw ImageError("cannot start the disassembler");
  if (cs_option(Handle, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK) {
    // A constructor that throws gets no destructor call, so the handle is closed here.
    cs_close(&Handle);
    throw ImageError("cannot start the disassembler with instruction details");
  }
}

Disassembler::~Disassembler() { cs_close(&Handle); }

DecodedInstruction Disassembler::Read(const cs_insn &Insn) const {
  DecodedInstruction I;
  I.Address = Insn.address;
  I.Size = Insn.size;
  I.Id = Insn.id;
  // Copied by value, because the next decoding step overwrites Insn and its detail.
  I.X86 = Insn.detail->x86;
  I.Text = Insn.mnemonic;
  if (Insn.op_str[0] != 0) I.Text += std::string(" ") + Insn.op_str;
  cs_regs Read, Written;
  uint8_t ReadCount = 0, WriteCount = 0;
  // This covers implicit writes too, such as a push moving the stack pointer.
  if (cs_regs_access(Handle, &Insn, Read, &ReadCount, Written, &WriteCount) != CS_ERR_OK)
    throw ImageError("the disassembler cannot tell the registers of '" + I.Text + "' at " + Hex(I.Address));
  I.Writes.assign(Written, Written + WriteCount);
  I.Jump = cs_insn_group(Handle, &Insn, CS_GRP_JUMP);
  I.Return = cs_insn_group(Handle, &Insn, CS_GRP_RET);
  I.Call = cs_insn_group(Handle, &Insn, CS_GRP_CALL);
  I.Interrupt = Insn.id == X86_INS_INT3 || Insn.id == X86_INS_UD2 || Insn.id == X86_INS_HLT;
  return I;
}

std::optional<DecodedInstruction> Disassembler::DecodeOne(std::span<const uint8_t> Code, uint64_t Address) const {
  cs_insn *Insn = cs_malloc(Handle);
  const uint8_t *At = Code.data();
  size_t Left = Code.size();
  std::optional<DecodedInstruction> Result;
  if (Insn != nullptr && Left > 0 && cs_disasm_iter(Handle, &At, &Left, &Address, Insn)) Result = Read(*Insn);
  if (Insn != nullptr) cs_free(Insn, 1);
  return Result;
}

DecodedCode Disassembler::Decode(std::span<const uint8_t> Code, uint64_t Address) const {
  DecodedCode Result;
  cs_insn *Insn = cs_malloc(Handle);
  if (Insn == nullptr) throw ImageError("the disassembler is out of memory");
  const uint8_t *At = Code.data();
  size_t Left = Code.size();
  // Each success moves At, Left and Address past the instruction; a failure leaves them where they
  // are.
  while (Left > 0 && cs_disasm_iter(Handle, &At, &Left, &Address, Insn))
    Result.Instructions.push_back(Read(*Insn));
  cs_free(Insn, 1);
  // With 10 bytes of which the last 3 do not decode, Left stays 3 and this gives 7.
  Result.DecodedBytes = Code.size() - Left;
  return Result;
}

std::string Disassembler::Describe(std::span<const uint8_t> Code, uint64_t Address) const {
  if (auto Instruction = DecodeOne(Code, Address)) return Instruction->Text;
  std::string Bytes = "(undecodable bytes";
  // Eight bytes are enough to recognise the place and keep the message short.
  for (size_t Index = 0; Index < Code.size() && Index < 8; Index++)
    Bytes += " " + HexDigits(Code[Index], 2);
  return Bytes + ")";
}
