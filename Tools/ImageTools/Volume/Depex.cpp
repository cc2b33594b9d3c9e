/*
 * Translates dependency expressions between infix text and postfix opcode bytes, and evaluates
 * them. CompileDepex goes from text to bytes, and ParseDepex turns bytes into a list of DepexOp
 * while it checks opcode placement and stack depth. EvaluateDepex and DescribeDepex each walk such
 * a list with a stack of their own and pop without checking, so they need a list that ParseDepex
 * has accepted.
 */
#include "Volume/Depex.h"

#include <algorithm>
#include <cctype>

#include "Image/PeFile.h"

namespace {
ImageError DepexError(const std::string &What) { return ImageError("dependency expression: " + What); }

// Recursive descent over words: Or := And {OR And}; And := Unary {AND Unary};
// Unary := NOT Unary | ( Or ) | TRUE | FALSE | GUID.
class Compiler {
public:
  // A parenthesis is a word of its own even without spaces around it: "NOT(TRUE)" splits into NOT,
  // (, TRUE and ).
  explicit Compiler(const std::string &Text) {
    std::string Word;
    auto Flush = [&] {
      if (!Word.empty()) Words.push_back(Word);
      Word.clear();
    };
    for (char C : Text) {
      if (C == '(' || C == ')') {
        Flush();
        Words.emplace_back(1, C);
      } else if (std::isspace(static_cast<unsigned char>(C))) {
        Flush();
      } else {
        Word += C;
      }
    }
    // The last word has no space after it to push it out.
    Flush();
  }

  std::vector<uint8_t> Run() {
    if (Words.empty()) throw DepexError("empty text");
    ParseOr();
    // ParseOr stops at the first word it cannot use, so "TRUE FALSE" or a stray ")" after a full
    // expression ends up here.
    if (Next < Words.size()) throw DepexError("unexpected '" + Words[Next] + "'");
    Out.push_back(DepexOp::End);
    return Out;
  }

private:
  // Moves on only when the word matches exactly, case included, so a failed try leaves the word
  // for the next one.
  bool Take(const char *Word) {
    if (Next < Words.size() && Words[Next] == Word) {
      ++Next;
      return true;
    }
    return false;
  }
  // Operators are written after both operands, which gives postfix order and groups equal
  // operators from the left. "TRUE OR FALSE AND TRUE" becomes 6 7 6 3 4, because ParseAnd consumes
  // the AND before the OR is written.
  void ParseOr() {
    ParseAnd();
    while (Take("OR")) {
      ParseAnd();
      Out.push_back(DepexOp::Or);
    }
  }
  void ParseAnd() {
    ParseUnary();
    while (Take("AND")) {
      ParseUnary();
      Out.push_back(DepexOp::And);
    }
  }
  void ParseUnary() {
    if (Next >= Words.size()) throw DepexError("the text ends where an operand should stand");
    if (Take("NOT")) {
      // Recursing here and not into ParseOr makes NOT take just the next operand: "NOT TRUE AND
      // FALSE" gives 6 5 7 3.
      ParseUnary();
      Out.push_back(DepexOp::Not);
    } else if (Take("(")) {
      ParseOr();
      if (!Take(")")) throw DepexError("a '(' is not closed");
    } else if (Take("TRUE")) {
      Out.push_back(DepexOp::True);
    } else if (Take("FALSE")) {
      Out.push_back(DepexOp::False);
    } else {
      // Whatever is no keyword must be a GUID, so a misplaced AND or ")" fails in ParseGuid. The
      // length check at the top keeps this index in range.
      Guid Value = ParseGuid(Words[Next++]);
      Out.push_back(DepexOp::Push);
      Out.insert(Out.end(), Value.Bytes.begin(), Value.Bytes.end());
    }
  }

  std::vector<std::string> Words;
  size_t Next = 0;
  std::vector<uint8_t> Out;
};

// Indexed by opcode value, so the names must stay in the order of DepexOp::Kind.
const char *OpName(DepexOp::Kind Op) {
  static const char *const kNames[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
  return kNames[Op];
}
} // namespace

std::vector<uint8_t> CompileDepex(const std::string &Text) { return Compiler(Text).Run(); }

// Tracks only how many values the stack would hold, not what they are. For TRUE FALSE AND END,
// Depth runs 1, 2, 1 and END accepts it.
std::vector<DepexOp> ParseDepex(std::span<const uint8_t> Bytes, DepexPhase Phase) {
  std::vector<DepexOp> Ops;
  size_t Depth = 0;
  for (size_t At = 0; At < Bytes.size();) {
    uint8_t Code = Bytes[At];
    std::string Where = " at byte " + std::to_string(At);
    // Must come before the cast and before OpName, whose table ends at SOR.
    if (Code > DepexOp::Sor) throw DepexError("unknown opcode " + std::to_string(Code) + Where);
    DepexOp Op{DepexOp::Kind(Code), {}};
    bool Dxe = Phase == DepexPhase::Dxe;
    if ((Op.Op == DepexOp::Before || Op.Op == DepexOp::After || Op.Op == DepexOp::Sor) && !Dxe)
      throw DepexError(std::string(OpName(Op.Op)) + Where + " is not allowed in a PEI expression");
    if ((Op.Op == DepexOp::Before || Op.Op == DepexOp::After || Op.Op == DepexOp::Sor) && At != 0)
      throw DepexError(std::string(OpName(Op.Op)) + Where + " may only open the expression");
    ++At;
    if (Op.Op == DepexOp::Push || Op.Op == DepexOp::Before || Op.Op == DepexOp::After) {
      // At is at most Bytes.size() here, so the subtraction cannot wrap.
      if (Bytes.size() - At < 16) throw DepexError(std::string(OpName(Op.Op)) + Where + " runs past the section");
      std::copy_n(Bytes.begin() + At, 16, Op.Operand.Bytes.begin());
      At += 16;
    }
    Ops.push_back(Op);
    switch (Op.Op) {
    case DepexOp::Before:
    case DepexOp::After:
      // Together with the check that END is last, this fixes a BEFORE or AFTER expression at 18
      // bytes: opcode, GUID, END.
      if (At >= Bytes.size() || Bytes[At] != DepexOp::End)
        throw DepexError(std::string(OpName(Op.Op)) + " must be followed by END");
      break;
    case DepexOp::Push:
    case DepexOp::True:
    case DepexOp::False: ++Depth; break;
    case DepexOp::And:
    case DepexOp::Or:
      if (Depth < 2) throw DepexError(std::string(OpName(Op.Op)) + Where + " has fewer than two operands");
      // Two values are taken and one is put back.
      --Depth;
      break;
    case DepexOp::Not:
      if (Depth < 1) throw DepexError("NOT" + Where + " has no operand");
      break;
    case DepexOp::Sor: break;
    case DepexOp::End:
      if (At != Bytes.size()) throw DepexError(std::to_string(Bytes.size() - At) + " bytes follow END");
      // BEFORE and AFTER put nothing on the stack, so they must return before the Depth test would
      // refuse them.
      if (Ops.size() == 2 && (Ops[0].Op == DepexOp::Before || Ops[0].Op == DepexOp::After)) return Ops;
      if (Depth != 1) throw DepexError("END" + Where + " leaves " + std::to_string(Depth) + " values instead of one");
      return Ops;
    }
  }
  // Reached with empty input too.
  throw DepexError("no END");
}

bool EvaluateDepex(const std::vector<DepexOp> &Ops, const std::function<bool(const Guid &)> &Installed) {
  std::vector<bool> Stack;
  // Calling back() on an empty vector is undefined, so every operator must have its operands, as
  // ParseDepex ensures.
  auto Pop = [&] {
    bool Value = Stack.back();
    Stack.pop_back();
    return Value;
  };
  for (const DepexOp &Op : Ops) {
    switch (Op.Op) {
    case DepexOp::Before:
    case DepexOp::After: return true;
    case DepexOp::Sor: break;
    case DepexOp::Push: Stack.push_back(Installed(Op.Operand)); break;
    case DepexOp::True:
    case DepexOp::False: Stack.push_back(Op.Op == DepexOp::True); break;
    case DepexOp::And:
    case DepexOp::Or: {
      // Both values come off before they are combined, so the short circuit of && and || cannot
      // leave one behind.
      bool B = Pop(), A = Pop();
      Stack.push_back(Op.Op == DepexOp::And ? A && B : A || B);
      break;
    }
    case DepexOp::Not: Stack.push_back(!Pop()); break;
    case DepexOp::End: return Stack.size() == 1 && Stack.back();
    }
  }
  return false;
}

std::string DescribeDepex(const std::vector<DepexOp> &Ops) {
  std::vector<std::string> Stack;
  std::string Prefix;
  for (const DepexOp &Op : Ops) {
    // Declared ahead of the switch because a case label may not jump over their initialisation.
    std::string B, A;
    switch (Op.Op) {
    case DepexOp::Before:
    case DepexOp::After: return std::string(OpName(Op.Op)) + " " + GuidText(Op.Operand);
    case DepexOp::Sor: Prefix = "SOR "; break;
    case DepexOp::Push: Stack.push_back(GuidText(Op.Operand)); break;
    case DepexOp::True:
    case DepexOp::False: Stack.push_back(OpName(Op.Op)); break;
    case DepexOp::And:
    case DepexOp::Or:
      B = Stack.back();
      Stack.pop_back();
      A = Stack.back();
      Stack.pop_back();
      // The parentheses keep the grouping explicit, so NOT can be put in front of any stack entry
      // without adding more.
      Stack.push_back("(" + A + " " + OpName(Op.Op) + " " + B + ")");
      break;
    case DepexOp::Not: Stack.back() = "NOT " + Stack.back(); break;
    case DepexOp::End: break;
    }
  }
  return Prefix + (Stack.empty() ? "" : Stack.back());
}
