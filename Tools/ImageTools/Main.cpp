// imagetool: build-side checks and conversion of the firmware images.
//   imagetool te IN.efi OUT.te [--no-writable]   PE32 to TE
//   imagetool check IMAGE... --machine x64|ia32 [--no-writable] [--pe32 FILE]
//   imagetool info IMAGE                         headers, sections, relocations
//   imagetool size IMAGE|VOLUME                  prints the size in bytes
//   imagetool volume OUT.fv --base ADDR [--size BYTES] [--peim|--driver NAME GUID DEPEX IMAGE]...
//   imagetool file OUT.ffs --at ADDR --peim|--driver NAME GUID DEPEX IMAGE
//   imagetool linkbase OUT.rsp --base ADDR --peim NAME GUID DEPEX IMAGE.te
//   imagetool insert IMAGE OUT --into pei|dxe|GUID [--base ADDR] [--replace]
//             --peim|--driver NAME GUID DEPEX IMAGE | --volume GUID VOLUME.fv
// Exit codes: 0 success; 1 an image that check refuses; 2 bad usage or bad
// input: a file that is missing, unreadable, a directory or empty, or bytes
// that are not an image (or volume) the subcommand can read or convert.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>

#include <CLI/CLI.hpp>

#include "DebugInfo/CallFrames.h"
#include "DebugInfo/DebugCompanion.h"
#include "Image/ImageCheck.h"
#include "Image/ImageDescription.h"
#include "Image/TeConvert.h"
#include "InsertCommand.h"
#include "Text/Hex.h"
#include "Volume/Depex.h"
#include "Volume/FirmwareVolume.h"
#include "Volume/VolumeBuilder.h"

namespace {
enum ExitCode { kSuccess = 0, kCheckFailed = 1, kBadInput = 2 };

std::string FileName(const std::string &Path) { return Path.substr(Path.find_last_of('/') + 1); }

// The error of an image, led by its file unless the error names it already
// (as a read error does).
std::string Located(const std::string &Path, const ImageError &Error) {
  std::string Text = Error.what();
  return Text.starts_with(Path + ": ") ? Text : Path + ": " + Text;
}

// Runs Body; an ImageError it throws is led by the file it is about.
template <class Body> void About(const std::string &Path, Body &&Run) {
  try {
    Run();
  } catch (const ImageError &Error) {
    throw ImageError(Located(Path, Error));
  }
}

// Arguments that do not go together: bad usage, said without a file.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The bytes of an image file whose headers can be read; ImageError naming
// the file otherwise.
std::vector<uint8_t> ReadImage(const std::string &Path) {
  std::vector<uint8_t> File = ReadFile(Path);
  try {
    ParseImage(File);
  } catch (const ImageError &Error) {
    throw ImageError(Path + ": " + Error.what());
  }
  return File;
}

// Checks each image, and the PE32 a TE image was made from; prints one line
// per image that passes and the error of each one that does not. A file
// that cannot be read as an image is bad input, which outranks a failed check.
int RunCheck(const std::vector<std::string> &Images, const std::string &Pe32, const ImageRequirements &Required) {
  int Code = kSuccess;
  auto One = [&](const std::string &Path, const std::function<std::string(const std::vector<uint8_t> &)> &Check) {
    std::vector<uint8_t> File;
    try {
      File = ReadImage(Path);
    } catch (const ImageError &Error) {
      std::fprintf(stderr, "imagetool: %s\n", Located(Path, Error).c_str());
      Code = kBadInput;
      return;
    }
    try {
      std::printf("%s: ok: %s\n", FileName(Path).c_str(), Check(File).c_str());
    } catch (const ImageError &Error) {
      std::fprintf(stderr, "imagetool: %s\n", Located(Path, Error).c_str());
      Code = std::max<int>(Code, kCheckFailed);
    }
  };
  std::vector<uint8_t> Source;
  if (!Pe32.empty()) {
    One(Pe32, [&](const std::vector<uint8_t> &File) {
      Source = File;
      return CheckImage(File, Required);
    });
    if (Source.empty()) return Code;
  }
  for (const std::string &Path : Images) {
    One(Path, [&](const std::vector<uint8_t> &File) {
      std::string Summary = CheckImage(File, Required);
      if (!Pe32.empty()) {
        CheckTeMatchesPe32(File, Source);
        Summary += ", converted from " + FileName(Pe32);
      }
      return Summary;
    });
  }
  return Code;
}

uint64_t ParseNumber(const std::string &Text, const char *What) {
  size_t Used = 0;
  uint64_t Value = 0;
  try {
    Value = std::stoull(Text, &Used, 0);
  } catch (const std::exception &) {
  }
  if (Used == 0 || Used != Text.size()) throw ImageError(std::string(What) + " '" + Text + "' is not a number");
  return Value;
}

// The modules given as groups of NAME GUID DEPEX IMAGE, PEIMs first.
std::vector<ModuleFile> ReadModules(const std::vector<std::string> &Peims, const std::vector<std::string> &Drivers) {
  std::vector<ModuleFile> Modules;
  for (auto [List, Type] : {std::pair{&Peims, Ffs::kTypePeim}, std::pair{&Drivers, Ffs::kTypeDriver}}) {
    for (size_t I = 0; I + 3 < List->size(); I += 4) {
      const std::string &Name = (*List)[I];
      try {
        Modules.push_back(
            {Name, ParseGuid((*List)[I + 1]), Type, CompileDepex((*List)[I + 2]), ReadImage((*List)[I + 3])});
      } catch (const ImageError &Error) {
        throw ImageError(Name + ": " + Error.what());
      }
    }
  }
  return Modules;
}

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Output(Path, std::ios::binary);
  Output.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  if (!Output) throw ImageError(Path + ": cannot write the file (" + std::strerror(errno) + ")");
}

// What the subcommands read from the command line.
struct Arguments {
  std::string In, Out, Machine, Pe32, Base, VolumeSize, At;
  std::vector<std::string> Images, Peims, Drivers;
  bool NoWritable = false;
};

// One subcommand: its parsed command line and what it does, returning the
// exit code. Bad input escapes as an ImageError, bad usage as a UsageError.
struct Subcommand {
  CLI::App *Command;
  std::function<int()> Run;
};

int CheckCommand(const Arguments &A) {
  if (!A.Pe32.empty() && A.Images.size() != 1) throw UsageError("check --pe32 takes exactly one TE image");
  bool X64 = A.Machine == "x64";
  return RunCheck(A.Images, A.Pe32, {X64 ? kMachineX64 : kMachineIa32, X64, A.NoWritable});
}

int TeCommand(const Arguments &A) {
  std::vector<uint8_t> Result;
  About(A.In, [&] { Result = ConvertToTe(ReadFile(A.In), {A.NoWritable}); });
  WriteFile(A.Out, Result);
  return kSuccess;
}

int UnwindCommand(const Arguments &A) {
  About(A.In, [&] {
    std::vector<uint8_t> File = ReadFile(A.In);
    std::optional<DebugCompanion> Debug = DebugCompanion::ForImage(A.In);
    if (!Debug) throw ImageError("not a debug companion (NAME.debug)");
    CallFrames Frames = BuildCallFrames(File, *Debug);
    AddCallFrames(File, Frames);
    WriteFile(A.In, File);
    std::printf("%-14s call frames of %zu of %zu functions\n", FileName(A.In).c_str(), Frames.Described,
                Frames.Functions);
  });
  return kSuccess;
}

// info prints the description; size prints the size of what info can
// describe, since the description reads every header.
int DescribeCommand(const Arguments &A, bool SizeOnly) {
  About(A.In, [&] {
    std::vector<uint8_t> File = ReadFile(A.In);
    std::string Description = LooksLikeVolume(File) ? DescribeVolume(File) : DescribeImage(File);
    if (SizeOnly)
      std::printf("%-14s %6zu bytes\n", FileName(A.In).c_str(), File.size());
    else
      std::cout << Description;
  });
  return kSuccess;
}

int VolumeCommand(const Arguments &A) {
  About(A.Out, [&] {
    uint64_t Bytes = A.VolumeSize.empty() ? 0 : ParseNumber(A.VolumeSize, "--size");
    WriteFile(A.Out, BuildFirmwareVolume(ReadModules(A.Peims, A.Drivers), ParseNumber(A.Base, "--base"), Bytes));
  });
  return kSuccess;
}

int FileCommand(const Arguments &A) {
  if (A.Peims.size() + A.Drivers.size() != 4) throw UsageError("file takes exactly one --peim or --driver");
  About(A.Out,
        [&] { WriteFile(A.Out, BuildModuleFile(ReadModules(A.Peims, A.Drivers).front(), ParseNumber(A.At, "--at"))); });
  return kSuccess;
}

int LinkBaseCommand(const Arguments &A) {
  About(A.Out, [&] {
    std::string Option = "/base:" + Hex(PeimRunBase(ReadModules(A.Peims, {}), ParseNumber(A.Base, "--base"))) + "\n";
    WriteFile(A.Out, std::vector<uint8_t>(Option.begin(), Option.end()));
  });
  return kSuccess;
}

void AddModuleOptions(CLI::App *Command, Arguments &A) {
  Command->add_option("--peim", A.Peims, "a PEIM file: NAME GUID DEPEX IMAGE.te")->expected(4)->allow_extra_args(false);
  Command->add_option("--driver", A.Drivers, "a DXE driver file: NAME GUID DEPEX IMAGE.efi")
      ->expected(4)
      ->allow_extra_args(false);
}

std::vector<Subcommand> AddSubcommands(CLI::App &App, Arguments &A) {
  auto *Te = App.add_subcommand("te", "convert a PE32 image to TE");
  Te->add_option("input", A.In)->required();
  Te->add_option("output", A.Out)->required();
  Te->add_flag("--no-writable", A.NoWritable, "fail if the image has a writable section");
  auto *Check = App.add_subcommand("check", "check images against what the loaders and the image formats require");
  Check->add_option("image", A.Images)->required();
  Check->add_option("--machine", A.Machine)->required()->check(CLI::IsMember({"x64", "ia32"}));
  Check->add_flag("--no-writable", A.NoWritable, "fail if an image has a writable section");
  Check->add_option("--pe32", A.Pe32, "the PE32 the TE image was converted from: checked too, and compared");
  auto *Info = App.add_subcommand("info", "print an image's headers, sections, relocations and entry point");
  Info->add_option("image", A.In)->required();
  auto *Size = App.add_subcommand("size", "print the size of an image or volume");
  Size->add_option("image", A.In)->required();
  auto *Unwind = App.add_subcommand("unwind", "add call-frame information, found from the code, to a debug companion");
  Unwind->add_option("companion", A.In)->required();
  auto *Volume = App.add_subcommand("volume", "build an FFS2 firmware volume of PEIM and DXE driver files");
  Volume->add_option("output", A.Out)->required();
  Volume->add_option("--base", A.Base, "the volume's flash address; PEIMs are rebased to run in place there")
      ->required();
  Volume->add_option("--size", A.VolumeSize,
                     "the volume's size in bytes (whole 4 KiB blocks; the smallest by default)");
  AddModuleOptions(Volume, A);
  auto *File = App.add_subcommand("file", "build one firmware file for a given flash address");
  File->add_option("output", A.Out)->required();
  File->add_option("--at", A.At, "flash address of the file's header; a PEIM is rebased for it")->required();
  AddModuleOptions(File, A);
  auto *LinkBase = App.add_subcommand(
      "linkbase", "write the linker option that bases a PEIM where the volume at --base runs it in place");
  LinkBase->add_option("output", A.Out)->required();
  LinkBase->add_option("--base", A.Base, "the volume's flash address")->required();
  LinkBase->add_option("--peim", A.Peims, "the PEIM: NAME GUID DEPEX IMAGE.te, a link of it at any base")
      ->expected(4)
      ->required();
  return {{Te, [&A] { return TeCommand(A); }},
          {Check, [&A] { return CheckCommand(A); }},
          {Info, [&A] { return DescribeCommand(A, false); }},
          {Size, [&A] { return DescribeCommand(A, true); }},
          {Unwind, [&A] { return UnwindCommand(A); }},
          {Volume, [&A] { return VolumeCommand(A); }},
          {File, [&A] { return FileCommand(A); }},
          {LinkBase, [&A] { return LinkBaseCommand(A); }}};
}
} // namespace

int main(int argc, char **argv) {
  CLI::App App{"Converts and checks firmware images."};
  App.set_version_flag("--version", BOARD_FIRMWARE_VERSION);
  App.require_subcommand(0, 1);
  // Usage errors begin with the tool's name, as its other messages do.
  App.failure_message([](const CLI::App *Command, const CLI::Error &Error) {
    return "imagetool: " + CLI::FailureMessage::simple(Command, Error);
  });
  Arguments A;
  const std::vector<Subcommand> Subcommands = AddSubcommands(App, A);
  const InsertCommand Insert(App);
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &Error) {
    return App.exit(Error) == 0 ? kSuccess : kBadInput;
  }
  if (Insert.Chosen()) return Insert.Run();
  try {
    for (const Subcommand &S : Subcommands)
      if (*S.Command) return S.Run();
  } catch (const ImageError &Error) {
    std::fprintf(stderr, "imagetool: %s\n", Error.what());
    return kBadInput;
  } catch (const UsageError &Error) {
    std::fprintf(stderr, "imagetool: %s\n", Error.what());
    return kBadInput;
  }
  std::cerr << "imagetool: a subcommand is required\n" << App.help();
  return kBadInput;
}
