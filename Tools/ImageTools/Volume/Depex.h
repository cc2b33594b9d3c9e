// Dependency expressions: the postfix programs a PEI core or DXE dispatcher
// evaluates over installed PPIs or protocols before it runs a module.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Volume/Guid.h"

enum class DepexPhase { Pei, Dxe };

struct DepexOp {
  enum Kind : uint8_t {
    Before = 0,
    After = 1,
    Push = 2,
    And = 3,
    Or = 4,
    Not = 5,
    True = 6,
    False = 7,
    End = 8,
    Sor = 9
  };
  Kind Op;
  Guid Operand; // Push, Before, After
};

// Compiles infix text: GUIDs, TRUE, FALSE, NOT, AND, OR (binding in that
// order) and parentheses, e.g. "06E81C58-... AND NOT (TRUE OR FALSE)".
// ImageError naming what does not parse.
std::vector<uint8_t> CompileDepex(const std::string &Text);
// Decodes and checks an expression as the phase's dispatcher reads it: known
// opcodes, operands inside the section, operands on the stack for every
// operator, one value left at END and nothing after it; BEFORE, AFTER and SOR
// only in DXE and only where they may stand. ImageError naming the fault.
std::vector<DepexOp> ParseDepex(std::span<const uint8_t> Bytes, DepexPhase Phase);
// Whether a parsed expression holds when Installed tells which GUIDs are
// installed. BEFORE and AFTER order a module among files and hold here.
bool EvaluateDepex(const std::vector<DepexOp> &Ops, const std::function<bool(const Guid &)> &Installed);
// The expression as infix text, for reports.
std::string DescribeDepex(const std::vector<DepexOp> &Ops);
