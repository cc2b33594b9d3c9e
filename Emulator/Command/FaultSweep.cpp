#include "Command/FaultSweep.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "Base/BoardError.h"
#include "Board.h"
#include "Platforms/EmulatedPlatform.h"
#include "Platforms/HostPlatform.h"

namespace {
struct Boot {
  BootOutcome Outcome;
  std::vector<std::string> Trace;
  std::vector<CallRecord> Calls;
};

struct Fault {
  CallSite Site;
  FaultMode Mode;
};

OutcomeKind KindOfError(const std::string &Message) {
  if (Message.find("the firmware ran ") != std::string::npos) return OutcomeKind::Hang;
  if (Message.starts_with("firmware fault") || Message.find("NULL function pointer") != std::string::npos)
    return OutcomeKind::MemoryFault;
  return OutcomeKind::BoardFailure;
}

// One boot of File with Failure armed, on the images (Images given) or on the
// host build in this process.
Boot BootOnce(const BoardFile &File, const ImageFiles *Images, const std::optional<Fault> &Failure) {
  Board Target;
  ApplyBoardFile(File, Target);
  if (Failure) Target.Faults.Arm(Failure->Site, Failure->Mode);
  Boot Result;
  Report Out;
  try {
    if (Images != nullptr) {
      RunOnImages(Target, File, *Images, Out);
    } else {
      RunOnHost(Target, File, Out);
    }
  } catch (const ImageError &) {
    throw;
  } catch (const FirmwareTrap &Trap) {
    Result.Outcome.Kind = OutcomeKind::Trapped;
    Result.Outcome.Detail = Trap.what();
  } catch (const BoardError &Error) {
    Result.Outcome.Kind = KindOfError(Error.what());
    Result.Outcome.Detail = Error.what();
  } catch (const std::exception &Error) {
    Result.Outcome.Kind = OutcomeKind::BoardFailure;
    Result.Outcome.Detail = Error.what();
  }
  Result.Outcome.Traps = Target.PostCodes.Traps();
  if (Result.Outcome.Kind == OutcomeKind::Completed && !Result.Outcome.Traps.empty())
    Result.Outcome.Kind = OutcomeKind::Trapped;
  Result.Trace = Target.Log.All();
  Result.Calls = Target.Faults.Calls();
  return Result;
}

// The first entry where two traces differ, with the entries of both builds.
std::string FirstDifference(const std::vector<std::string> &Images, const std::vector<std::string> &Host) {
  size_t Index = 0;
  while (Index < Images.size() && Index < Host.size() && Images[Index] == Host[Index])
    Index++;
  if (Index == Images.size() && Index == Host.size()) return "";
  auto At = [&](const std::vector<std::string> &T) { return Index < T.size() ? T[Index] : "(end of trace)"; };
  return "entry " + std::to_string(Index + 1) + ": images '" + At(Images) + "', host build '" + At(Host) + "'";
}

std::string OneLine(std::string Text) {
  std::replace(Text.begin(), Text.end(), '\n', ' ');
  return Text;
}

// What a host boot in a child process sends back: its outcome and how its
// trace compares with the images' trace.
struct HostReport {
  BootOutcome Outcome;
  std::string Difference;
};

std::string Encode(const HostReport &R) {
  std::ostringstream Text;
  Text << int(R.Outcome.Kind) << "\n" << OneLine(R.Outcome.Detail) << "\n";
  for (uint32_t Code : R.Outcome.Traps)
    Text << Code << " ";
  Text << "\n" << OneLine(R.Difference) << "\n";
  return Text.str();
}

std::optional<HostReport> Decode(const std::string &Text) {
  std::istringstream In(Text);
  std::string Kind, Detail, Traps, Difference;
  if (!std::getline(In, Kind) || !std::getline(In, Detail) || !std::getline(In, Traps) || !std::getline(In, Difference))
    return std::nullopt;
  HostReport R;
  R.Outcome.Kind = OutcomeKind(std::stoi(Kind));
  R.Outcome.Detail = Detail;
  std::istringstream Codes(Traps);
  for (uint32_t Code; Codes >> Code;)
    R.Outcome.Traps.push_back(Code);
  R.Difference = Difference;
  return R;
}

// Boots the host build in a child process, so that a module that corrupts
// memory or never returns costs one run and not the sweep.
HostReport BootHostApart(const BoardFile &File, const std::optional<Fault> &Failure,
                         const std::vector<std::string> &ImageTrace, unsigned TimeoutSeconds) {
  int Pipe[2];
  if (pipe(Pipe) != 0) throw BoardError("fault sweep: cannot create a pipe");
  pid_t Child = fork();
  if (Child < 0) throw BoardError("fault sweep: cannot start a host-build run");
  if (Child == 0) {
    close(Pipe[0]);
    // The child's own complaints (a sanitizer's report) would only interleave
    // with the table; the finding names the call site to reproduce it.
    int Null = open("/dev/null", O_WRONLY);
    if (Null >= 0) dup2(Null, STDERR_FILENO);
    HostReport R;
    try {
      Boot B = BootOnce(File, nullptr, Failure);
      R.Outcome = B.Outcome;
      R.Difference = FirstDifference(ImageTrace, B.Trace);
    } catch (const std::exception &Error) {
      R.Outcome.Kind = OutcomeKind::BoardFailure;
      R.Outcome.Detail = Error.what();
    }
    std::string Text = Encode(R);
    for (size_t Sent = 0; Sent < Text.size();) {
      ssize_t Count = write(Pipe[1], Text.data() + Sent, Text.size() - Sent);
      if (Count <= 0) _exit(3);
      Sent += size_t(Count);
    }
    _exit(0);
  }
  close(Pipe[1]);
  std::string Text;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
  bool TimedOut = false;
  for (;;) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      TimedOut = true;
      break;
    }
    pollfd Wait{Pipe[0], POLLIN, 0};
    int Ready = poll(&Wait, 1, int(Left.count()));
    if (Ready < 0 && errno == EINTR) continue;
    if (Ready <= 0) continue;
    char Buffer[4096];
    ssize_t Count = read(Pipe[0], Buffer, sizeof Buffer);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) break;
    Text.append(Buffer, size_t(Count));
  }
  close(Pipe[0]);
  if (TimedOut) kill(Child, SIGKILL);
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  HostReport R;
  if (TimedOut) {
    R.Outcome.Kind = OutcomeKind::Hang;
    R.Outcome.Detail = "the host build did not finish the boot within " + std::to_string(TimeoutSeconds) + " s";
  } else if (WIFSIGNALED(Status)) {
    R.Outcome.Kind = OutcomeKind::Crash;
    R.Outcome.Detail = std::string("the host build was killed by signal ") + std::to_string(WTERMSIG(Status)) + " (" +
                       strsignal(WTERMSIG(Status)) + ")";
  } else if (auto Decoded = Decode(Text); Decoded && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) {
    R = *Decoded;
  } else {
    R.Outcome.Kind = OutcomeKind::Crash;
    R.Outcome.Detail = "the host build stopped with exit status " + std::to_string(WEXITSTATUS(Status));
  }
  return R;
}

SweepRun RunBoth(const BoardFile &File, const ImageFiles &Images, const std::optional<Fault> &Failure,
                 const SweepSettings &Settings, std::vector<CallRecord> *Calls = nullptr) {
  Boot OnImages = BootOnce(File, &Images, Failure);
  if (Calls != nullptr) *Calls = OnImages.Calls;
  HostReport OnHost = BootHostApart(File, Failure, OnImages.Trace, Settings.HostTimeoutSeconds);
  SweepRun Run;
  if (Failure) {
    Run.Site = Failure->Site;
    Run.Mode = Failure->Mode;
  }
  Run.Images = OnImages.Outcome;
  Run.Host = OnHost.Outcome;
  // A host build that crashed has no trace to compare: the crash is the finding.
  Run.SameTrace = OnHost.Outcome.Kind == OutcomeKind::Crash || OnHost.Difference.empty();
  Run.Difference = OnHost.Difference;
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

SweepResult RunFaultSweep(const BoardFile &File, const ImageFiles &Images, const SweepSettings &Settings) {
  SweepResult Result;
  Result.Clean = RunBoth(File, Images, std::nullopt, Settings, &Result.Calls);
  for (const CallRecord &Call : Result.Calls) {
    for (FaultMode Mode : CallFaults::ModesFor(Call.Site.Service)) {
      // A warning replaces a success only: a call that fails anyway would
      // boot exactly as the clean run did.
      if (Mode == FaultMode::Warning && (Call.Status >> 63) != 0) continue;
      Result.Runs.push_back(RunBoth(File, Images, Fault{Call.Site, Mode}, Settings));
    }
  }
  return Result;
}

void PrintFaultSweep(const SweepResult &Result, const std::string &BoardName, std::ostream &Out) {
  const FaultMode kModes[] = {FaultMode::Error, FaultMode::Warning, FaultMode::Absent};
  auto Cell = [](const SweepRun &Run) {
    if (!Run.Finding()) return Run.Images.Text();
    return "FINDING: " + Run.FindingKind();
  };
  Out << "Fault sweep of " << BoardName
      << ": every service and interface call of the boot failed in turn, on the images and on the host build\n\n";
  Out << std::left << std::setw(36) << "call site" << std::setw(22) << "error" << std::setw(22) << "warning"
      << std::setw(22) << "absent"
      << "call in the clean boot\n";
  for (const CallRecord &Call : Result.Calls) {
    std::string Site = Call.Site.Service + " #" + std::to_string(Call.Site.Call);
    Out << std::setw(36) << Site;
    std::vector<FaultMode> Modes = CallFaults::ModesFor(Call.Site.Service);
    for (FaultMode Mode : kModes) {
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
      Outcomes[Run.Images.Kind == OutcomeKind::Completed ? "completed" : "error trap"]++;
    }
  }
  unsigned FindingCount = 0;
  for (const auto &[Kind, Count] : Findings)
    FindingCount += Count;
  Out << "\nSummary\n";
  Out << "  call sites: " << Result.Calls.size() << " (service and interface calls of the clean boot)\n";
  Out << "  runs: " << Result.Runs.size() << " faulted boots, each on the images and on the host build\n";
  Out << "  acceptable: completed " << Outcomes["completed"] << ", error trap " << Outcomes["error trap"] << "\n";
  Out << "  findings: " << FindingCount + (Result.Clean.Finding() ? 1 : 0);
  std::string Sep = " (";
  for (const auto &[Kind, Count] : Findings) {
    Out << Sep << Kind << " " << Count;
    Sep = ", ";
  }
  Out << (Findings.empty() ? "" : ")") << "\n";

  auto Describe = [&](const SweepRun &Run, const std::string &What) {
    Out << "  " << What << ": images " << Run.Images.Text() << ", host build " << Run.Host.Text() << "\n";
    if (!Run.Images.Detail.empty() && !Run.Images.Acceptable())
      Out << "    images: " << OneLine(Run.Images.Detail) << "\n";
    if (!Run.Host.Detail.empty() && !Run.Host.Acceptable())
      Out << "    host build: " << OneLine(Run.Host.Detail) << "\n";
    if (!Run.SameTrace) Out << "    traces differ at " << Run.Difference << "\n";
  };
  if (Result.HasFindings()) {
    Out << "\nFindings\n";
    if (Result.Clean.Finding()) Describe(Result.Clean, "clean boot");
    for (const SweepRun &Run : Result.Runs) {
      if (!Run.Finding()) continue;
      Describe(Run, Run.Site.Service + " #" + std::to_string(Run.Site.Call) + " " + FaultModeName(Run.Mode));
      Out << "    reproduce with: call-failures: [{service: " << Run.Site.Service << ", call: " << Run.Site.Call
          << ", mode: " << FaultModeName(Run.Mode) << "}]\n";
    }
  }
}
