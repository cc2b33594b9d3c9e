#include "BoardFiles/BoardFile.h"

#include <fstream>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFileSyntax.h"
#include "BoardFiles/CallFailures.h"
#include "BoardFiles/DeviceSections.h"
#include "BoardFiles/HobBoardFile.h"
#include "BoardFiles/PciBoardFile.h"
#include "BoardFiles/PeiBoardFile.h"
#include "BoardFiles/S3BoardFile.h"
#include "BoardFiles/Scenario.h"

extern const char kDefaultBoardText[];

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
  const bool HexDigits = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const unsigned Base = HexDigits ? 16 : 10;
  if (Text.size() > 1 && Text[0] == '0' && Text[1] >= '0' && Text[1] <= '9')
    Fail(Node, "a number with a leading zero ('" + Text + "') for " + What +
                   "; write it in decimal without the zero, or in hexadecimal as 0x...");
  uint64_t Value = 0;
  bool Valid = !Text.empty();
  for (size_t Index = HexDigits ? 2 : 0; Valid && Index < Text.size(); Index++) {
    const char C = Text[Index];
    unsigned Digit = 16;
    if (C >= '0' && C <= '9') Digit = unsigned(C - '0');
    if (Base == 16 && C >= 'a' && C <= 'f') Digit = unsigned(C - 'a' + 10);
    if (Base == 16 && C >= 'A' && C <= 'F') Digit = unsigned(C - 'A' + 10);
    if (Digit >= Base) Valid = false;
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

namespace {
void ApplyPcdList(const BoardFileReader &R, const YAML::Node &List, PcdDatabase &Database, const std::string &What) {
  if (!List.IsSequence()) R.Fail(List, "expected a list of {token, width, value} for " + What);
  for (const auto &Entry : List) {
    R.Keys(Entry, What + " entry", {"token", "width", "value", "name"});
    if (!Entry["token"] || !Entry["width"]) R.Fail(Entry, "a PCD entry needs a token and a width");
    uint64_t Width = R.Number(Entry["width"], "width");
    uint64_t Value = Entry["value"] ? R.Number(Entry["value"], "value") : 0;
    uint64_t Token = R.Number(Entry["token"], "token");
    try {
      Database.Define(Token, unsigned(Width), Value);
    } catch (const BoardError &Error) {
      R.Fail(Entry, Error.what());
    }
  }
}
} // namespace

const std::vector<BoardFileSection> &BoardFileSections() {
  static const std::vector<BoardFileSection> kSections = {
      {"name", [](const BoardFileReader &, const YAML::Node &, Board &) {}},
      {"script", [](const BoardFileReader &, const YAML::Node &, Board &) {}},
      // Before the PCD lists, so that they fill the one database.
      {"pcd-database",
       [](const BoardFileReader &R, const YAML::Node &N, Board &B) {
         std::string Kind = R.Text(N, "pcd-database");
         if (Kind != "per-phase" && Kind != "shared") R.Fail(N, "expected per-phase or shared for pcd-database");
         if (Kind == "shared") B.PeiPcd.ShareWith(B.DxePcd);
       }},
      {"dxe-pcd",
       [](const BoardFileReader &R, const YAML::Node &N, Board &B) { ApplyPcdList(R, N, B.DxePcd, "dxe-pcd"); }},
      {"pei-pcd",
       [](const BoardFileReader &R, const YAML::Node &N, Board &B) { ApplyPcdList(R, N, B.PeiPcd, "pei-pcd"); }},
      {"memory",
       [](const BoardFileReader &R, const YAML::Node &N, Board &B) {
         R.Keys(N, "memory", {"pool-fill"});
         if (N["pool-fill"]) B.PoolFill = uint8_t(R.Number(N["pool-fill"], "pool-fill", 0xFF));
       }},
      {"processor", ApplyProcessorSection},
      {"hob-list", ApplyHobListSection},
      {"heap-list-owner", ApplyHeapListOwnerSection},
      {"uart", ApplyUartSection},
      {"s3-save", ApplyS3SaveSection},
      {"dxe-failures", ApplyDxeFailuresSection},
      {"call-failures", ApplyCallFailuresSection},
      {"pei", ApplyPeiSection},
      {"bus-5", ApplyBus5Section},
      {"indirect-registers",
       [](const BoardFileReader &R, const YAML::Node &N, Board &B) {
         if (!N.IsMap()) R.Fail(N, "expected a map of register address to value");
         for (const auto &Item : N) {
           B.Bridge.SetRegister(uint32_t(R.Number(Item.first, "register address", 0xFFFFFFFF)),
                                uint32_t(R.Number(Item.second, "register value", 0xFFFFFFFF)));
         }
       }},
      {"pci", ApplyPciSection},
      {"lan-controllers", ApplyLanControllersSection},
  };
  return kSections;
}

BoardFile ParseBoardFile(const std::string &Text, const std::string &Path) {
  BoardFileReader R(Path);
  BoardFile File{Path, "", {}, {}};
  File.Root = ParseBoardFileYaml(Text, Path);
  if (!File.Root.IsMap()) throw BoardError(Path + ": expected a map of board sections at the top level");
  std::vector<std::string> Known;
  for (const auto &Section : BoardFileSections())
    Known.push_back(Section.Key);
  R.Keys(File.Root, "the board file", Known);
  if (File.Root["name"]) File.Name = R.Text(File.Root["name"], "name");
  if (const YAML::Node Script = File.Root["script"]) {
    if (!Script.IsSequence()) R.Fail(Script, "expected a list of script steps");
    for (const auto &Step : Script) {
      if (File.Script.size() == kMaxScriptSteps)
        R.Fail(Step, "a script runs at most " + std::to_string(kMaxScriptSteps) + " steps");
      ScriptStep Parsed;
      Parsed.Where = R.Where(Step);
      if (Step.IsScalar()) {
        Parsed.Name = Step.Scalar();
      } else if (Step.IsMap() && Step.size() == 1) {
        Parsed.Name = Step.begin()->first.Scalar();
        Parsed.Arguments = Step.begin()->second;
      } else {
        R.Fail(Step, "expected a step name, or a map of one step name to its arguments");
      }
      if (!IsKnownScriptStep(Parsed.Name))
        R.Fail(Step, "unknown script step '" + Parsed.Name + "'; expected one of: " + KnownScriptSteps());
      File.Script.push_back(std::move(Parsed));
    }
  }
  return File;
}

BoardFile LoadBoardFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) throw BoardError(Path + ": cannot read the board file");
  // Refused before it is read, however large.
  const std::streamoff Size = In.tellg();
  if (Size < 0) throw BoardError(Path + ": cannot read the board file");
  if (uint64_t(Size) > kMaxBoardFileBytes)
    throw BoardError(Path + ": the board file is " + std::to_string(Size) + " bytes; at most " +
                     std::to_string(kMaxBoardFileBytes) + " are read");
  In.seekg(0);
  std::string Text(size_t(Size), '\0');
  if (!In.read(Text.data(), Size)) throw BoardError(Path + ": cannot read the board file");
  return ParseBoardFile(Text, Path);
}

BoardFile DefaultBoardFile() { return ParseBoardFile(kDefaultBoardText, "<built-in default board>"); }

void ApplyBoardFile(const BoardFile &File, Board &Target) {
  BoardFileReader R(File.Path);
  for (const auto &Section : BoardFileSections()) {
    if (const YAML::Node Node = File.Root[Section.Key]) Section.Apply(R, Node, Target);
  }
  CheckScript(File, Target);
}
