// imagetool: build-side checks and conversion of the firmware images.
//   imagetool te IN.efi OUT.te [--no-writable]   PE32 to TE
//   imagetool check IMAGE --machine x64|ia32 [--no-writable]
//   imagetool size IMAGE                         prints the size in bytes
#include <cstdio>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "TeConvert.h"

int main(int argc, char **argv) {
  CLI::App App{"Converts and checks firmware images."};
  App.require_subcommand(1);
  std::string In, Out, Machine;
  bool NoWritable = false;
  auto *Te = App.add_subcommand("te", "convert a PE32 image to TE");
  Te->add_option("input", In)->required();
  Te->add_option("output", Out)->required();
  Te->add_flag("--no-writable", NoWritable, "fail if the image has a writable section");
  auto *Check = App.add_subcommand("check", "check an image's headers");
  Check->add_option("image", In)->required();
  Check->add_option("--machine", Machine)->required()->check(CLI::IsMember({"x64", "ia32"}));
  Check->add_flag("--no-writable", NoWritable, "fail if the image has a writable section");
  auto *Size = App.add_subcommand("size", "print an image's size");
  Size->add_option("image", In)->required();
  CLI11_PARSE(App, argc, argv);

  try {
    std::vector<uint8_t> File = ReadFile(In);
    if (*Te) {
      std::vector<uint8_t> Result = ConvertToTe(File, {NoWritable});
      std::ofstream Output(Out, std::ios::binary);
      Output.write(reinterpret_cast<const char *>(Result.data()), std::streamsize(Result.size()));
      if (!Output) throw ImageError(Out + ": cannot write the TE image");
    } else if (*Check) {
      bool X64 = Machine == "x64";
      CheckImage(File, {X64 ? kMachineX64 : kMachineIa32, X64, NoWritable});
    } else {
      std::printf("%-14s %6zu bytes\n", In.substr(In.find_last_of('/') + 1).c_str(), File.size());
    }
  } catch (const ImageError &Error) {
    std::fprintf(stderr, "imagetool: %s: %s\n", In.c_str(), Error.what());
    return 1;
  }
  return 0;
}
