// x86 instruction decoding for every tool that reads the images' code: the
// emulator's fault reports and stack tracking, coverage's basic blocks and the
// call-frame writer. One place answers what an instruction is, where it jumps
// and which registers it writes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <capstone/capstone.h>

struct DecodedInstruction {
  uint64_t Address = 0;
  unsigned Size = 0;
  unsigned Id = 0; // x86_insn
  cs_x86 X86{};
  std::string Text;             // "mov dword ptr [eax], ecx"
  std::vector<uint16_t> Writes; // registers written, explicitly or not (x86_reg)
  bool Jump = false, Return = false, Call = false;
  bool Interrupt = false; // int3, ud2 or hlt: the path ends here

  // The target of a jump or call with an immediate operand.
  std::optional<uint64_t> DirectTarget() const;
  // Whether it writes the stack pointer at any width.
  bool WritesStackPointer() const;
};

// The instructions of a stretch of code, and how many of its bytes decoded:
// fewer than the stretch when decoding stopped at bytes that are no instruction.
struct DecodedCode {
  std::vector<DecodedInstruction> Instructions;
  size_t DecodedBytes = 0;
};

class Disassembler {
public:
  // Throws ImageError when the decoder cannot start.
  explicit Disassembler(bool Long);
  ~Disassembler();
  Disassembler(const Disassembler &) = delete;
  Disassembler &operator=(const Disassembler &) = delete;

  // The first instruction of Code at Address, or nothing when it does not decode.
  std::optional<DecodedInstruction> DecodeOne(std::span<const uint8_t> Code, uint64_t Address) const;
  // The instructions of Code at Address, up to the first that does not decode.
  DecodedCode Decode(std::span<const uint8_t> Code, uint64_t Address) const;
  // The first instruction's text, or "(undecodable bytes 0F FF ...)".
  std::string Describe(std::span<const uint8_t> Code, uint64_t Address) const;

private:
  DecodedInstruction Read(const cs_insn &Insn) const;
  csh Handle = 0;
};
