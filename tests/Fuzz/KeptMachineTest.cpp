// An image fuzz target keeps one machine and starts it again for every input
// (ImageMachine::Restart): an input run after any other, one that ended in a
// fault among them, must leave what it leaves on a new machine in a fresh
// process: the same outcome, trace, guest instructions, stack record and
// image blocks entered; and it must leave nothing behind that grows.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "BarOfZeroBoard.h"
#include "Debugging/Coverage.h"
#include "Engine/ProcessContext.h"
#include "FuzzCorpus.h"

namespace {
struct Outcome {
  std::string Problem;
  std::vector<std::string> Trace;
  uint64_t Instructions = 0;
  std::vector<std::string> Stack;
  std::vector<uint8_t> Blocks;
};

// One run: a surface's corpus input, or (Surface null) the default board's
// boot with a LAN controller whose BAR reads 0, which faults.
struct RunCase {
  const FuzzSurface *Surface;
  std::vector<uint8_t> Input;
  std::string Name;
};

ImageFiles FilesFor(bool DebugPrint) {
  return {std::string(BOARD_IMAGE_DIR) + (DebugPrint ? "/BoardDxeDebugPrint.efi" : "/BoardDxe.efi"),
          BOARD_IMAGE_DIR "/BoardPei.te", ""};
}

// A machine that records its images' blocks, as the fuzz target's does.
struct RecordedMachine {
  RecordedMachine(Board &Target, const ImageFiles &Files) : Machine(Target, Files) {
    Runs.Attach(Machine.Dxe, Files.Dxe);
    Runs.Attach(Machine.Pei, Files.Pei);
  }
  ~RecordedMachine() { Runs.Detach(); }
  Coverage Runs;
  ImageMachine Machine;
};

// Runs Case on Target through Machine, made for Target when null and started
// again for it otherwise.
Outcome RunCaseOn(const RunCase &Case, Board &Target, std::unique_ptr<RecordedMachine> &Machine,
                  const ImageFiles &Files) {
  auto Start = [&](Board &B) {
    if (Machine) {
      Machine->Machine.Restart(B);
    } else {
      Machine = std::make_unique<RecordedMachine>(B, Files);
    }
    return Machine->Machine.Modules();
  };
  Outcome Out;
  if (Case.Surface != nullptr) {
    Out.Problem = RunFuzzInput(*Case.Surface, Case.Input.data(), Case.Input.size(), Target, Start).value_or("");
  } else {
    const BoardFile File = DefaultBoardWith(kBarOfZeroBoard);
    ApplyBoardFile(File, Target);
    Report Facts;
    try {
      Boot(Target, File, Start(Target), Facts);
    } catch (const BoardError &Error) {
      Out.Problem = Error.what();
    }
  }
  ImageMachine &M = Machine->Machine;
  Out.Trace = Target.Log.All();
  Out.Instructions = M.InstructionCount();
  for (const EmulatedPlatform *P : {&M.Pei, &M.Dxe}) {
    for (const StackUse &Use : P->StackUses())
      Out.Stack.push_back(Use.Function + " " + std::to_string(Use.Bytes) + " " + std::to_string(Use.Calls));
    const size_t Count = Machine->Runs.BlockCount(*P);
    const size_t At = Out.Blocks.size();
    Out.Blocks.resize(At + Count);
    Machine->Runs.BlockRuns(*P, std::span(Out.Blocks).subspan(At));
  }
  Machine->Runs.ClearRuns();
  return Out;
}

std::vector<RunCase> CorpusCases() {
  std::vector<RunCase> Cases;
  for (const FuzzSurface &Surface : FuzzSurfaces()) {
    for (const auto &Path : FuzzCorpusFiles(Surface.Name))
      Cases.push_back({&Surface, ReadFile(Path.string()), Surface.Name + std::string("/") + Path.filename().string()});
  }
  return Cases;
}

// Resident kilobytes of the process's writable and executable mappings: the
// emulator's buffers of translated code.
uint64_t TranslatedCodeKb() {
  std::ifstream Maps("/proc/self/smaps");
  std::string Line;
  bool CodeBuffer = false;
  uint64_t Kb = 0;
  while (std::getline(Maps, Line)) {
    std::istringstream Fields(Line);
    std::string First, Second;
    Fields >> First >> Second;
    if (First.find('-') != std::string::npos && Second.size() == 4)
      CodeBuffer = Second == "rwxp";
    else if (CodeBuffer && First == "Rss:")
      Kb += std::stoull(Second);
  }
  return Kb;
}

TEST(KeptMachine, AnInputAfterAnyOtherRunsAsOnANewMachine) {
  std::vector<RunCase> Cases = CorpusCases();
  ASSERT_FALSE(Cases.empty());
  const RunCase Faulting{nullptr, {}, "BAR of zero"};
  Cases.insert(Cases.begin() + Cases.size() / 2, Faulting);

  std::map<std::string, Outcome> Cold;
  for (const RunCase &Case : Cases) {
    ProcessContext::Current().Reset();
    Board Target;
    std::unique_ptr<RecordedMachine> Machine;
    Cold[Case.Name] = RunCaseOn(Case, Target, Machine, FilesFor(Case.Surface != nullptr && Case.Surface->DebugPrint));
  }
  ASSERT_NE(Cold[Faulting.Name].Problem.find("firmware fault"), std::string::npos) << Cold[Faulting.Name].Problem;

  // One kept machine per driver image; every input after others of its
  // surface and of the others, forwards and backwards, and after the fault.
  std::map<bool, std::unique_ptr<RecordedMachine>> Kept;
  std::vector<const RunCase *> Sequence;
  for (const RunCase &Case : Cases)
    Sequence.push_back(&Case);
  for (auto It = Cases.rbegin(); It != Cases.rend(); ++It) {
    Sequence.push_back(&*It);
    Sequence.push_back(&Faulting);
  }
  ProcessContext::Current().Reset();
  for (const RunCase *Case : Sequence) {
    SCOPED_TRACE(Case->Name);
    const bool DebugPrint = Case->Surface != nullptr && Case->Surface->DebugPrint;
    Board Target;
    const Outcome Again = RunCaseOn(*Case, Target, Kept[DebugPrint], FilesFor(DebugPrint));
    const Outcome &Want = Cold[Case->Name];
    EXPECT_EQ(Again.Problem, Want.Problem);
    EXPECT_TRUE(SameTrace(Want.Trace, Again.Trace));
    EXPECT_EQ(Again.Instructions, Want.Instructions);
    EXPECT_EQ(Again.Stack, Want.Stack);
    EXPECT_EQ(Again.Blocks, Want.Blocks);
  }
}

// Every input must leave nothing behind on a kept machine: once the corpus
// has run, running it again many times translates no more code (an engine
// that did grew by half a kilobyte an input until its code buffer was full).
TEST(KeptMachine, RunningTheCorpusAgainHoldsNoMoreTranslatedCode) {
  const std::vector<RunCase> Cases = CorpusCases();
  ASSERT_FALSE(Cases.empty());
  // Engines made from here on count their code in pages, not in the host's
  // huge pages, which would hide a growth of a megabyte.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  ProcessContext::Current().Reset();
  std::map<bool, std::unique_ptr<RecordedMachine>> Kept;
  auto RunAll = [&] {
    for (const RunCase &Case : Cases) {
      Board Target;
      RunCaseOn(Case, Target, Kept[Case.Surface->DebugPrint], FilesFor(Case.Surface->DebugPrint));
    }
  };
  RunAll();
  const uint64_t After = TranslatedCodeKb();
  constexpr int kRounds = 10;
  for (int Round = 0; Round < kRounds; Round++)
    RunAll();
  const uint64_t Later = TranslatedCodeKb();
  Kept.clear();
  ProcessContext::Current().Reset();
  prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  EXPECT_LE(Later, After + 64) << kRounds * Cases.size() << " inputs after the first " << Cases.size();
}
} // namespace
