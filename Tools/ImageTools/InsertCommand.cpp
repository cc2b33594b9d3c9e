/*
 * Implements the insert subcommand. The constructor binds the options to the object's members,
 * parsing by the CLI::App fills them, and only then may Run be called. Run turns the strings into
 * an InsertRequest, hands it to InsertIntoImage with the platform image, and writes the result. An
 * ImageError on the way ends as one line on stderr and exit code 2.
 */
#include "InsertCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Image/PeFile.h"
#include "Volume/Depex.h"
#include "Volume/FirmwareVolume.h"
#include "Volume/VolumeInsert.h"

namespace {
constexpr int kSuccess = 0, kBadInput = 2;

// Needs all four strings, which expected(4) on the options provides. Braces evaluate in order, so
// a bad GUID is reported before a bad DEPEX or file.
ModuleFile ReadModule(const std::vector<std::string> &Args, uint8_t Type) {
  try {
    return {Args[0], ParseGuid(Args[1]), Type, CompileDepex(Args[2]), ReadFile(Args[3])};
  } catch (const ImageError &Error) {
    throw ImageError(Args[0] + ": " + Error.what());
  }
}

uint64_t ParseAddress(const std::string &Text) {
  size_t Used = 0;
  uint64_t Value = 0;
  try {
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is 8. On an exception Used stays 0, and for
    // 12z it is 2 of 3, so one test below catches both.
    Value = std::stoull(Text, &Used, 0);
  } catch (const std::exception &) {
  }
  if (Used == 0 || Used != Text.size()) throw ImageError("--base '" + Text + "' is not a number");
  return Value;
}
} // namespace

// The App keeps references to the members, so this object must stay in place until parsing is
// over.
InsertCommand::InsertCommand(CLI::App &App) {
  Command = App.add_subcommand("insert", "put a firmware file or a volume into a volume of a platform image");
  Command->add_option("image", In, "the platform image (a flash image or a volume)")->required();
  Command->add_option("output", Out, "the new image")->required();
  Command->add_option("--into", Into, "the target volume: pei, dxe or the volume's GUID")->required();
  Command->add_option("--base", Base, "the target volume's run address, when what it holds does not tell");
  Command->add_flag("--replace", Replace, "a file of the same GUID already there becomes a pad file");
  auto *P = Command->add_option("--peim", Peim, "a PEIM file: NAME GUID DEPEX IMAGE.te")->expected(4);
  auto *D = Command->add_option("--driver", Driver, "a DXE driver file: NAME GUID DEPEX IMAGE.efi")->expected(4);
  auto *V = Command->add_option("--volume", Volume, "a volume image file: GUID VOLUME.fv")->expected(2);
  // Exclusion works both ways, so each pair is named once.
  P->excludes(D)->excludes(V);
  D->excludes(V);
}

int InsertCommand::Run() const {
  // The exclusions rule out two kinds at once but not none at all.
  if (Peim.empty() && Driver.empty() && Volume.empty()) {
    std::fprintf(stderr, "imagetool: insert takes one --peim, --driver or --volume\n");
    return kBadInput;
  }
  try {
    InsertRequest Request;
    Request.Target = ParseInsertTarget(Into);
    if (!Base.empty()) Request.RunAddress = ParseAddress(Base);
    Request.Replace = Replace;
    if (!Peim.empty()) Request.Module = ReadModule(Peim, Ffs::kTypePeim);
    if (!Driver.empty()) Request.Module = ReadModule(Driver, Ffs::kTypeDriver);
    if (!Volume.empty()) {
      Request.VolumeFileName = ParseGuid(Volume[0]);
      Request.Volume = ReadFile(Volume[1]);
    }
    std::vector<uint8_t> Image = ReadFile(In);
    InsertResult Result;
    // Only the insertion is wrapped, because ReadFile already names the path in its errors.
    try {
      Result = InsertIntoImage(Image, Request);
    } catch (const ImageError &Error) {
      throw ImageError(In + ": " + Error.what());
    }
    // Opened only after the insertion succeeded, so bad input leaves an existing output file as it
    // was.
    std::ofstream Output(Out, std::ios::binary);
    Output.write(reinterpret_cast<const char *>(Result.Image.data()), std::streamsize(Result.Image.size()));
    if (!Output) throw ImageError(Out + ": cannot write the file (" + std::strerror(errno) + ")");
    for (const std::string &Note : Result.Notes)
      std::printf("%s\n", Note.c_str());
  } catch (const ImageError &Error) {
    std::fprintf(stderr, "imagetool: insert: %s\n", Error.what());
    return kBadInput;
  }
  return kSuccess;
}
