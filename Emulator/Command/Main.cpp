// boardemu: boots the board firmware on a board description (or the built-in
// default board) and reports what it did. The real images run by default;
// --host runs the host build of the same sources.
#include <cstdio>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Command/FaultSweep.h"
#include "Command/ImageBoot.h"
#include "Debugging/Coverage.h"
#include "Debugging/GdbServer.h"
#include "Platforms/HostPlatform.h"

namespace {
enum ExitCode { kSuccess = 0, kFirmwareFault = 1, kBadInput = 2 };
}

int main(int argc, char **argv) {
  CLI::App App{"Boots the board firmware on the board model and reports what it did."};
  App.set_version_flag("--version", BOARD_FIRMWARE_VERSION);
  // Usage errors begin with the tool's name, as its other messages do.
  App.failure_message([](const CLI::App *Command, const CLI::Error &Error) {
    return "boardemu: " + CLI::FailureMessage::simple(Command, Error);
  });
  std::string BoardPath, TracePath, CoveragePath, CoverageRuns;
  bool Json = false, Host = false, Sweep = false, TraceWhere = false;
  int GdbPort = -1;
  ImageFiles Images = BuiltImageFiles(argv[0]);
  App.add_option("board", BoardPath, "board description (YAML); the built-in default board when omitted")
      ->check(CLI::ExistingFile);
  App.add_flag("--json", Json, "print the report as JSON");
  App.add_option("--trace", TracePath, "write the full access and call trace to this file");
  App.add_flag("--trace-where", TraceWhere,
               "begin every trace entry with where the firmware was: module!function+offset and the guest address")
      ->needs("--trace");
  App.add_flag("--host", Host, "run the host build of the modules instead of the images");
  App.add_flag("--fault-sweep", Sweep,
               "boot once per service call and way it can fail, on the images and the host build, and report "
               "every run that does not end in the boot's end or an error trap with the same trace on both");
  App.add_option("--gdb", GdbPort, "serve gdb's remote protocol on 127.0.0.1:PORT and wait for it before the boot")
      ->check(CLI::Range(0, 65535));
  App.add_option("--coverage", CoveragePath,
                 "write the functions, basic blocks and lines of each image that ran as an lcov tracefile, and "
                 "report them per function");
  App.add_option("--coverage-runs", CoverageRuns,
                 "boot nothing: report (and with --coverage write) the coverage that boots with "
                 "BOARD_COVERAGE_DIR=DIR added up in DIR");
  auto *Volume = App.add_option("--fv", Images.Volume, "the firmware volume holding both modules (the default)")
                     ->capture_default_str();
  auto *DxeImage = App.add_option("--dxe-image", Images.Dxe, "boot loose images: the BoardDxe image (PE32+)")
                       ->capture_default_str()
                       ->excludes(Volume);
  auto *PeiImage = App.add_option("--pei-image", Images.Pei, "boot loose images: the BoardPei image (TE)")
                       ->capture_default_str()
                       ->excludes(Volume);
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &Error) {
    int Code = App.exit(Error);
    return Code == 0 ? kSuccess : kBadInput;
  }
  if (*DxeImage || *PeiImage) Images.Volume.clear();

  if (!CoverageRuns.empty()) {
    try {
      Coverage All = Coverage::FromRuns(CoverageRuns);
      Report Out;
      All.AddSummary(Out);
      std::cout << (Json ? Out.Json() : Out.Text());
      if (!CoveragePath.empty()) {
        std::ofstream Tracefile(CoveragePath);
        All.WriteTracefile(Tracefile);
        if (!Tracefile) throw BoardError("cannot write the coverage to " + CoveragePath);
      }
      return kSuccess;
    } catch (const std::exception &Error) {
      std::cerr << "boardemu: " << Error.what() << "\n";
      return kBadInput;
    }
  }

  if ((GdbPort >= 0 || !CoveragePath.empty()) && (Host || Sweep)) {
    std::cerr << "boardemu: --gdb and --coverage watch the images of one boot, not --host or --fault-sweep\n";
    return kBadInput;
  }

  Board Target;
  BoardFile File;
  try {
    File = BoardPath.empty() ? DefaultBoardFile() : LoadBoardFile(BoardPath);
    ApplyBoardFile(File, Target);
  } catch (const BoardError &Error) {
    std::cerr << "boardemu: " << Error.what() << "\n";
    return kBadInput;
  }

  if (Sweep) {
    try {
      SweepResult Result = RunFaultSweep(File, Images);
      PrintFaultSweep(Result, File.Name.empty() ? File.Path : File.Name, std::cout);
      return Result.HasFindings() ? kFirmwareFault : kSuccess;
    } catch (const ImageError &Error) {
      std::cerr << "boardemu: " << Error.what() << "\n";
      return kBadInput;
    } catch (const BoardError &Error) {
      std::cerr << "boardemu: " << Error.what() << "\n";
      return kBadInput;
    }
  }

  std::unique_ptr<GdbServer> Gdb;
  try {
    if (GdbPort >= 0) Gdb = std::make_unique<GdbServer>(uint16_t(GdbPort));
  } catch (const BoardError &Error) {
    std::cerr << "boardemu: " << Error.what() << "\n";
    return kBadInput;
  }

  Report Out;
  int Code = kSuccess;
  Coverage Covered;
  try {
    if (Host) {
      RunOnHost(Target, File, Out);
    } else {
      RunOnImages(
          Target, File, Images, Out,
          [&](ImageMachine &Machine) {
            if (!CoveragePath.empty()) {
              Covered.Attach(Machine.Pei, Machine.PeiImagePath());
              Covered.Attach(Machine.Dxe, Machine.DxeImagePath());
            }
            if (Gdb) {
              Gdb->Attach(Machine.Pei, Machine.PeiImagePath());
              Gdb->Attach(Machine.Dxe, Machine.DxeImagePath());
            }
            if (TraceWhere) {
              Target.Log.Where = [&Machine] {
                for (const EmulatedPlatform *P : {&Machine.Pei, &Machine.Dxe})
                  if (auto Address = P->FirmwareAddress())
                    return P->SymbolicAddress(*Address) + " " + Hex(*Address) + ": ";
                return std::string("-: ");
              };
            }
          },
          [&](ImageMachine &) {
            Target.Log.Where = nullptr;
            if (CoveragePath.empty()) return;
            Covered.Detach();
            Covered.AddSummary(Out);
          });
    }
  } catch (const ImageError &Error) {
    std::cerr << "boardemu: " << Error.what() << "\n";
    return kBadInput;
  } catch (const BoardInputError &Error) {
    std::cerr << "boardemu: " << (BoardPath.empty() ? "the default board" : BoardPath) << ": " << Error.what() << "\n";
    return kBadInput;
  } catch (const FirmwareTrap &Trap) {
    Out.AddNumber("Fault", "error trap", Trap.Code, true);
    Out.Add("Fault", "POST display", Trap.DisplayText());
    Code = kFirmwareFault;
  } catch (const EmulationFault &Error) {
    Out.Add("Fault", "error", Error.what());
    Out.Add("Fault", "registers", Error.Registers);
    for (size_t Index = 0; Index < Error.Backtrace.size(); Index++)
      Out.Add("Fault", "frame " + std::to_string(Index), Error.Backtrace[Index]);
    Code = kFirmwareFault;
  } catch (const BoardError &Error) {
    Out.Add("Fault", "error", Error.what());
    Code = kFirmwareFault;
  }
  if (Gdb) Gdb->Finish(Code, Code == kSuccess ? "the boot is over" : "the boot ended in a fault");
  if (!CoveragePath.empty()) {
    std::ofstream Tracefile(CoveragePath);
    Covered.WriteTracefile(Tracefile);
    if (!Tracefile) {
      std::cerr << "boardemu: cannot write the coverage to " << CoveragePath << "\n";
      return kBadInput;
    }
  }
  if (!TracePath.empty()) {
    std::ofstream Trace(TracePath);
    for (const auto &Entry : Target.Log.All())
      Trace << Entry << "\n";
    if (!Trace) {
      std::cerr << "boardemu: cannot write the trace to " << TracePath << "\n";
      return kBadInput;
    }
  }
  std::cout << (Json ? Out.Json() : Out.Text());
  return Code;
}
