/*
 * Turns nodes of a parsed description into numbers, text, flags and byte lists, or throws a
 * BoardError that starts with the node's position. Fail builds that error from Where and does not
 * return, so the code after a check can rely on what was checked. Bytes is built on Number, Text
 * and Keys, so its items pass the same checks as single values. The reader holds nothing but the
 * path, so its methods can be called in any order.
 */
#include "BoardFiles/BoardFileReader.h"

#include "Base/BoardError.h"
#include "Text/Hex.h"

std::string BoardFileReader::Where(const YAML::Node &Node) const {
  YAML::Mark Mark = Node.Mark();
  if (Mark.is_null()) return Path;
  return Path + ":" + std::to_string(Mark.line + 1) + ":" + std::to_string(Mark.column + 1);
}

void BoardFileReader::Fail(const YAML::Node &Node, const std::string &Expected) const {
  throw BoardError(Where(Node) + ": " + Expected);
}

// Numbers are decimal or 0x-prefixed hexadecimal. A leading zero is refused
// rather than read as octal, which would quietly turn 010 into 8.
uint64_t BoardFileReader::Number(const YAML::Node &Node, const std::string &What, uint64_t Max) const {
  if (!Node.IsScalar()) Fail(Node, "expected a number for " + What);
  const std::string &Text = Node.Scalar();
  // A bare 0x has no digits after its prefix, so it stays in base 10 and is refused at the x.
  const bool HexDigits = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const unsigned Base = HexDigits ? 16 : 10;
  if (Text.size() > 1 && Text[0] == '0' && Text[1] >= '0' && Text[1] <= '9')
    Fail(Node, "a number with a leading zero ('" + Text + "') for " + What +
                   "; write it in decimal without the zero, or in hexadecimal as 0x...");
  uint64_t Value = 0;
  bool Valid = !Text.empty();
  for (size_t Index = HexDigits ? 2 : 0; Valid && Index < Text.size(); Index++) {
    const char C = Text[Index];
    // 16 is a digit in neither base, so a sign, a space or a letter outside the base leaves it in
    // place and ends the loop as invalid.
    unsigned Digit = 16;
    if (C >= '0' && C <= '9') Digit = unsigned(C - '0');
    if (Base == 16 && C >= 'a' && C <= 'f') Digit = unsigned(C - 'a' + 10);
    if (Base == 16 && C >= 'A' && C <= 'F') Digit = unsigned(C - 'A' + 10);
    if (Digit >= Base) Valid = false;
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. In
    // decimal, 1844674407370955161 may still take the digit 5, which gives UINT64_MAX, but not 6.
    if (Valid && Value > (UINT64_MAX - Digit) / Base) Fail(Node, What + " does not fit in 64 bits, found " + Text);
    Value = Value * Base + Digit;
  }
  if (!Valid) Fail(Node, "expected a number for " + What + ", found '" + Text + "'");
  if (Value > Max) Fail(Node, What + " must be at most " + Hex(Max) + ", found " + Text);
  return Value;
}

std::string BoardFileReader::Text(const YAML::Node &Node, const std::string &What) const {
  if (!Node.IsScalar()) Fail(Node, "expected text for " + What);
  return Node.Scalar();
}

bool BoardFileReader::Flag(const YAML::Node &Node, const std::string &What) const {
  if (Node.IsScalar() && (Node.Scalar() == "true" || Node.Scalar() == "false")) return Node.Scalar() == "true";
  Fail(Node, "expected true or false for " + What);
}

// For example, [1, {text: AB}, {byte: 0xFF, count: 2}] gives the bytes 01 41 42 FF FF.
std::vector<uint8_t> BoardFileReader::Bytes(const YAML::Node &Node, const std::string &What, size_t Max) const {
  if (!Node.IsSequence()) Fail(Node, "expected a list of byte values, {text: ...} and {byte: B, count: N} for " + What);
  std::vector<uint8_t> Out;
  for (const auto &Item : Node) {
    if (!Item.IsMap()) {
      Out.push_back(uint8_t(Number(Item, "a byte of " + What, 0xFF)));
    } else if (Item["text"]) {
      Keys(Item, "text of " + What, {"text"});
      const std::string Value = Text(Item["text"], "text");
      Out.insert(Out.end(), Value.begin(), Value.end());
    } else {
      Keys(Item, "a run of bytes in " + What, {"byte", "count"});
      if (!Item["byte"] || !Item["count"]) Fail(Item, "expected {text: ...} or {byte: B, count: N}");
      // Bounded by Max before the insert, so that a huge count is refused rather than allocated;
      // the check after the item then covers the sum.
      const uint64_t Count = Number(Item["count"], "count", Max);
      Out.insert(Out.end(), size_t(Count), uint8_t(Number(Item["byte"], "byte", 0xFF)));
    }
    if (Out.size() > Max) Fail(Item, What + " holds at most " + std::to_string(Max) + " bytes");
  }
  return Out;
}

void BoardFileReader::Keys(const YAML::Node &Map, const std::string &What,
                           const std::vector<std::string> &Allowed) const {
  if (!Map.IsMap()) Fail(Map, "expected a map for " + What);
  for (const auto &Item : Map) {
    std::string Key = Item.first.Scalar();
    bool Known = false;
    for (const auto &A : Allowed)
      Known |= A == Key;
    if (!Known) {
      std::string List;
      for (const auto &A : Allowed)
        List += (List.empty() ? "" : ", ") + A;
      Fail(Item.first, "unknown key '" + Key + "' in " + What + "; expected one of: " + List);
    }
  }
}
