// Boots the real images: BoardPei.te in place in flash on a 32-bit platform,
// BoardDxe.efi loaded on a 64-bit platform, both on one board; taken from the
// firmware volume, or given as loose image files.
#pragma once
#include <functional>
#include <string>

#include "Base/Report.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "BoardFiles/Scenario.h"
#include "Debugging/Coverage.h"
#include "Platforms/EmulatedPlatform.h"

struct ImageFiles {
  std::string Dxe, Pei;
  // When set, the modules come from this volume, mapped in flash at
  // BOARD_FLASH_VOLUME_BASE, and Dxe and Pei are not read.
  std::string Volume;
};

// The images of the build that holds the program at ProgramPath
// (<dir>/images/BoardFirmware.fv, and BoardDxe.efi and BoardPei.te beside it).
ImageFiles BuiltImageFiles(const std::string &ProgramPath);

// The two emulated platforms with their images loaded (ImageError when an
// image is malformed).
class ImageMachine {
public:
  // With BOARD_COVERAGE_DIR set, the machine records the coverage of its
  // images, which the process adds to that folder's runs files as it exits,
  // so that a whole test run's coverage adds up (boardemu --coverage-runs DIR).
  ImageMachine(Board &Target, const ImageFiles &Files);
  ~ImageMachine();
  ImageMachine(const ImageMachine &) = delete;
  ImageMachine &operator=(const ImageMachine &) = delete;
  BootTarget Modules();
  // The machine as it was when made, for a new board: both platforms start
  // again (EmulatedPlatform::Restart) with their images and coverage
  // recording kept. A run from here leaves what a new machine's would.
  void Restart(Board &Target);
  // Guest instructions run and the deepest stack of every entry point and
  // callback, as report facts.
  void AddMeasures(Report &Out) const;
  const std::string &RunDescription() const { return Description; }
  // The image files the running modules came from (or, from a volume, the
  // loose images of the same names beside it), for their debug companions.
  const std::string &PeiImagePath() const { return PeiPath; }
  const std::string &DxeImagePath() const { return DxePath; }
  uint64_t InstructionCount() const { return Dxe.InstructionCount() + Pei.InstructionCount(); }

  EmulatedPlatform Dxe, Pei;

private:
  void LoadVolume(const std::string &Path);
  void LoadImages(const ImageFiles &Files);
  BootTarget::DispatchCondition PeiWaitsFor, DxeWaitsFor;
  std::string Description; // what ran, for the report
  std::string PeiPath, DxePath;
  void RecordCoverage();
};

// With BOARD_COVERAGE_DIR set, a forked worker process records its boots
// apart: it forgets what its parent ran before the fork (the parent saves
// that) and saves its own before it ends, since it ends without running the
// process's destructors.
void BeginWorkerCoverage();
void SaveWorkerCoverage();

// With BOARD_COVERAGE_DIR set, records what Platform runs of the image at
// ImagePath with the process's coverage, as an ImageMachine does for its
// images (an image without a companion is not recorded); a platform that
// runs an image outside a machine is recorded this way, and stops before it
// goes.
void RecordImageCoverage(EmulatedPlatform &Platform, const std::string &ImagePath);
void StopRecordingImageCoverage(const EmulatedPlatform &Platform);

// Boots the images on a board that File has been applied to; the report is
// filled as far as the boot got, with its measures, before a fault is thrown.
// Prepare, when given, sees the machine before the boot (to attach a
// debugger or coverage) and Done after it, whether the boot ended or not.
void RunOnImages(Board &Target, const BoardFile &File, const ImageFiles &Files, Report &Out,
                 const std::function<void(ImageMachine &)> &Prepare = {},
                 const std::function<void(ImageMachine &)> &Done = {});
// Applies File to the board and boots it on the images.
Report BootOnImages(Board &Target, const BoardFile &File, const ImageFiles &Files);
