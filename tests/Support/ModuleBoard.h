// A board with one build of the modules on it, the host build or the real
// images, so that a scenario test can run the same way on both; and the
// differential check that the two builds leave the same trace.
//
// Scenario code must be platform-neutral: reach firmware through
// Modules()/DxePlatform()/PeiPlatform() (Call, Mem, LoadPointer) and the
// board model, never through host pointers to module globals.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Command/ImageBoot.h"
#include "Platforms/HostPlatform.h"

enum class Build { Host, Images };

// The images built with the same debug-print setting as the host build that
// the tests link, so that both builds print the same.
inline ImageFiles TestImageFiles() {
#if DEBUG_PRINT_ENABLED_VALUE
  return {BOARD_IMAGE_DIR "/BoardDxeDebugPrint.efi", BOARD_IMAGE_DIR "/BoardPei.te", ""};
#else
  return {BOARD_IMAGE_DIR "/BoardDxe.efi", BOARD_IMAGE_DIR "/BoardPei.te", ""};
#endif
}

// The default board with the sections of Yaml (a board file's text) in
// place of its own: a variant of the default board.
inline BoardFile DefaultBoardWith(const std::string &Yaml) {
  BoardFile Default = DefaultBoardFile();
  if (Yaml.empty()) return Default;
  YAML::Node Changes = ParseBoardFile(Yaml, "<variant>").Root;
  for (const auto &Section : Changes)
    Default.Root[Section.first.as<std::string>()] = Section.second;
  YAML::Emitter Text;
  Text << Default.Root;
  return ParseBoardFile(Text.c_str(), "<default board variant>");
}

class ModuleBoard {
public:
  // The default board's file, with Yaml (a board file's text) applied on top.
  explicit ModuleBoard(Build Which, const std::string &Yaml = "") : ModuleBoard(Which, DefaultBoardFile(), Yaml) {}
  // Base's file, with Yaml applied on top.
  ModuleBoard(Build Which, const BoardFile &Base, const std::string &Yaml) : Which(Which), File(Base) {
    ApplyBoardFile(File, Target);
    if (!Yaml.empty()) {
      File = ParseBoardFile(Yaml, "<test board>");
      ApplyBoardFile(File, Target);
    }
    Start();
  }
  // A board described by File alone.
  ModuleBoard(Build Which, const BoardFile &Board) : Which(Which), File(Board) {
    ApplyBoardFile(File, Target);
    Start();
  }

  BootTarget Modules() { return Host ? Host->Modules() : Images->Modules(); }
  Platform &DxePlatform() { return *Modules().Dxe; }
  Platform &PeiPlatform() { return *Modules().Pei; }
  DxeCore &StartDxe() { return Target.DxeStarted() ? Target.Dxe() : Target.StartDxe(DxePlatform()); }
  // Runs the BoardDxe entry point and returns its status.
  uint64_t RunDxeEntry() {
    DxeCore &Dxe = StartDxe();
    return DxePlatform().Call(Modules().DxeEntry, {Dxe.ImageHandle(), Dxe.SystemTable()});
  }
  // Boots the whole board file: PEI, DXE and the script.
  Report BootAll() {
    Report Out;
    Boot(Target, File, Modules(), Out);
    return Out;
  }
  const std::vector<std::string> &TraceEntries() const { return Target.Log.All(); }

  Board Target;
  const Build Which;
  BoardFile File;

private:
  void Start() {
    if (Which == Build::Host) {
      Host = std::make_unique<HostPlatform>(Target);
    } else {
      Images = std::make_unique<ImageMachine>(Target, TestImageFiles());
    }
  }
  std::unique_ptr<HostPlatform> Host;
  std::unique_ptr<ImageMachine> Images;
};

// gtest parameter names: "Host", "Images".
inline std::string BuildName(const ::testing::TestParamInfo<Build> &Info) {
  return Info.param == Build::Host ? "Host" : "Images";
}

// The first entry where two traces differ, with three entries around it from
// each side; success when they are equal.
inline ::testing::AssertionResult SameTrace(const std::vector<std::string> &Host,
                                            const std::vector<std::string> &Images) {
  size_t Index = 0;
  while (Index < Host.size() && Index < Images.size() && Host[Index] == Images[Index])
    Index++;
  if (Index == Host.size() && Index == Images.size()) return ::testing::AssertionSuccess();
  auto Side = [&](const char *Name, const std::vector<std::string> &Entries) {
    std::string Text = std::string(Name) + ":\n";
    size_t From = Index < 3 ? 0 : Index - 3;
    for (size_t At = From; At < Entries.size() && At <= Index + 3; At++)
      Text += (At == Index ? "  > " : "    ") + std::to_string(At) + ": " + Entries[At] + "\n";
    if (Index >= Entries.size()) Text += "  > " + std::to_string(Index) + ": (end of trace)\n";
    return Text;
  };
  return ::testing::AssertionFailure() << "the traces differ first at entry " << Index << "\n"
                                       << Side("host build", Host) << Side("images", Images);
}

// Runs Scenario once for each build, under a trace naming the build; it
// returns the trace it left, and both must be equal.
inline void ExpectSameTraceOnBothBuilds(const std::function<std::vector<std::string>(Build)> &Scenario) {
  std::vector<std::string> Traces[2];
  for (Build Which : {Build::Host, Build::Images}) {
    SCOPED_TRACE(Which == Build::Host ? "host build" : "images");
    Traces[Which == Build::Images] = Scenario(Which);
  }
  EXPECT_TRUE(SameTrace(Traces[0], Traces[1]));
}

// Runs Scenario on a fresh board of each build and checks that both builds
// left the same trace. Board is a board file's text (applied on top of the
// default board) or a whole BoardFile.
template <typename Description>
void ExpectSameTraceOnBothBuilds(const Description &Board, const std::function<void(ModuleBoard &)> &Scenario) {
  ExpectSameTraceOnBothBuilds([&](Build Which) {
    ModuleBoard B(Which, Board);
    Scenario(B);
    return B.TraceEntries();
  });
}
