/*
 * Loads the two firmware modules into two emulated platforms on one board, boots them and fills a
 * report. ImageMachine takes the modules from a volume or from loose files, and RunOnImages builds
 * a machine, boots it and adds the measures even when the boot throws. Parsed files and the
 * coverage recorder belong to the process context, so all machines of a process share them and one
 * must exist before any of this is used. Coverage is recorded only with BOARD_COVERAGE_DIR set; a
 * platform is attached once its image is loaded and detached before it is destroyed.
 */
#include "Command/ImageBoot.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "Engine/ProcessContext.h"
#include "Loading/FileCache.h"
#include "Loading/VolumeBoot.h"
#include "Text/Hex.h"

// The driver's memory image lies within the room the board's windows keep clear.
static_assert(GuestLayout::kDxeImageBase + kMaxLoadedImageSize <= GuestLayout::kDxeImageLimit);

namespace {
std::string FileName(const std::string &Path) { return std::filesystem::path(Path).filename().string(); }

// Volumes and images as taken apart, while their files stay the same.
struct ParsedImages final : ProcessContext::Part {
  ParsedFiles<VolumeModules> Volumes;
  ParsedFiles<LoadedImage> Dxe, Pei;
};
// The cache is found through the current process context, so the many boots of a sweep need not
// take the same files apart again.
ParsedImages &Parsed() { return ProcessContext::Current().Get<ParsedImages>(ProcessPart::Images); }
} // namespace

// For "out/boardemu" the volume is "out/images/BoardFirmware.fv"; a bare "boardemu" gives a path
// relative to the working directory. Nothing is checked here, so a missing file shows up when it
// is read.
ImageFiles BuiltImageFiles(const std::string &ProgramPath) {
  std::filesystem::path Dir = std::filesystem::path(ProgramPath).parent_path() / "images";
  return {(Dir / "BoardDxe.efi").string(), (Dir / "BoardPei.te").string(), (Dir / "BoardFirmware.fv").string()};
}

// A volume wins over loose images when both are set. Coverage comes last because it needs the
// image paths that loading fills in.
ImageMachine::ImageMachine(Board &Target, const ImageFiles &Files)
    : Dxe(Target, CpuMode::Long64), Pei(Target, CpuMode::Protected32) {
  if (Files.Volume.empty()) {
    LoadImages(Files);
  } else {
    LoadVolume(Files.Volume);
  }
  RecordCoverage();
}

void ImageMachine::LoadVolume(const std::string &Path) {
  // Modules is the machine's own copy, so moving the images out of it below leaves the cached one
  // whole.
  VolumeModules Modules = Parsed().Volumes.Get(Path, FileCache::Read(Path), [&](const std::vector<uint8_t> &Bytes) {
    try {
      return LoadVolumeModules(Bytes, GuestLayout::kVolumeBase, GuestLayout::kDxeImageBase);
    } catch (const ImageError &Error) {
      // The parser sees only bytes, so the path is added here for the message.
      throw ImageError(Path + ": " + Error.what());
    }
  });
  // The linker's maps lie beside the volume under the modules' names.
  std::filesystem::path Dir = std::filesystem::path(Path).parent_path();
  // The description and the dispatch conditions are taken from Modules before its images are moved
  // into the platforms.
  Description = "volume " + FileName(Path) + ": " + Modules.Pei.Name + " in place at " +
                Hex(Modules.Pei.Image.MapStart) + ", " + Modules.Dxe.Name;
  PeiWaitsFor = DispatchConditionOf(Modules.Pei, DepexPhase::Pei);
  DxeWaitsFor = DispatchConditionOf(Modules.Dxe, DepexPhase::Dxe);
  PeiPath = (Dir / (Modules.Pei.Name + ".te")).string();
  DxePath = (Dir / (Modules.Dxe.Name + ".efi")).string();
  Pei.Map(std::move(Modules.Pei.Image), SymbolMap::ForImage(PeiPath, true));
  Dxe.Map(std::move(Modules.Dxe.Image), SymbolMap::ForImage(DxePath, false));
}

// Loose images bring no dispatch conditions, so PeiWaitsFor and DxeWaitsFor keep their defaults.
// Each image has its own try block, so that an error names the file it came from.
void ImageMachine::LoadImages(const ImageFiles &Files) {
  Description = "images (" + FileName(Files.Pei) + ", " + FileName(Files.Dxe) + ")";
  PeiPath = Files.Pei;
  DxePath = Files.Dxe;
  FileCache::Bytes DxeFile = FileCache::Read(Files.Dxe), PeiFile = FileCache::Read(Files.Pei);
  ParsedImages &Images = Parsed();
  try {
    const LoadedImage &Image = Images.Dxe.Get(Files.Dxe, DxeFile, [&](const std::vector<uint8_t> &Bytes) {
      return LoadPe32PlusImage(Bytes, GuestLayout::kDxeImageBase, FileName(Files.Dxe));
    });
    Dxe.Map(Image, SymbolMap::ForImage(Files.Dxe, false));
  } catch (const ImageError &Error) {
    throw ImageError(Files.Dxe + ": " + Error.what());
  }
  try {
    const LoadedImage &Image = Images.Pei.Get(Files.Pei, PeiFile, [&](const std::vector<uint8_t> &Bytes) {
      // This module runs in place, so its address in flash is worked out from its bytes first and
      // it is then loaded for exactly that address.
      uint64_t At = TeFlashAddress(Bytes, GuestLayout::kFlashBase, GuestLayout::kFlashLimit);
      return LoadTeImageInPlace(Bytes, At, GuestLayout::kFlashLimit, FileName(Files.Pei));
    });
    Pei.Map(Image, SymbolMap::ForImage(Files.Pei, true));
  } catch (const ImageError &Error) {
    throw ImageError(Files.Pei + ": " + Error.what());
  }
}

namespace {
// Null when the variable is not set, which turns recording off.
const char *CoverageDir() { return std::getenv("BOARD_COVERAGE_DIR"); }

// What every machine of this process ran, added to the folder once, when the
// process context finishes: a boot costs no reading of companions or runs
// files.
struct ProcessCoverage final : ProcessContext::Part {
  Coverage Runs;
  void Finish() override {
    if (CoverageDir() == nullptr) return;
    try {
      Runs.SaveRuns(CoverageDir());
    } catch (const std::exception &Error) {
      throw BoardError(std::string("coverage: ") + Error.what());
    }
    // Saved once: a later Finish adds only what ran since.
    Runs.ClearRuns();
  }
};
Coverage &Recorder() { return ProcessContext::Current().Get<ProcessCoverage>(ProcessPart::Coverage).Runs; }
} // namespace

void BeginWorkerCoverage() {
  // A forked worker starts with a copy of its parent's recorder; an empty one keeps the parent's
  // runs from being saved twice.
  if (CoverageDir() != nullptr) Recorder() = Coverage();
}

void SaveWorkerCoverage() {
  if (CoverageDir() == nullptr) return;
  Recorder().SaveRuns(CoverageDir());
  // Emptied after saving, so that saving again would not add the same runs a second time.
  Recorder() = Coverage();
}

void RecordImageCoverage(EmulatedPlatform &Platform, const std::string &ImagePath) {
  if (CoverageDir() == nullptr) return;
  // An image without a companion (a test's altered copy) is not recorded;
  // one whose companion cannot be used is not either, and that is said.
  if (!std::filesystem::exists(DebugCompanion::PathFor(ImagePath))) return;
  try {
    Recorder().Attach(Platform, ImagePath);
  } catch (const ImageError &Error) {
    // Coverage is an extra, so a companion that cannot be used costs a message and not the boot.
    std::cerr << "coverage: not recorded: " << Error.what() << "\n";
  }
}

void StopRecordingImageCoverage(const EmulatedPlatform &Platform) {
  if (CoverageDir() != nullptr) Recorder().Detach(Platform);
}

void ImageMachine::RecordCoverage() {
  RecordImageCoverage(Pei, PeiPath);
  RecordImageCoverage(Dxe, DxePath);
}

// The body of a destructor runs before the members are destroyed, so the recorder lets go of both
// platforms while they still exist.
ImageMachine::~ImageMachine() {
  StopRecordingImageCoverage(Pei);
  StopRecordingImageCoverage(Dxe);
}

// The result points into this machine and must not be used after it is gone.
BootTarget ImageMachine::Modules() {
  return {&Dxe, Dxe.Image().Entry, &Pei, Pei.Image().Entry, PeiWaitsFor, DxeWaitsFor};
}

void ImageMachine::Restart(Board &Target) {
  Dxe.Restart(Target);
  Pei.Restart(Target);
}

// A function with 512 bytes at its deepest and 3 calls reads "512 bytes (deepest of 3 calls)"; the
// JSON record keeps both numbers apart.
void ImageMachine::AddMeasures(Report &Out) const {
  Out.AddNumber("Emulation", "guest instructions", InstructionCount());
  for (const EmulatedPlatform *P : {&Pei, &Dxe}) {
    for (const StackUse &Use : P->StackUses())
      Out.AddValue("Stack use", Use.Image + " " + Use.Function,
                   std::to_string(Use.Bytes) + " bytes (deepest of " + std::to_string(Use.Calls) +
                       (Use.Calls == 1 ? " call)" : " calls)"),
                   JsonRecord({{"bytes", JsonNumber(Use.Bytes)}, {"calls", JsonNumber(Use.Calls)}}));
  }
}

void RunOnImages(Board &Target, const BoardFile &File, const ImageFiles &Files, Report &Out,
                 const std::function<void(ImageMachine &)> &Prepare, const std::function<void(ImageMachine &)> &Done) {
  // If the images cannot be loaded, this throws before Prepare, and neither Done nor the measures
  // run.
  ImageMachine Machine(Target, Files);
  if (Prepare) Prepare(Machine);
  // Done comes before the measures, and both run while the machine still exists.
  auto Finish = [&] {
    if (Done) Done(Machine);
    Machine.AddMeasures(Out);
    Out.Add("Run", "mode", Machine.RunDescription());
  };
  try {
    Boot(Target, File, Machine.Modules(), Out);
  } catch (...) {
    Finish();
    // Rethrows the same exception, so that callers can still tell a trap from another fault by its
    // type.
    throw;
  }
  Finish();
}

Report BootOnImages(Board &Target, const BoardFile &File, const ImageFiles &Files) {
  // RunOnImages expects a board that has the file applied already. If the boot throws, the report
  // is lost with this function; a caller that wants it then has to use RunOnImages itself.
  ApplyBoardFile(File, Target);
  Report Out;
  RunOnImages(Target, File, Files, Out);
  return Out;
}
