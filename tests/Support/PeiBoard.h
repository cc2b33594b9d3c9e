// A board whose PEI phase runs BoardPei, with the PEI core started: the host
// build by default. Another runner (the emulator with the real TE image) can
// be handed in, so that the same scenarios run on the image.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Command/ImageBoot.h"
#include "ModuleBoard.h"
#include "Platforms/EmulatedPlatform.h"
#include "Platforms/HostPlatform.h"

struct PeiBoard {
  // Builds the platform that runs BoardPei on a board; returns it with the
  // module's entry point.
  using Runner = std::function<std::pair<std::unique_ptr<Platform>, uint64_t>(Board &)>;
  static std::pair<std::unique_ptr<Platform>, uint64_t> HostRunner(Board &Target) {
    return {std::make_unique<HostPlatform>(Target), HostPlatform::PeiEntry()};
  }
  // The real image, in place in flash, as the emulator boots it.
  static std::pair<std::unique_ptr<Platform>, uint64_t> ImageRunner(Board &Target) {
    const std::string Path = BOARD_IMAGE_DIR "/BoardPei.te";
    auto P = std::make_unique<EmulatedPlatform>(Target, CpuMode::Protected32);
    const std::vector<uint8_t> File = ReadFile(Path);
    P->Map(LoadTeImageInPlace(File, TeFlashAddress(File, GuestLayout::kFlashBase, GuestLayout::kFlashLimit),
                              GuestLayout::kFlashLimit, "BoardPei.te"),
           SymbolMap::ForImage(Path, true));
    RecordImageCoverage(*P, Path);
    uint64_t Entry = P->Image().Entry;
    return {std::move(P), Entry};
  }

  // Board file text (YAML) on top of the default board.
  explicit PeiBoard(const std::string &Yaml = "", const Runner &Make = HostRunner) {
    ApplyBoardFile(DefaultBoardFile(), Target);
    if (!Yaml.empty()) ApplyBoardFile(ParseBoardFile(Yaml, "<test board>"), Target);
    std::tie(P, Entry) = Make(Target);
    Target.StartPei(*P);
  }
  PeiBoard(const std::string &Yaml, Build Which) : PeiBoard(Yaml, Which == Build::Host ? HostRunner : ImageRunner) {}
  ~PeiBoard() {
    if (const auto *Emulated = dynamic_cast<const EmulatedPlatform *>(P.get())) StopRecordingImageCoverage(*Emulated);
  }
  PeiBoard(const PeiBoard &) = delete;
  PeiBoard &operator=(const PeiBoard &) = delete;

  PeiCore &Pei() { return Target.Pei(); }
  // The PEI dispatcher runs BoardPei's entry point; returns its status.
  uint64_t RunEntry() { return P->FromModuleStatus(P->Call(Entry, {0, Pei().Services()})); }
  void InstallBusAccess() { Target.PeiPpis().InstallBusAccess(); }
  void InstallChannelRecord() { Target.PeiPpis().InstallChannelRecord(); }
  void InstallChannelApply() { Target.PeiPpis().InstallChannelApply(); }
  // Runs the entry point and installs the three platform PPIs after it.
  void RunAll() {
    RunEntry();
    InstallBusAccess();
    InstallChannelRecord();
    InstallChannelApply();
  }

  // The trace since Mark, limited to what the module did through the PEI
  // services, the PCD PPI, the bus and the channel PPIs.
  std::vector<std::string> Calls(size_t Mark = 0) const {
    std::vector<std::string> Out;
    for (const auto &Entry : Target.Log.Since(Mark)) {
      for (const char *Prefix : {"pei.", "pcd.", "bus.", "chan."}) {
        if (Entry.rfind(Prefix, 0) == 0) {
          Out.push_back(Entry);
          break;
        }
      }
    }
    return Out;
  }
  // Calls whose text starts with Prefix.
  std::vector<std::string> Calls(const std::string &Prefix, size_t Mark = 0) const {
    std::vector<std::string> Out;
    for (const auto &Entry : Calls(Mark)) {
      if (Entry.rfind(Prefix, 0) == 0) Out.push_back(Entry);
    }
    return Out;
  }
  size_t Mark() const { return Target.Log.Mark(); }

  Board Target;
  std::unique_ptr<Platform> P;
  uint64_t Entry = 0;
};

// Runs Scenario, with its assertions, on a fresh board of each build (Yaml on
// top of the default board), then checks that both left the same full trace.
inline void ExpectSamePeiTraceOnBothBuilds(const std::string &Yaml, const std::function<void(PeiBoard &)> &Scenario) {
  ExpectSameTraceOnBothBuilds([&](Build Which) {
    PeiBoard B(Yaml, Which);
    Scenario(B);
    return B.Target.Log.All();
  });
}
