// Replays the regression corpus of a fuzz surface (fuzz/corpus/<surface>)
// on the host build and on the real images: each input must run on both
// without a fault or a refusal of the board, pass the surface's check and
// leave the same trace.
#pragma once
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FuzzSurfaces.h"
#include "ModuleBoard.h"

inline std::vector<std::filesystem::path> FuzzCorpusFiles(const std::string &Surface) {
  std::vector<std::filesystem::path> Files;
  const std::filesystem::path Folder = std::filesystem::path(BOARD_SOURCE_DIR) / "fuzz" / "corpus" / Surface;
  if (std::filesystem::is_directory(Folder)) {
    for (const auto &Entry : std::filesystem::directory_iterator(Folder))
      if (Entry.is_regular_file()) Files.push_back(Entry.path());
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

inline void ReplayFuzzCorpusOnBothBuilds(const FuzzSurface &Surface) {
  const std::vector<std::filesystem::path> Files = FuzzCorpusFiles(Surface.Name);
  ASSERT_FALSE(Files.empty()) << "no regression corpus for " << Surface.Name;
  for (const auto &Path : Files) {
    SCOPED_TRACE(Path.filename().string());
    const std::vector<uint8_t> Bytes = ReadFile(Path.string());
    ExpectSameTraceOnBothBuilds([&](Build Which) {
      Board Target;
      FuzzInput In(Bytes.data(), Bytes.size());
      const std::vector<FuzzStep> Steps = Surface.Prepare(In, Target);
      std::unique_ptr<HostPlatform> Host;
      std::unique_ptr<ImageMachine> Images;
      BootTarget Modules;
      if (Which == Build::Host) {
        Host = std::make_unique<HostPlatform>(Target);
        Modules = Host->Modules();
      } else {
        Images = std::make_unique<ImageMachine>(Target, TestImageFiles());
        Modules = Images->Modules();
      }
      try {
        RunFuzzSteps(Target, Steps, Modules);
        if (Surface.Check) {
          EXPECT_EQ(Surface.Check(Target, Modules), std::nullopt);
        }
      } catch (const BoardError &Error) {
        ADD_FAILURE() << Error.what();
      }
      return Target.Log.All();
    });
  }
}
