// One-instruction disassembly for fault reports.
#pragma once
#include <cstdint>
#include <span>
#include <string>

class Disassembler {
public:
  explicit Disassembler(unsigned Bits); // 32 or 64
  ~Disassembler();
  Disassembler(const Disassembler &) = delete;
  Disassembler &operator=(const Disassembler &) = delete;
  // "mov dword ptr [eax], ecx" for the first instruction of Code, or
  // "(undecodable bytes 0F FF ...)" when it is not an instruction.
  std::string Describe(std::span<const uint8_t> Code, uint64_t Address) const;
  // Whether the first instruction of Code may change the stack pointer: it
  // names it as a register operand or writes it implicitly (push, call, ret,
  // leave, ...). True when Code is not an instruction.
  bool MayMoveStackPointer(std::span<const uint8_t> Code) const;

private:
  size_t Handle = 0;
  bool Open = false;
};
