/*
 * Runs each board clean, then once per recorded call and failure mode, and prints what differed
 * between the images and the host build. RunFaultSweeps does the clean RunBoth in the calling
 * process, turns the calls it recorded into tasks and hands these to worker processes. In a
 * worker, BootOnce boots the images, and BootHostApart boots the host build in a further child,
 * which gets the images' trace to compare with its own. Results cross each process boundary as
 * text, so every Put function and its Take counterpart must agree on the order of fields.
 * PrintFaultSweep works only from the finished SweepResult.
 */
#include "Command/FaultSweep.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iomanip>
#include <map>
#include <sstream>
#include <string_view>

#include "Base/BoardError.h"
#include "Board.h"
#include "Command/ChildProcess.h"
#include "Platforms/EmulatedPlatform.h"
#include "Platforms/HostPlatform.h"

namespace {
// Trace and Calls are read from the board after the boot, so for a boot that faulted they reach as
// far as it got.
struct Boot {
  BootOutcome Outcome;
  std::vector<std::string> Trace;
  std::vector<CallRecord> Calls;
};

// One call of one service and the way it is made to fail. Where a std::optional of this is empty,
// the boot is the clean one.
struct Fault {
  CallSite Site;
  FaultMode Mode;
};

OutcomeKind KindOf(FirmwareFaultKind Kind) {
  switch (Kind) {
  case FirmwareFaultKind::Memory: return OutcomeKind::MemoryFault;
  case FirmwareFaultKind::Hang: return OutcomeKind::Hang;
  }
  // Reached only by a value outside the cases above; it keeps the function from ending without a
  // result.
  return OutcomeKind::MemoryFault;
}

// One boot of File with Failure armed, on the images (Images given) or on the
// host build in this process.
Boot BootOnce(const BoardFile &File, const ImageFiles *Images, const std::optional<Fault> &Failure) {
  // Each boot gets a board of its own, so nothing one run changed on the board reaches the next.
  Board Target;
  ApplyBoardFile(File, Target);
  if (Failure) Target.Faults.Arm(Failure->Site, Failure->Mode);
  Boot Result;
  // RunOnImages and RunOnHost need a report to fill, but the sweep drops it and judges by outcome,
  // trace and calls.
  Report Out;
  try {
    if (Images != nullptr) {
      RunOnImages(Target, File, *Images, Out);
    } else {
      RunOnHost(Target, File, Out);
    }
  } catch (const ImageError &) {
    // An unusable image says nothing about the armed failure, so it leaves this function and does
    // not become an outcome.
    throw;
  } catch (const FirmwareTrap &Trap) {
    Result.Outcome.Kind = OutcomeKind::Trapped;
    Result.Outcome.Detail = Trap.what();
  } catch (const FirmwareFault &Error) {
    Result.Outcome.Kind = KindOf(Error.Kind);
    Result.Outcome.Detail = Error.what();
  } catch (const std::exception &Error) {
    Result.Outcome.Kind = OutcomeKind::BoardFailure;
    Result.Outcome.Detail = Error.what();
  }
  // Traps are collected however the boot ended. One that returned normally but raised a trap on
  // the way is still Completed here, and the check below turns it into Trapped; a fault or board
  // failure keeps its own kind.
  Result.Outcome.Traps = Target.PostCodes.Traps();
  if (Result.Outcome.Kind == OutcomeKind::Completed && !Result.Outcome.Traps.empty())
    Result.Outcome.Kind = OutcomeKind::Trapped;
  Result.Trace = Target.Log.All();
  Result.Calls = Target.Faults.Calls();
  return Result;
}

// The first entry where two traces differ, with the entries of both builds.
std::string FirstDifference(const std::vector<std::string> &Images, const std::vector<std::string> &Host) {
  // Walks the common beginning of both traces. For {a, b} and {a, c} it stops at index 1 and
  // reports entry 2 with 'b' and 'c'; if the host trace is only {a}, its side reads "(end of
  // trace)". Equal traces give an empty string, which callers take to mean no difference.
  size_t Index = 0;
  while (Index < Images.size() && Index < Host.size() && Images[Index] == Host[Index])
    Index++;
  if (Index == Images.size() && Index == Host.size()) return "";
  auto At = [&](const std::vector<std::string> &T) { return Index < T.size() ? T[Index] : "(end of trace)"; };
  return "entry " + std::to_string(Index + 1) + ": images '" + At(Images) + "', host build '" + At(Host) + "'";
}

// Used where a fault's message must fit one line of the findings.
std::string OneLine(std::string Text) {
  std::replace(Text.begin(), Text.end(), '\n', ' ');
  return Text;
}

// What a child process sends back, as length-prefixed fields ("5:hello").
void PutField(std::string &Out, std::string_view Field) {
  // The length goes first so that a field may itself hold colons, digits or line breaks, as
  // messages and error output do.
  Out += std::to_string(Field.size());
  Out += ':';
  Out += Field;
}

// Takes one field off the front of In. From "5:hello1:0" it returns "hello" and leaves "1:0". On
// malformed or cut-off input it returns nothing and leaves In as it was.
std::optional<std::string> TakeField(std::string_view &In) {
  size_t Length = 0;
  auto [End, Error] = std::from_chars(In.data(), In.data() + In.size(), Length);
  const size_t Digits = size_t(End - In.data());
  // The order of these tests matters: Digits is checked against the size first, so that reading
  // the colon stays in range and the subtraction cannot wrap below zero. A length too large for
  // size_t shows up in Error.
  if (Error != std::errc() || Digits >= In.size() || In[Digits] != ':' || In.size() - Digits - 1 < Length)
    return std::nullopt;
  std::string Field(In.substr(Digits + 1, Length));
  In.remove_prefix(Digits + 1 + Length);
  return Field;
}

// Writes four fields: kind, detail, traps and error output. A Trapped outcome (kind 1) with detail
// "x", the one code 5 and no error output becomes "1:11:x2:5 0:".
void PutOutcome(std::string &Out, const BootOutcome &O) {
  PutField(Out, std::to_string(int(O.Kind)));
  PutField(Out, O.Detail);
  std::string Traps;
  for (uint32_t Code : O.Traps)
    Traps += std::to_string(Code) + " ";
  PutField(Out, Traps);
  PutField(Out, O.ErrorOutput);
}

std::optional<BootOutcome> TakeOutcome(std::string_view &In) {
  // The fields are taken from left to right. A failed take leaves In unmoved, so the ones after it
  // fail on the same text; testing the last is therefore enough to know that all four are there.
  auto Kind = TakeField(In), Detail = TakeField(In), Traps = TakeField(In), ErrorOutput = TakeField(In);
  if (!ErrorOutput) return std::nullopt;
  BootOutcome O;
  const int Value = std::atoi(Kind->c_str());
  // The check relies on Completed being the first enumerator and Crash the last; a kind added
  // outside that range would be refused here.
  if (Value < int(OutcomeKind::Completed) || Value > int(OutcomeKind::Crash)) return std::nullopt;
  O.Kind = OutcomeKind(Value);
  O.Detail = *Detail;
  std::string_view Codes = *Traps;
  // Each code must be followed by a space, as PutOutcome writes it. "5 7 " gives 5, then "7 "
  // gives 7, then the text is empty and the loop ends.
  while (!Codes.empty()) {
    uint32_t Code = 0;
    auto [End, Error] = std::from_chars(Codes.data(), Codes.data() + Codes.size(), Code);
    if (Error != std::errc() || End == Codes.data() + Codes.size() || *End != ' ') return std::nullopt;
    O.Traps.push_back(Code);
    Codes.remove_prefix(size_t(End - Codes.data()) + 1);
  }
  O.ErrorOutput = *ErrorOutput;
  return O;
}

// How a child that did not send back a report ended, as the outcome of what it ran.
BootOutcome ChildFailure(const ChildEnd &End, const std::string &What) {
  BootOutcome O;
  // Only a timeout counts as a hang. Any other end, including a clean one whose report could not
  // be read, counts as a crash.
  O.Kind = End.Ended == ChildEnd::How::TimedOut ? OutcomeKind::Hang : OutcomeKind::Crash;
  O.Detail = What + " ended with " + End.Describe();
  O.ErrorOutput = End.ErrorOutput;
  return O;
}

// What a host boot in a child process sends back: its outcome and how its
// trace compares with the images' trace.
struct HostReport {
  BootOutcome Outcome;
  std::string Difference;
};

// Boots the host build in a child process, so that a module that corrupts
// memory or never returns costs one run and not the sweep. The child's error
// output (a sanitizer's report) is kept with the outcome.
HostReport BootHostApart(const BoardFile &File, const std::optional<Fault> &Failure,
                         const std::vector<std::string> &ImageTrace, unsigned TimeoutSeconds) {
  // The child runs the lambda and sends back the text it returns. Only the outcome and the first
  // difference travel, because the traces are compared inside the child.
  ChildEnd End = RunInChild(
      [&] {
        HostReport R;
        // An exception is turned into an outcome here, so the parent still receives a readable
        // report and does not take the child for crashed.
        try {
          Boot B = BootOnce(File, nullptr, Failure);
          R.Outcome = B.Outcome;
          R.Difference = FirstDifference(ImageTrace, B.Trace);
        } catch (const std::exception &Error) {
          R.Outcome.Kind = OutcomeKind::BoardFailure;
          R.Outcome.Detail = Error.what();
        }
        std::string Text;
        PutOutcome(Text, R.Outcome);
        PutField(Text, R.Difference);
        return Text;
      },
      std::chrono::seconds(TimeoutSeconds));
  HostReport R;
  std::string_view In = End.Report;
  // The report is read only if the child ended cleanly, and the difference only if the outcome
  // could be read, so one test of Difference below covers every way this can go wrong.
  std::optional<BootOutcome> Outcome = End.Clean() ? TakeOutcome(In) : std::nullopt;
  std::optional<std::string> Difference = Outcome ? TakeField(In) : std::nullopt;
  if (!Difference) {
    R.Outcome = ChildFailure(End, "the host build's boot");
    return R;
  }
  R.Outcome = *Outcome;
  // The child cannot know its own error output, so the field it sent is empty and the parent fills
  // in what it captured.
  R.Outcome.ErrorOutput = End.ErrorOutput;
  R.Difference = *Difference;
  return R;
}

// Boots the images in the calling process and the host build in a child. Calls, when given,
// receives the calls of the images' boot, not those of the host build.
SweepRun RunBoth(const BoardFile &File, const ImageFiles &Images, const std::optional<Fault> &Failure,
                 const SweepSettings &Settings, std::vector<CallRecord> *Calls = nullptr) {
  Boot OnImages = BootOnce(File, &Images, Failure);
  if (Calls != nullptr) *Calls = OnImages.Calls;
  // The images must boot first, since their trace is what the host child compares with.
  HostReport OnHost = BootHostApart(File, Failure, OnImages.Trace, Settings.HostTimeoutSeconds);
  SweepRun Run;
  if (Failure) {
    Run.Site = Failure->Site;
    Run.Mode = Failure->Mode;
  }
  // A host boot that timed out also comes back with an empty Difference and so counts as the same
  // trace below. It is still a finding, because its outcome is not acceptable.
  Run.Images = OnImages.Outcome;
  Run.Host = OnHost.Outcome;
  // A host build that crashed has no trace to compare: the crash is the finding.
  Run.SameTrace = OnHost.Outcome.Kind == OutcomeKind::Crash || OnHost.Difference.empty();
  Run.Difference = OnHost.Difference;
  return Run;
}

// Site and mode are not sent, because the parent still holds the Fault and DecodeRun fills them in
// from it.
std::string EncodeRun(const SweepRun &Run) {
  std::string Text;
  PutOutcome(Text, Run.Images);
  PutOutcome(Text, Run.Host);
  PutField(Text, Run.SameTrace ? "1" : "0");
  PutField(Text, Run.Difference);
  return Text;
}

// The run of Failure that a worker process sent back; a worker that ended
// without one (the emulator itself crashed) is the finding, with its error output.
SweepRun DecodeRun(const Fault &Failure, const ChildEnd &End) {
  SweepRun Run;
  Run.Site = Failure.Site;
  Run.Mode = Failure.Mode;
  std::string_view In = End.Report;
  // Each step runs only if the one before it succeeded, in the order EncodeRun wrote them, so
  // Difference is set only when the whole run was read.
  std::optional<BootOutcome> Images = End.Clean() ? TakeOutcome(In) : std::nullopt;
  std::optional<BootOutcome> Host = Images ? TakeOutcome(In) : std::nullopt;
  std::optional<std::string> Same = Host ? TakeField(In) : std::nullopt;
  std::optional<std::string> Difference = Same ? TakeField(In) : std::nullopt;
  if (!Difference) {
    Run.Images = ChildFailure(End, "the process running the images' boot");
    // The host build's result went down with the worker, so it is marked unacceptable too.
    // FindingKind looks at the images first and names the finding after them.
    Run.Host.Kind = OutcomeKind::Crash;
    Run.Host.Detail = "not known: the run stopped before the host build's boot ended";
    return Run;
  }
  Run.Images = *Images;
  // BootOnce leaves the images' error output empty, so the worker's is put there. The host build's
  // was captured inside the worker and arrives with the report.
  Run.Images.ErrorOutput = End.ErrorOutput;
  Run.Host = *Host;
  Run.SameTrace = *Same == "1";
  Run.Difference = *Difference;
  return Run;
}

std::string TrapList(const std::vector<uint32_t> &Traps) {
  std::string Text;
  for (uint32_t Code : Traps) {
    std::string Item = Hex(Code);
    if (Text.find(Item) == std::string::npos) Text += (Text.empty() ? "" : ",") + Item;
  }
  return Text;
}
} // namespace

// These texts are more than display: FindingKind compares them between the builds, and the summary
// counts findings under them.
std::string BootOutcome::Text() const {
  switch (Kind) {
  case OutcomeKind::Completed: return "completed";
  case OutcomeKind::Trapped: return "trap " + TrapList(Traps);
  case OutcomeKind::MemoryFault: return "memory fault";
  case OutcomeKind::Hang: return "hang";
  case OutcomeKind::BoardFailure: return "board error";
  case OutcomeKind::Crash: return "crash";
  }
  return "?";
}

// Meaningful only for a run whose Finding() is true, since anything that passes the earlier tests
// ends as "different traces". The images are looked at first, so images that hang and a host build
// that crashes count as "hang".
std::string SweepRun::FindingKind() const {
  for (const BootOutcome *O : {&Images, &Host}) {
    if (!O->Acceptable()) return O->Text();
  }
  if (Images.Text() != Host.Text()) return "different outcomes";
  return "different traces";
}

bool SweepResult::HasFindings() const {
  return Clean.Finding() || std::any_of(Runs.begin(), Runs.end(), [](const SweepRun &R) { return R.Finding(); });
}

// Works in three stages: clean boots one after the other, then the faulted boots of all boards in
// one pool, then the results handed back to their boards. Results has the order of Files.
std::vector<SweepResult> RunFaultSweeps(const std::vector<BoardFile> &Files, const ImageFiles &Images,
                                        const SweepSettings &Settings) {
  // Board is an index into both Files and Results, so a result finds its way back to the board it
  // belongs to.
  struct Task {
    size_t Board;
    Fault Failure;
  };
  std::vector<SweepResult> Results(Files.size());
  std::vector<Task> Tasks;
  for (size_t Board = 0; Board < Files.size(); Board++) {
    SweepResult &Result = Results[Board];
    Result.BoardName = Files[Board].Name.empty() ? Files[Board].Path : Files[Board].Name;
    // The clean boot has to come first, because the calls it records decide which faulted runs
    // there are.
    Result.Clean = RunBoth(Files[Board], Images, std::nullopt, Settings, &Result.Calls);
    for (const CallRecord &Call : Result.Calls) {
      for (FaultMode Mode : CallFaults::ModesFor(Call.Site.Service)) {
        // A warning replaces a success only: a call that fails anyway would
        // boot exactly as the clean run did.
        if (Mode == FaultMode::Warning && (Call.Status >> 63) != 0) continue;
        // A clean boot with 10 calls that each allow three modes and all succeed gives 30 tasks
        // here.
        Tasks.push_back({Board, Fault{Call.Site, Mode}});
      }
    }
  }
  // Each faulted run in a worker process: the images' boot there, the host
  // build's in a child of it. A worker has its own time limit on top of the
  // host build's, for an emulator that stops making progress.
  std::vector<std::optional<SweepRun>> Runs(Tasks.size());
  // With the default host limit of 60 seconds a worker gets 2 * 60 + 60 = 180, so the host child's
  // own limit runs out well before the worker's and a hung host build is reported as such.
  RunInChildren(
      Tasks.size(), Settings.Jobs,
      [&](size_t Index) {
        BeginWorkerCoverage();
        std::string Text = EncodeRun(RunBoth(Files[Tasks[Index].Board], Images, Tasks[Index].Failure, Settings));
        // By now RunBoth has returned and its image machine is gone, so the recorder holds
        // everything this worker ran.
        SaveWorkerCoverage();
        return Text;
      },
      std::chrono::seconds(2 * Settings.HostTimeoutSeconds + 60),
      [&](size_t Index, ChildEnd End) { Runs[Index] = DecodeRun(Tasks[Index].Failure, End); });
  // Workers may finish in any order, but each stored its run under its task's index, so this loop
  // gives every board its runs in the order of its calls and modes. It needs an entry for every
  // task.
  for (size_t Index = 0; Index < Tasks.size(); Index++)
    Results[Tasks[Index].Board].Runs.push_back(std::move(*Runs[Index]));
  return Results;
}

SweepResult RunFaultSweep(const BoardFile &File, const ImageFiles &Images, const SweepSettings &Settings) {
  // One file in gives exactly one result out, so front() is there to take.
  return std::move(RunFaultSweeps({File}, Images, Settings).front());
}

std::vector<std::string> SweepBoardPaths(const std::vector<std::string> &Names) {
  std::vector<std::string> Paths;
  for (const std::string &Name : Names) {
    // A name that is not a folder is passed on unchecked; a missing file shows up when it is
    // loaded.
    if (!std::filesystem::is_directory(Name)) {
      Paths.push_back(Name);
      continue;
    }
    std::vector<std::string> Boards;
    for (const auto &Entry : std::filesystem::directory_iterator(Name))
      if (Entry.is_regular_file() && Entry.path().extension() == ".yaml") Boards.push_back(Entry.path().string());
    if (Boards.empty()) throw BoardError(Name + ": no board files (*.yaml) in this folder");
    // A directory iterator has no defined order, so sorting makes the sweep's order repeatable.
    // Each folder is sorted by itself, and the names keep the order they were given in.
    std::sort(Boards.begin(), Boards.end());
    Paths.insert(Paths.end(), Boards.begin(), Boards.end());
  }
  return Paths;
}

void PrintFaultSweep(const SweepResult &Result, std::ostream &Out) {
  // The order of the columns; it must match the headings written below.
  const FaultMode kModes[] = {FaultMode::Error, FaultMode::Warning, FaultMode::Absent};
  auto Cell = [](const SweepRun &Run) {
    if (!Run.Finding()) return Run.Images.Text();
    return "FINDING: " + Run.FindingKind();
  };
  Out << "Fault sweep of " << Result.BoardName
      << ": every service and interface call of the boot failed in turn, on the images and on the host build\n\n";
  Out << std::left << std::setw(36) << "call site" << std::setw(22) << "error" << std::setw(22) << "warning"
      << std::setw(22) << "absent"
      << "call in the clean boot\n";
  for (const CallRecord &Call : Result.Calls) {
    std::string Site = Call.Site.Service + " #" + std::to_string(Call.Site.Call);
    Out << std::setw(36) << Site;
    std::vector<FaultMode> Modes = CallFaults::ModesFor(Call.Site.Service);
    for (FaultMode Mode : kModes) {
      // A cell starts as "-", for a mode the service does not have. If it has the mode, "(fails
      // already)" stands until a matching run replaces it, which leaves it for the warning runs
      // skipped because the call failed in the clean boot.
      std::string Text = "-";
      if (std::find(Modes.begin(), Modes.end(), Mode) != Modes.end()) {
        Text = "(fails already)";
        for (const SweepRun &Run : Result.Runs) {
          if (Run.Site == Call.Site && Run.Mode == Mode) Text = Cell(Run);
        }
      }
      Out << std::setw(22) << Text;
    }
    Out << Call.Description << "\n";
  }

  std::map<std::string, unsigned> Outcomes, Findings;
  for (const SweepRun &Run : Result.Runs) {
    if (Run.Finding()) {
      Findings[Run.FindingKind()]++;
    } else {
      // A run that is no finding has acceptable images, so here a kind other than Completed can
      // only be Trapped.
      Outcomes[Run.Images.Kind == OutcomeKind::Completed ? "completed" : "error trap"]++;
    }
  }
  unsigned FindingCount = 0;
  for (const auto &[Kind, Count] : Findings)
    FindingCount += Count;
  Out << "\nSummary\n";
  Out << "  call sites: " << Result.Calls.size() << " (service and interface calls of the clean boot)\n";
  Out << "  runs: " << Result.Runs.size() << " faulted boots, each on the images and on the host build\n";
  // Indexing the map adds a missing key with the value 0, so a sweep without error traps prints 0.
  Out << "  acceptable: completed " << Outcomes["completed"] << ", error trap " << Outcomes["error trap"] << "\n";
  // The clean boot adds one to the total but is not in Findings, so the counts in brackets cover
  // the faulted runs only.
  Out << "  findings: " << FindingCount + (Result.Clean.Finding() ? 1 : 0);
  std::string Sep = " (";
  for (const auto &[Kind, Count] : Findings) {
    Out << Sep << Kind << " " << Count;
    Sep = ", ";
  }
  Out << (Findings.empty() ? "" : ")") << "\n";

  // The message is printed only for a side that ended unacceptably, but error output is printed
  // for either side whenever there is some.
  auto Describe = [&](const SweepRun &Run, const std::string &What) {
    Out << "  " << What << ": images " << Run.Images.Text() << ", host build " << Run.Host.Text() << "\n";
    if (!Run.Images.Detail.empty() && !Run.Images.Acceptable())
      Out << "    images: " << OneLine(Run.Images.Detail) << "\n";
    if (!Run.Host.Detail.empty() && !Run.Host.Acceptable())
      Out << "    host build: " << OneLine(Run.Host.Detail) << "\n";
    if (!Run.SameTrace) Out << "    traces differ at " << Run.Difference << "\n";
    for (const auto &[Side, O] : {std::pair{"images", &Run.Images}, std::pair{"host build", &Run.Host}}) {
      if (O->ErrorOutput.empty()) continue;
      Out << "    error output (" << Side << "):\n";
      std::istringstream Lines(O->ErrorOutput);
      for (std::string Line; std::getline(Lines, Line);)
        Out << "      " << Line << "\n";
    }
  };
  if (Result.HasFindings()) {
    Out << "\nFindings\n";
    if (Result.Clean.Finding()) Describe(Result.Clean, "clean boot");
    for (const SweepRun &Run : Result.Runs) {
      if (!Run.Finding()) continue;
      Describe(Run, Run.Site.Service + " #" + std::to_string(Run.Site.Call) + " " + FaultModeName(Run.Mode));
      // Gives the failed call as an entry with its service, call number and mode, so that this one
      // run can be repeated by itself.
      Out << "    reproduce with: call-failures: [{service: " << Run.Site.Service << ", call: " << Run.Site.Call
          << ", mode: " << FaultModeName(Run.Mode) << "}]\n";
    }
  }
}
