// Coverage of the images: which functions and basic blocks of each image ran
// during a boot. The platform counts every instruction it runs inside the
// image at the instruction's first byte; the image's debug companion names the functions and maps
// the bytes to source lines. A function's basic blocks start at its entry,
// at every jump target inside it and after every jump or return.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "Base/Report.h"
#include "DebugInfo/DebugCompanion.h"
#include "Debugging/CoveragePolicy.h"
#include "Platforms/EmulatedPlatform.h"

class Coverage {
public:
  Coverage() = default;
  Coverage(Coverage &&) = default;
  Coverage &operator=(Coverage &&) = default;
  Coverage(const Coverage &) = delete;
  Coverage &operator=(const Coverage &) = delete;

  // Records what Platform runs of its image, read from ImagePath with its
  // companion (ImageError when the companion is missing or malformed). The
  // platforms that run one image file add up in one record, whose image is
  // read and taken apart once.
  void Attach(EmulatedPlatform &Platform, const std::string &ImagePath);
  // Stops recording Platform (or every platform), before it goes.
  void Detach(const EmulatedPlatform &Platform);
  void Detach();
  // Adds what this recording saw to Dir/<image file name>.runs, one file per
  // image that many boots (and test processes at once) add to.
  void SaveRuns(const std::string &Dir) const;
  // The coverage that the runs files in Dir hold, of the images they name.
  static Coverage FromRuns(const std::string &Dir);
  // Writes an lcov tracefile: one record per image (TN: the image's name)
  // and source file, with FN/FNDA per function, DA per line and one BRDA
  // per basic block (block number: the function's, branch: the block's).
  void WriteTracefile(std::ostream &Out) const;
  // Per image, functions and blocks run, and per function its blocks.
  void AddSummary(Report &Out) const;
  // The basic blocks of the image Platform records to, in a fixed order:
  // Out[I] is how often block I was entered since the last ClearRuns, at
  // most 255 (a fuzzer's counters). Out holds at least BlockCount of them.
  size_t BlockCount(const EmulatedPlatform &Platform) const;
  void BlockRuns(const EmulatedPlatform &Platform, std::span<uint8_t> Out) const;
  // Forgets what ran, keeping the images taken apart.
  void ClearRuns();

  // Marks the blocks that Policy excuses in the images recorded here: they
  // leave the blocks counted as run or missed. BoardError when an entry
  // names a recorded image but no block of it (a stale entry).
  void Excuse(const CoveragePolicy &Policy);
  // What keeps the recorded coverage from meeting Policy, one text each: an
  // image below its minimum or not recorded at all, an excused block that
  // ran. Empty when it meets it.
  std::vector<std::string> Shortfalls(const CoveragePolicy &Policy) const;

private:
  struct Block {
    uint64_t Rva = 0;
    unsigned Line = 0, File = 0;
    const ExcusedBlocks *Excuse = nullptr; // of the policy last given to Excuse
  };
  // Blocks run and blocks counted (those not excused) of an image.
  struct Tally {
    size_t Run = 0, Counted = 0, Excused = 0;
  };
  struct Function {
    const CompanionFunction *Symbol;
    std::vector<Block> Blocks;
    uint64_t UndecodedRva = 0; // where its bytes stop being instructions, if they do
  };
  struct Image {
    std::vector<EmulatedPlatform *> Platforms; // recording now
    std::string Name, Path;
    uint64_t ImageBase = 0;
    DebugCompanion Companion;
    std::vector<Function> Functions;
    std::vector<uint32_t> Runs; // per byte of the image, how often an instruction starting there ran
  };
  const Image &RecordOf(const EmulatedPlatform &Platform) const;
  Image &Add(const LoadedImage &Loaded, CpuMode Mode, const std::string &ImagePath);
  void FindBlocks(Image &I, const std::vector<uint8_t> &Bytes, uint64_t MapStart, CpuMode Mode);
  uint32_t RunsAt(const Image &I, uint64_t Rva) const;
  Tally TallyOf(const Image &I) const;
  // Whether the instruction at Rva lies in an excused block of its function.
  bool InExcusedBlock(const Image &I, uint64_t Rva) const;
  std::optional<std::pair<unsigned, unsigned>> LineOf(const Image &I, uint64_t Rva) const;

  std::vector<std::unique_ptr<Image>> Images;
};
