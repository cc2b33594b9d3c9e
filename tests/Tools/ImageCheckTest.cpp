// imagetool's checks: the images of this build pass; broken copies of them
// are refused with the field at fault named, in process and on the command
// line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ErrorOf.h"
#include "Image/ImageCheck.h"
#include "ImageBytes.h"
#include "RunCommand.h"

namespace {
// The last flag marks a module that runs in place. Only kPei sets it, and the test of stripped
// relocations below clears it to see the same file refused.
constexpr ImageRequirements kDxe{kMachineX64, true, false};
constexpr ImageRequirements kPei{kMachineIa32, false, true};

// ErrorOf gives the text of the ImageError, so an empty string stands for an image that passed.
TEST(ImageCheck, TheBuildsImagesPass) {
  const struct {
    const char *Name;
    ImageRequirements Required;
  } kImages[] = {{"BoardDxe.efi", kDxe}, {"HalProbe64.efi", kDxe}, {"BoardPei.pe32", kPei},
                 {"BoardPei.te", kPei},  {"HalProbe32.te", kPei},  {"TeFixture.te", kPei}};
  for (const auto &I : kImages)
    EXPECT_EQ(ErrorOf<ImageError>([&] { CheckImage(BuiltImage(I.Name), I.Required); }), "") << I.Name;
  EXPECT_EQ(ErrorOf<ImageError>([] { CheckTeMatchesPe32(BuiltImage("BoardPei.te"), BuiltImage("BoardPei.pe32")); }),
            "");
}

// Each case damages one field of a fresh copy, and the message has to name that field. The PEI
// copy is the relocatable build, because zeroing the relocation directory only makes a difference
// where there is one.
TEST(ImageCheck, BrokenImagesAreRefusedByField) {
  const std::vector<uint8_t> Dxe = BuiltImage("BoardDxe.efi"), Pei = BuiltImage("BoardPeiRelocatable.te");
  const PeFields F(Dxe);
  const ImageInfo Info = ParseImage(Dxe);
  // The search has no end check: it relies on BoardDxe.efi having at least one writable section.
  size_t Data = 0; // the writable data section
  while (!(Info.Sections[Data].Characteristics & kSectionWritable))
    Data++;
  // File offset of the first relocation block: its page RVA comes first, its size at 4 and its
  // 16-bit entries from 8. An entry holds the type in its top four bits and the page offset in the
  // other twelve, so the HIGHLOW case turns 0xA120 into 0x3120 and leaves the place it points to
  // alone.
  const size_t Relocs = RvaToFileOffset(Info, Info.Directories[kDirectoryBaseReloc].VirtualAddress, "relocations");
  // The optional header cases write at the PE32+ offsets: entry point at 16, SectionAlignment at
  // 32, SizeOfImage at 56 and DllCharacteristics at 70. SizeOfImage is set to the start of the
  // last section, which leaves that section wholly outside.
  const struct {
    const char *What;
    bool Te;
    std::function<void(std::vector<uint8_t> &)> Break;
    const char *Error;
  } kCases[] = {
      {"W+X section", false,
       [&](auto &B) {
         // Section headers are 40 bytes long with Characteristics at 36, so for section index 2
         // the write lands 116 bytes into the table. The section keeps its other flags and gains
         // only the executable one.
         Put<uint32_t>(B, F.Sections + 40 * Data + 36, Info.Sections[Data].Characteristics | kSectionExecutable);
       },
       "both writable and executable"},
      {"SizeOfImage short of the last section", false,
       [&](auto &B) { Put<uint32_t>(B, F.Opt + 56, Info.Sections.back().VirtualAddress); },
       "OptionalHeader SizeOfImage"},
      {"entry point outside the image", false, [&](auto &B) { Put<uint32_t>(B, F.Opt + 16, Info.SizeOfImage + 16); },
       "OptionalHeader AddressOfEntryPoint"},
      {"relocation directory zeroed", true, [](auto &B) { Put<uint64_t>(B, 24, 0); },
       "TE DataDirectory[0] (base relocations) is empty"},
      {"SectionAlignment not a power of two", false, [&](auto &B) { Put<uint32_t>(B, F.Opt + 32, 0x1800); },
       "OptionalHeader SectionAlignment"},
      {"relocation page outside the image", false, [&](auto &B) { Put<uint32_t>(B, Relocs, Info.SizeOfImage); },
       "base relocation block VirtualAddress"},
      {"HIGHLOW relocation in x64", false,
       [&](auto &B) { Put<uint16_t>(B, Relocs + 8, uint16_t(0x3000 | (Get<uint16_t>(B, Relocs + 8) & 0xFFF))); },
       "base relocation type 3"},
      {"NX cleared", false,
       [&](auto &B) { Put<uint16_t>(B, F.Opt + 70, uint16_t(Get<uint16_t>(B, F.Opt + 70) & ~kDllNxCompat)); },
       "NX_COMPAT"},
  };
  for (const auto &Case : kCases) {
    // Te picks both the bytes to damage and, below, the requirements they are held to; the two
    // must stay paired, or the machine check could fail first.
    std::vector<uint8_t> Broken = Case.Te ? Pei : Dxe;
    Case.Break(Broken);
    std::string Error = ErrorOf<ImageError>([&] { CheckImage(Broken, Case.Te ? kPei : kDxe); });
    // An image that was wrongly accepted gives an empty error, in which no expected text is found,
    // so this one check covers both a missing and a wrong refusal.
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Case.What << " gave: \"" << Error << "\"";
  }
}

// A module that runs in place may be linked at its place without relocations;
// a loaded driver may not, and a stripped flag must not hide relocations.
TEST(ImageCheck, OnlyAModuleRunningInPlaceMayHaveItsRelocationsStripped) {
  // An empty Error marks the row that has to pass.
  const struct {
    const char *What;
    const char *Name;
    ImageRequirements Required;
    const char *Error;
  } kCases[] = {
      {"in-place module linked at its place", "BoardPei.pe32", kPei, ""},
      {"the same, not checked as running in place", "BoardPei.pe32", {kMachineIa32, false, false}, "were stripped"},
      {"in-place module whose relocations are still there", "BoardPeiRelocatable.pe32", kPei,
       "DataDirectory[5] holds them"},
      {"loaded driver", "BoardDxe.efi", kDxe, "were stripped"},
  };
  for (const auto &Case : kCases) {
    std::vector<uint8_t> File = BuiltImage(Case.Name);
    const PeFields F(File);
    // Only the flag in the COFF Characteristics is set; the relocation directory stays as linked.
    // That is how the relocatable module comes to claim stripped relocations while still carrying
    // them.
    Put<uint16_t>(File, F.Coff + 18, uint16_t(Get<uint16_t>(File, F.Coff + 18) | kFileRelocsStripped));
    std::string Error = ErrorOf<ImageError>([&] { CheckImage(File, Case.Required); });
    // This comparison is what makes the passing row strict: an empty text is found in every
    // string, so the search below would accept any error there.
    EXPECT_EQ(Error.empty(), *Case.Error == 0) << Case.What << " gave: \"" << Error << "\"";
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Case.What << " gave: \"" << Error << "\"";
  }
}

// Some of these faults show in the TE file alone, others only beside the PE32 it was made from, so
// each broken copy goes through both checks.
TEST(ImageCheck, TeRulesAndTheStrippedHeadersAreChecked) {
  const std::vector<uint8_t> Te = BuiltImage("BoardPei.te"), Pe = BuiltImage("BoardPei.pe32");
  const ImageInfo Info = ParseImage(Te);
  const struct {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Break;
    const char *Error;
  } kCases[] = {
      // The section table then ends past the first section.
      {"StrippedSize too large", [&](auto &B) { Put<uint16_t>(B, 6, uint16_t(Info.StrippedSize + 0x40)); },
       "TE StrippedSize"},
      {"debug directory outside the image",
       [](auto &B) {
         // A TE data directory is an RVA followed by a size, with the debug one at 32. This one
         // would span 0x100000 to 0x10001C.
         Put<uint32_t>(B, 32, 0x100000);
         Put<uint32_t>(B, 36, 28);
       },
       "TE DataDirectory[1] (debug)"},
      {"BaseOfCode unlike the PE32's", [](auto &B) { Put<uint32_t>(B, 12, Get<uint32_t>(B, 12) + 32); },
       "TE BaseOfCode"},
      {"ImageBase unlike the PE32's", [](auto &B) { Put<uint64_t>(B, 16, 0x800000); }, "TE ImageBase"},
      {"ImageBase above 4 GiB", [](auto &B) { Put<uint64_t>(B, 16, 0x100400000); }, "above 4 GiB"},
  };
  for (const auto &Case : kCases) {
    std::vector<uint8_t> Broken = Te;
    Case.Break(Broken);
    // The first check to throw supplies the message. The comparison with the PE32 is reached only
    // by copies that CheckImage accepts, so a mismatch case must stay valid as an image on its
    // own.
    std::string Error = ErrorOf<ImageError>([&] {
      CheckImage(Broken, kPei);
      CheckTeMatchesPe32(Broken, Pe);
    });
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Case.What << " gave: \"" << Error << "\"";
  }
}

// The command line: one line per image that passes, the file and the field of
// one that does not, usage and exit code 2 without a subcommand.
TEST(ImageToolCommand, ExitCodesAndMessages) {
  const std::string Tool = IMAGETOOL_PATH, Images = BOARD_IMAGE_DIR "/";
  // With --pe32 the run reports on both files, each with its own ok line.
  CommandResult Ok = RunCommand(Tool + " check " + Images + "BoardPei.te --machine ia32 --no-writable --pe32 " +
                                Images + "BoardPei.pe32");
  EXPECT_EQ(Ok.ExitCode, 0) << Ok.Output;
  EXPECT_NE(Ok.Output.find("BoardPei.pe32: ok"), std::string::npos) << Ok.Output;
  EXPECT_NE(Ok.Output.find("BoardPei.te: ok"), std::string::npos) << Ok.Output;

  std::vector<uint8_t> NoNx = BuiltImage("BoardDxe.efi");
  PeFields F(NoNx);
  Put<uint16_t>(NoNx, F.Opt + 70, uint16_t(Get<uint16_t>(NoNx, F.Opt + 70) & ~kDllNxCompat));
  std::string Broken = testing::TempDir() + "NoNx.efi";
  WriteBytes(Broken, NoNx);
  // The broken file comes first on purpose: the ok line for BoardDxe.efi shows that a refusal does
  // not end the run, and exit code 1 that a later pass does not hide it.
  CommandResult Refused = RunCommand(Tool + " check " + Broken + " " + Images + "BoardDxe.efi --machine x64");
  EXPECT_EQ(Refused.ExitCode, 1) << Refused.Output;
  EXPECT_NE(Refused.Output.find(Broken + ": OptionalHeader DllCharacteristics"), std::string::npos) << Refused.Output;
  EXPECT_NE(Refused.Output.find("BoardDxe.efi: ok"), std::string::npos) << Refused.Output;
  // Reached even after a failed expectation, since EXPECT, unlike ASSERT, lets the test go on.
  std::filesystem::remove(Broken);

  CommandResult Usage = RunCommand(Tool);
  EXPECT_EQ(Usage.ExitCode, 2);
  EXPECT_NE(Usage.Output.find("check"), std::string::npos) << Usage.Output;
  CommandResult Version = RunCommand(Tool + " --version");
  EXPECT_EQ(Version.ExitCode, 0);
  // RunCommand merges standard error into Output, so this exact match also demands that nothing
  // else is printed.
  EXPECT_EQ(Version.Output, BOARD_FIRMWARE_VERSION "\n");
}

// Every subcommand refuses a file it cannot read as an image (or volume) with
// exit 2 and a message naming the file and why; only a failed check is 1.
TEST(ImageToolCommand, BadInputIsExit2ForEverySubcommand) {
  // A folder of this process's own, emptied first: a run killed midway
  // leaves its FIFO behind, and another test program may be at work beside.
  const std::string Tool = IMAGETOOL_PATH,
                    Scratch = testing::TempDir() + "imagetool-inputs-" + std::to_string(getpid()) + "/";
  std::filesystem::remove_all(Scratch);
  std::filesystem::create_directories(Scratch + "dir");
  WriteBytes(Scratch + "empty.efi", {});
  std::ofstream(Scratch + "board.yaml") << "name: not an image\n";
  std::vector<uint8_t> Dxe = BuiltImage("BoardDxe.efi");
  // The cut falls 20 bytes into the optional header: the signature and COFF header are still
  // whole, so the refusal has to come from the OptionalHeader.
  WriteBytes(Scratch + "cut.efi", std::vector<uint8_t>(Dxe.begin(), Dxe.begin() + PeFields(Dxe).Opt + 20));
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // subcommand that opened it before looking at the file type would hang the test.
  ASSERT_EQ(mkfifo((Scratch + "fifo.efi").c_str(), 0600), 0);
  const struct {
    const char *File, *Why;
  } kInputs[] = {{"dir", "is a directory"},
                 {"missing.efi", "cannot read the file (No such file or directory)"},
                 {"fifo.efi", "is not a regular file"},
                 {"empty.efi", "is empty"},
                 {"cut.efi", "OptionalHeader"},
                 {"board.yaml", "signature: neither an MZ (PE) nor a VZ (TE) image"}};
  // Module name, GUID and dependency expression; the input path follows as the last argument,
  // hence the space at the end.
  const std::string Driver = " --driver BoardDxe B6D78F0A-C915-47D6-8ED7-E84B8C949076 TRUE ";
  const std::string Commands[] = {"te IN " + Scratch + "out.te",
                                  "check IN --machine x64",
                                  "info IN",
                                  "size IN",
                                  "volume " + Scratch + "out.fv --base 0xFFF00000" + Driver + "IN",
                                  "file " + Scratch + "out.ffs --at 0xFFF00048" + Driver + "IN"};
  // Six commands times six inputs make 36 runs of the tool.
  for (const std::string &Command : Commands) {
    for (const auto &Input : kInputs) {
      std::string Path = Scratch + Input.File, Line = Command;
      // Replaces the first "IN" in the line, so nothing ahead of the placeholder, the scratch path
      // included, may contain those two capitals. Line is a new copy each time, which keeps the
      // placeholder in Command for the next input.
      Line.replace(Line.find("IN"), 2, Path);
      CommandResult Run = RunCommand(Tool + " " + Line);
      EXPECT_EQ(Run.ExitCode, 2) << Line << ": " << Run.Output;
      // The path with its colon must appear, so a message giving only the reason is not enough.
      EXPECT_NE(Run.Output.find(Path + ": "), std::string::npos) << Line << ": " << Run.Output;
      EXPECT_NE(Run.Output.find(Input.Why), std::string::npos) << Line << ": " << Run.Output;
    }
  }
  std::filesystem::remove_all(Scratch);
}

// The expected values come from the image library itself, so the test follows the image as it
// changes and checks that the printout agrees with what was parsed.
TEST(ImageToolCommand, InfoListsHeadersSectionsRelocationsAndEntry) {
  std::vector<uint8_t> File = BuiltImage("BoardDxe.efi");
  ImageInfo Info = ParseImage(File);
  std::vector<Relocation> Relocations = ReadRelocations(File, Info);
  size_t Dir64 = std::count_if(Relocations.begin(), Relocations.end(), [](auto &R) { return R.Type == kRelocDir64; });
  CommandResult Out = RunCommand(std::string(IMAGETOOL_PATH) + " info " BOARD_IMAGE_DIR "/BoardDxe.efi");
  EXPECT_EQ(Out.ExitCode, 0);
  char Expected[64];
  // The summary gives the type and then its count, the listing below an address and then the type,
  // so the two searches cannot match the same text.
  std::snprintf(Expected, sizeof Expected, "DIR64 %zu", Dir64);
  EXPECT_NE(Out.Output.find(Expected), std::string::npos) << Out.Output;
  auto First = std::find_if(Relocations.begin(), Relocations.end(), [](auto &R) { return R.Type == kRelocDir64; });
  // Guards the dereference below, and makes sure that the image has a DIR64 relocation to look
  // for.
  ASSERT_NE(First, Relocations.end());
  // The listing pads addresses to eight digits: an RVA of 0x5010 is looked for as "0x00005010
  // DIR64".
  std::snprintf(Expected, sizeof Expected, "0x%08X DIR64", First->Rva);
  EXPECT_NE(Out.Output.find(Expected), std::string::npos) << Out.Output;
  // The entry point is printed without padding, and the spaces in the text are part of the match,
  // so a change to the tool's column width has to be made here too.
  std::snprintf(Expected, sizeof Expected, "Entry point          0x%X, in section .text", Info.AddressOfEntryPoint);
  EXPECT_NE(Out.Output.find(Expected), std::string::npos) << Out.Output;
  EXPECT_NE(Out.Output.find("SizeOfImage"), std::string::npos) << Out.Output;
}
} // namespace
