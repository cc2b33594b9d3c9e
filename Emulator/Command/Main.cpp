// boardemu: boots the board firmware on a board description (or the built-in
// default board) and reports what it did. The real images run by default;
// --host runs the host build of the same sources.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Command/FaultSweep.h"
#include "Command/ImageBoot.h"
#include "Debugging/Coverage.h"
#include "Debugging/GdbServer.h"
#include "Engine/ProcessContext.h"
#include "Platforms/HostPlatform.h"

namespace {
// A sweep with findings also ends with kFirmwareFault. kBadInput covers wrong usage and outputs
// that could not be written as well, and only the coverage check gives kCoverageShort.
enum ExitCode { kSuccess = 0, kFirmwareFault = 1, kBadInput = 2, kCoverageShort = 3 };

struct Options {
  std::string BoardPath, TracePath, CoveragePath, CoverageRuns, CoverageCheck;
  bool Json = false, Host = false, Sweep = false, TraceWhere = false;
  // Negative means no debugger. Zero cannot mean that, because the option accepts 0 to 65535.
  int GdbPort = -1;
  ImageFiles Images;
  std::vector<std::string> SweepBoards;
  SweepSettings SweepSetup;
};

// The options write straight into O, so it must outlive the parsing. O.Images must hold its
// defaults before this call, since capture_default_str puts the present values into the help text.
void AddOptions(CLI::App &App, Options &O) {
  App.add_option("board", O.BoardPath, "board description (YAML); the built-in default board when omitted")
      ->check(CLI::ExistingFile);
  App.add_flag("--json", O.Json, "print the report as JSON");
  App.add_option("--trace", O.TracePath, "write the full access and call trace to this file");
  App.add_flag("--trace-where", O.TraceWhere,
               "begin every trace entry with where the firmware was: module!function+offset and the guest address")
      ->needs("--trace");
  App.add_flag("--host", O.Host, "run the host build of the modules instead of the images");
  auto *SweepFlag =
      App.add_flag("--fault-sweep", O.Sweep,
                   "boot once per service call and way it can fail, on the images and the host build, and report "
                   "every run that does not end in the boot's end or an error trap with the same trace on both");
  App.add_option("--boards", O.SweepBoards, "fault sweep: these board files, and every board (*.yaml) of these folders")
      ->check(CLI::ExistingPath)
      ->needs(SweepFlag);
  App.add_option("--jobs", O.SweepSetup.Jobs, "fault sweep: faulted boots run at a time, each in its own process")
      ->check(CLI::Range(1, 64))
      ->needs(SweepFlag);
  App.add_option("--gdb", O.GdbPort, "serve gdb's remote protocol on 127.0.0.1:PORT and wait for it before the boot")
      ->check(CLI::Range(0, 65535));
  App.add_option("--coverage", O.CoveragePath,
                 "write the functions, basic blocks and lines of each image that ran as an lcov tracefile, and "
                 "report them per function");
  App.add_option("--coverage-runs", O.CoverageRuns,
                 "boot nothing: report (and with --coverage write) the coverage that boots with "
                 "BOARD_COVERAGE_DIR=DIR added up in DIR");
  App.add_option("--coverage-check", O.CoverageCheck,
                 "with --coverage-runs: leave out the blocks the policy FILE excuses, and exit 3 when an image runs "
                 "less than its minimum share of blocks or an excused block ran")
      ->check(CLI::ExistingFile)
      ->needs("--coverage-runs");
  auto *Volume = App.add_option("--fv", O.Images.Volume, "the firmware volume holding both modules (the default)")
                     ->capture_default_str();
  // Naming either loose image clears the volume, which makes ImageMachine load loose files; the
  // image not named keeps its default path. Naming --fv together with one of them is refused.
  for (auto [Name, Path, What] : {std::tuple{"--dxe-image", &O.Images.Dxe, "the BoardDxe image (PE32+)"},
                                  std::tuple{"--pei-image", &O.Images.Pei, "the BoardPei image (TE)"}})
    App.add_option(Name, *Path, std::string("boot loose images: ") + What)
        ->capture_default_str()
        ->excludes(Volume)
        ->each([&O](const std::string &) { O.Images.Volume.clear(); });
}

// An output file, opened before anything runs so that a path that cannot be
// written is refused at once rather than after the boot.
std::optional<std::ofstream> OpenOutput(const std::string &Path, const char *What) {
  if (Path.empty()) return std::nullopt;
  // Opening empties a file that is already there, even if the boot then fails.
  std::ofstream File(Path);
  if (!File) throw BoardError(std::string("cannot write the ") + What + " to " + Path);
  return File;
}

// Says why an output could not be written; the report is out already.
bool Written(std::optional<std::ofstream> &File, const std::string &Path, const char *What) {
  // An output nobody asked for counts as written.
  if (!File) return true;
  // Closing writes out what is still buffered, so a full disk, for example, shows in the state
  // tested next.
  File->close();
  if (*File) return true;
  std::cerr << "boardemu: cannot write the " << What << " to " << Path << "\n";
  return false;
}

// Adds up saved runs without booting anything. An output that cannot be written returns before the
// shortfalls are looked at, so exit code 2 wins over 3.
int ReportCoverageRuns(const Options &O) {
  std::optional<std::ofstream> Tracefile = OpenOutput(O.CoveragePath, "coverage");
  Coverage All = Coverage::FromRuns(O.CoverageRuns);
  std::optional<CoveragePolicy> Policy;
  if (!O.CoverageCheck.empty()) {
    Policy = CoveragePolicy::Load(O.CoverageCheck);
    // Excused blocks must be taken out before the summary is made, so that the report and the
    // check count the same blocks.
    All.Excuse(*Policy);
  }
  Report Out;
  All.AddSummary(Out);
  std::cout << (O.Json ? Out.Json() : Out.Text());
  if (Tracefile) All.WriteTracefile(*Tracefile);
  if (!Written(Tracefile, O.CoveragePath, "coverage")) return kBadInput;
  if (!Policy) return kSuccess;
  const std::vector<std::string> Shortfalls = All.Shortfalls(*Policy);
  // Shortfalls go to standard error, which leaves the report on standard output readable as JSON.
  for (const std::string &Shortfall : Shortfalls)
    std::cerr << "boardemu: coverage: " << Shortfall << "\n";
  return Shortfalls.empty() ? kSuccess : kCoverageShort;
}

int RunSweep(const BoardFile &File, const Options &O) {
  std::vector<BoardFile> Files;
  // File is the board named on the command line or the default one. With --boards alone it is left
  // out, so the default board is swept only when no board was named in either way.
  if (!O.BoardPath.empty() || O.SweepBoards.empty()) Files.push_back(File);
  // All files are loaded before the first boot, so a bad one stops the command before any time is
  // spent.
  for (const std::string &Path : SweepBoardPaths(O.SweepBoards))
    Files.push_back(LoadBoardFile(Path));
  bool Findings = false;
  // Results arrive together once all boards are done, and every one is printed even after a
  // finding.
  for (const SweepResult &Result : RunFaultSweeps(Files, O.Images, O.SweepSetup)) {
    PrintFaultSweep(Result, std::cout);
    Findings |= Result.HasFindings();
  }
  return Findings ? kFirmwareFault : kSuccess;
}

// Boots once on the host build or the images, with the debugger, coverage and
// where-trace the options ask for.
void BootOnce(Board &Target, const BoardFile &File, const Options &O, GdbServer *Gdb, Coverage &Covered, Report &Out) {
  // The host build runs without a machine, so neither the debugger nor coverage has anything to
  // attach to; Run refuses those options together with --host.
  if (O.Host) return RunOnHost(Target, File, Out);
  const bool Covering = !O.CoveragePath.empty();
  // RunOnImages calls this after the images are loaded and before the first instruction, which is
  // when watchers must be attached to see the whole boot.
  auto Prepare = [&](ImageMachine &Machine) {
    for (auto [Platform, Path] :
         {std::pair{&Machine.Pei, Machine.PeiImagePath()}, std::pair{&Machine.Dxe, Machine.DxeImagePath()}}) {
      if (Covering) Covered.Attach(*Platform, Path);
      if (Gdb) Gdb->Attach(*Platform, Path);
    }
    if (!O.TraceWhere) return;
    // The log keeps a function that refers to the machine, which lives only inside RunOnImages;
    // Done has to clear it again before the machine goes.
    Target.Log.Where = [&Machine] {
      // Takes the first platform that has a firmware address, with Pei asked before Dxe. If
      // neither has one, the entry begins with "-: ", so every entry has a prefix.
      for (const EmulatedPlatform *P : {&Machine.Pei, &Machine.Dxe})
        if (auto Address = P->FirmwareAddress()) return P->SymbolicAddress(*Address) + " " + Hex(*Address) + ": ";
      return std::string("-: ");
    };
  };
  auto Done = [&](ImageMachine &) {
    Target.Log.Where = nullptr;
    if (!Covering) return;
    // Covered outlives the machine, so it lets go of the platforms here and keeps what it gathered
    // for the tracefile written later.
    Covered.Detach();
    Covered.AddSummary(Out);
  };
  RunOnImages(Target, File, O.Images, Out, Prepare, Done);
}

// Boots, reports what the boot did (a firmware fault included) and writes the
// trace and coverage asked for. Bad input escapes as an exception.
int BootAndReport(Board &Target, const BoardFile &File, const Options &O) {
  std::optional<std::ofstream> Trace = OpenOutput(O.TracePath, "trace");
  std::optional<std::ofstream> Tracefile = OpenOutput(O.CoveragePath, "coverage");
  std::unique_ptr<GdbServer> Gdb = O.GdbPort >= 0 ? std::make_unique<GdbServer>(uint16_t(O.GdbPort)) : nullptr;
  Report Out;
  // Declared outside the try block, like the report, so that what was gathered before a fault can
  // still be printed and written.
  Coverage Covered;
  int Code = kSuccess;
  try {
    BootOnce(Target, File, O, Gdb.get(), Covered, Out);
  } catch (const FirmwareTrap &Trap) {
    // A trap is the firmware's own error stop, so it is reported by its code and display text and
    // not as a message.
    Out.AddNumber("Fault", "error trap", Trap.Code, true);
    Out.Add("Fault", "POST display", Trap.DisplayText());
    Code = kFirmwareFault;
  } catch (const EmulationFault &Error) {
    // An emulation fault also carries registers and a backtrace; the frames are numbered from 0 in
    // the order the backtrace has them.
    Out.Add("Fault", "error", Error.what());
    Out.Add("Fault", "registers", Error.Registers);
    for (size_t Index = 0; Index < Error.Backtrace.size(); Index++)
      Out.Add("Fault", "frame " + std::to_string(Index), Error.Backtrace[Index]);
    Code = kFirmwareFault;
  } catch (const BoardInputError &Error) {
    // What the board file lacks, found as the boot runs: bad input.
    throw BoardError((O.BoardPath.empty() ? "the default board" : O.BoardPath) + ": " + Error.what());
  } catch (const BoardError &Error) {
    // BoardInputError has been dealt with above and leaves as bad input. What arrives here counts
    // as a fault of the boot, so the report is still printed. An ImageError has no handler here
    // and goes on to main without a report.
    Out.Add("Fault", "error", Error.what());
    Code = kFirmwareFault;
  }
  // The debugger hears how the boot ended before the report is printed.
  if (Gdb) Gdb->Finish(Code, Code == kSuccess ? "the boot is over" : "the boot ended in a fault");
  std::cout << (O.Json ? Out.Json() : Out.Text());
  if (Tracefile) Covered.WriteTracefile(*Tracefile);
  // Written only after the boot, from the board's log, so a faulted boot leaves its trace up to
  // the fault.
  if (Trace)
    for (const auto &Entry : Target.Log.All())
      *Trace << Entry << "\n";
  // Kept in a variable of its own so that both outputs are checked. If both fail, both messages
  // appear.
  const bool CoverageWritten = Written(Tracefile, O.CoveragePath, "coverage");
  const bool AllWritten = Written(Trace, O.TracePath, "trace") && CoverageWritten;
  // A firmware fault keeps its exit code; the messages above say what was not written.
  return AllWritten || Code != kSuccess ? Code : kBadInput;
}

int Run(const Options &O) {
  // Tested first because no board is needed: with --coverage-runs no board file is loaded and
  // nothing boots.
  if (!O.CoverageRuns.empty()) return ReportCoverageRuns(O);
  // A sweep boots many times in several processes, and the host build runs no images, so there
  // would be no single image boot to watch.
  if ((O.GdbPort >= 0 || !O.CoveragePath.empty()) && (O.Host || O.Sweep))
    throw BoardError("--gdb and --coverage watch the images of one boot, not --host or --fault-sweep");
  Board Target;
  BoardFile File = O.BoardPath.empty() ? DefaultBoardFile() : LoadBoardFile(O.BoardPath);
  ApplyBoardFile(File, Target);
  // Target serves the single boot only. A sweep gets File and makes a new board for each of its
  // boots.
  return O.Sweep ? RunSweep(File, O) : BootAndReport(Target, File, O);
}
} // namespace

int main(int argc, char **argv) {
  // Image parsing and coverage look up the current context, so it must exist before anything
  // boots. As the first local it is also destroyed last.
  ProcessContext Context;
  CLI::App App{"Boots the board firmware on the board model and reports what it did."};
  App.set_version_flag("--version", BOARD_FIRMWARE_VERSION);
  // Usage errors begin with the tool's name, as its other messages do.
  App.failure_message([](const CLI::App *Command, const CLI::Error &Error) {
    return "boardemu: " + CLI::FailureMessage::simple(Command, Error);
  });
  Options O;
  // Filled in before AddOptions, so that an option given by the user replaces the default.
  O.Images = BuiltImageFiles(argv[0]);
  AddOptions(App, O);
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &Error) {
    // Asking for help or the version also arrives here as a ParseError, but App.exit returns 0 for
    // it. Every other code of the library becomes 2, which keeps 1 for firmware faults.
    return App.exit(Error) == 0 ? kSuccess : kBadInput;
  }
  // Everything that escapes Run is bad input: a board file, an image, a
  // volume, a runs folder or an output path the command cannot take.
  std::string Problem;
  // These handlers only collect the text, so that every kind of bad input ends with the same
  // prefix and exit code below.
  try {
    return Run(O);
  } catch (const BoardError &Error) {
    Problem = Error.what();
  } catch (const ImageError &Error) {
    Problem = Error.what();
  } catch (const std::filesystem::filesystem_error &Error) {
    Problem = Error.what();
  }
  std::cerr << "boardemu: " << Problem << "\n";
  return kBadInput;
}
