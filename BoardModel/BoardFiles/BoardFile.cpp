/*
 * Reads a board file into a BoardFile and later applies it to a Board. LoadBoardFile and
 * DefaultBoardFile both lead to ParseBoardFile, which checks the top-level keys and unpacks the
 * name and script without touching a board. ApplyBoardFile then runs the handlers of the section
 * table and checks the script last. That one table supplies both the permitted keys and the order
 * of application, so a new section needs an entry in it.
 */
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

namespace {
// Each entry must have a token and a width; a missing value means 0, and name is accepted but not
// used.
void ApplyPcdList(const BoardFileReader &R, const YAML::Node &List, PcdDatabase &Database, const std::string &What) {
  if (!List.IsSequence()) R.Fail(List, "expected a list of {token, width, value} for " + What);
  for (const auto &Entry : List) {
    R.Keys(Entry, What + " entry", {"token", "width", "value", "name"});
    if (!Entry["token"] || !Entry["width"]) R.Fail(Entry, "a PCD entry needs a token and a width");
    uint64_t Width = R.Number(Entry["width"], "width");
    uint64_t Value = Entry["value"] ? R.Number(Entry["value"], "value") : 0;
    uint64_t Token = R.Number(Entry["token"], "token");
    // Define gets no position in the file, so its error is reported again through R with the entry
    // that caused it.
    try {
      Database.Define(Token, unsigned(Width), Value);
    } catch (const BoardError &Error) {
      R.Fail(Entry, Error.what());
    }
  }
}
} // namespace

// The table's order is the order of application, whatever order the file uses.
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
      // Tested before the step is added, so exactly kMaxScriptSteps are accepted and the next one
      // is refused.
      if (File.Script.size() == kMaxScriptSteps)
        R.Fail(Step, "a script runs at most " + std::to_string(kMaxScriptSteps) + " steps");
      ScriptStep Parsed;
      Parsed.Where = R.Where(Step);
      // A bare name leaves Arguments at its default; a step with arguments is a map of one entry,
      // whose key is the name and whose value is the arguments.
      if (Step.IsScalar()) {
        Parsed.Name = Step.Scalar();
      } else if (Step.IsMap() && Step.size() == 1) {
        Parsed.Name = Step.begin()->first.Scalar();
        Parsed.Arguments = Step.begin()->second;
      } else {
        R.Fail(Step, "expected a step name, or a map of one step name to its arguments");
      }
      // Unknown steps are refused while parsing, before a section has changed the board.
      if (!IsKnownScriptStep(Parsed.Name))
        R.Fail(Step, "unknown script step '" + Parsed.Name + "'; expected one of: " + KnownScriptSteps());
      File.Script.push_back(std::move(Parsed));
    }
  }
  return File;
}

BoardFile LoadBoardFile(const std::string &Path) {
  // Opening at the end lets tellg give the size, and binary mode keeps that size equal to the
  // bytes read.
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) throw BoardError(Path + ": cannot read the board file");
  // Refused before it is read, however large.
  const std::streamoff Size = In.tellg();
  // tellg gives -1 on failure, which would turn into a huge size in the unsigned comparison below.
  if (Size < 0) throw BoardError(Path + ": cannot read the board file");
  if (uint64_t(Size) > kMaxBoardFileBytes)
    throw BoardError(Path + ": the board file is " + std::to_string(Size) + " bytes; at most " +
                     std::to_string(kMaxBoardFileBytes) + " are read");
  In.seekg(0);
  std::string Text(size_t(Size), '\0');
  // A file that got shorter since its size was taken fails here, as a short read sets the fail
  // state.
  if (!In.read(Text.data(), Size)) throw BoardError(Path + ": cannot read the board file");
  return ParseBoardFile(Text, Path);
}

BoardFile DefaultBoardFile() { return ParseBoardFile(kDefaultBoardText, "<built-in default board>"); }

void ApplyBoardFile(const BoardFile &File, Board &Target) {
  BoardFileReader R(File.Path);
  for (const auto &Section : BoardFileSections()) {
    // A section absent from the file is skipped, so the board keeps what it had there.
    if (const YAML::Node Node = File.Root[Section.Key]) Section.Apply(R, Node, Target);
  }
  // Checked after all the sections, so that the check sees the board as configured.
  CheckScript(File, Target);
}
