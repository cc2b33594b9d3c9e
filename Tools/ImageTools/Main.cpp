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
} // namespace

int main(int argc, char **argv) {
  CLI::App App{"Converts and checks firmware images."};
  App.set_version_flag("--version", BOARD_FIRMWARE_VERSION);
  App.require_subcommand(0, 1);
  // Usage errors begin with the tool's name, as its other messages do.
  App.failure_message([](const CLI::App *Command, const CLI::Error &Error) {
    return "imagetool: " + CLI::FailureMessage::simple(Command, Error);
  });
  std::string In, Out, Machine, Pe32;
  std::vector<std::string> Images;
  bool NoWritable = false;
  auto *Te = App.add_subcommand("te", "convert a PE32 image to TE");
  Te->add_option("input", In)->required();
  Te->add_option("output", Out)->required();
  Te->add_flag("--no-writable", NoWritable, "fail if the image has a writable section");
  auto *Check = App.add_subcommand("check", "check images against what the loaders and the image formats require");
  Check->add_option("image", Images)->required();
  Check->add_option("--machine", Machine)->required()->check(CLI::IsMember({"x64", "ia32"}));
  Check->add_flag("--no-writable", NoWritable, "fail if an image has a writable section");
  Check->add_option("--pe32", Pe32, "the PE32 the TE image was converted from: checked too, and compared");
  auto *Info = App.add_subcommand("info", "print an image's headers, sections, relocations and entry point");
  Info->add_option("image", In)->required();
  auto *Size = App.add_subcommand("size", "print the size of an image or volume");
  Size->add_option("image", In)->required();
  auto *Unwind = App.add_subcommand("unwind", "add call-frame information, found from the code, to a debug companion");
  Unwind->add_option("companion", In)->required();
  std::string Base, VolumeSize, At;
  std::vector<std::string> Peims, Drivers;
  auto AddModules = [&](CLI::App *Command) {
    Command->add_option("--peim", Peims, "a PEIM file: NAME GUID DEPEX IMAGE.te")->expected(4)->allow_extra_args(false);
    Command->add_option("--driver", Drivers, "a DXE driver file: NAME GUID DEPEX IMAGE.efi")
        ->expected(4)
        ->allow_extra_args(false);
  };
  auto *VolumeCommand = App.add_subcommand("volume", "build an FFS2 firmware volume of PEIM and DXE driver files");
  VolumeCommand->add_option("output", Out)->required();
  VolumeCommand->add_option("--base", Base, "the volume's flash address; PEIMs are rebased to run in place there")
      ->required();
  VolumeCommand->add_option("--size", VolumeSize,
                            "the volume's size in bytes (whole 4 KiB blocks; the smallest by default)");
  AddModules(VolumeCommand);
  auto *FileCommand = App.add_subcommand("file", "build one firmware file for a given flash address");
  FileCommand->add_option("output", Out)->required();
  FileCommand->add_option("--at", At, "flash address of the file's header; a PEIM is rebased for it")->required();
  AddModules(FileCommand);
  auto *LinkBase = App.add_subcommand(
      "linkbase", "write the linker option that bases a PEIM where the volume at --base runs it in place");
  LinkBase->add_option("output", Out)->required();
  LinkBase->add_option("--base", Base, "the volume's flash address")->required();
  LinkBase->add_option("--peim", Peims, "the PEIM: NAME GUID DEPEX IMAGE.te, a link of it at any base")
      ->expected(4)
      ->required();
  InsertCommand Insert(App);
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &Error) {
    int Code = App.exit(Error);
    return Code == 0 ? kSuccess : kBadInput;
  }
  if (App.get_subcommands().empty()) {
    std::cerr << "imagetool: a subcommand is required\n" << App.help();
    return kBadInput;
  }

  if (Insert.Chosen()) return Insert.Run();
  if (*Check) {
    if (!Pe32.empty() && Images.size() != 1) {
      std::fprintf(stderr, "imagetool: check --pe32 takes exactly one TE image\n");
      return kBadInput;
    }
    bool X64 = Machine == "x64";
    return RunCheck(Images, Pe32, {X64 ? kMachineX64 : kMachineIa32, X64, NoWritable});
  }
  if (*LinkBase) {
    try {
      char Option[32];
      std::snprintf(Option, sizeof Option, "/base:0x%llX\n",
                    static_cast<unsigned long long>(PeimRunBase(ReadModules(Peims, {}), ParseNumber(Base, "--base"))));
      WriteFile(Out, std::vector<uint8_t>(Option, Option + std::strlen(Option)));
    } catch (const ImageError &Error) {
      std::fprintf(stderr, "imagetool: %s: %s\n", Out.c_str(), Error.what());
      return kBadInput;
    }
    return kSuccess;
  }
  if (*VolumeCommand || *FileCommand) {
    try {
      std::vector<ModuleFile> Modules = ReadModules(Peims, Drivers);
      if (*FileCommand && Modules.size() != 1) {
        std::fprintf(stderr, "imagetool: file takes exactly one --peim or --driver\n");
        return kBadInput;
      }
      if (*VolumeCommand) {
        uint64_t Bytes = VolumeSize.empty() ? 0 : ParseNumber(VolumeSize, "--size");
        WriteFile(Out, BuildFirmwareVolume(Modules, ParseNumber(Base, "--base"), Bytes));
      } else {
        WriteFile(Out, BuildModuleFile(Modules.front(), ParseNumber(At, "--at")));
      }
    } catch (const ImageError &Error) {
      std::fprintf(stderr, "imagetool: %s: %s\n", Out.c_str(), Error.what());
      return kBadInput;
    }
    return kSuccess;
  }
  std::vector<uint8_t> Result;
  try {
    std::vector<uint8_t> File = ReadFile(In);
    if (*Te) {
      Result = ConvertToTe(File, {NoWritable});
    } else if (*Unwind) {
      std::optional<DebugCompanion> Debug = DebugCompanion::ForImage(In);
      if (!Debug) throw ImageError("not a debug companion (NAME.debug)");
      CallFrames Frames = BuildCallFrames(File, *Debug);
      AddCallFrames(File, Frames);
      WriteFile(In, File);
      std::printf("%-14s call frames of %zu of %zu functions\n", FileName(In).c_str(), Frames.Described,
                  Frames.Functions);
    } else {
      // The description reads every header: what info cannot describe, size
      // does not count as an image either.
      std::string Description = LooksLikeVolume(File) ? DescribeVolume(File) : DescribeImage(File);
      if (*Info) {
        std::cout << Description;
      } else {
        std::printf("%-14s %6zu bytes\n", FileName(In).c_str(), File.size());
      }
    }
  } catch (const ImageError &Error) {
    std::fprintf(stderr, "imagetool: %s\n", Located(In, Error).c_str());
    return kBadInput;
  }
  if (*Te) {
    try {
      WriteFile(Out, Result);
    } catch (const ImageError &Error) {
      std::fprintf(stderr, "imagetool: %s\n", Error.what());
      return kBadInput;
    }
  }
  return kSuccess;
}
