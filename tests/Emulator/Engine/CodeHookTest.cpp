// The code hook reads the stack pointer only after instructions that may
// move it, and looks for instructions the board model runs only where they
// can be; with an observer attached it reads it before every instruction,
// as a debugger needs. A boot must measure the same either way: the same
// stack figures and instruction count in its report, as many instructions as
// the observer saw, and the same fault.
#include <gtest/gtest.h>

#include "BarOfZeroBoard.h"
#include "ModuleBoard.h"

namespace {
class CountingObserver final : public InstructionObserver {
public:
  void BeforeInstruction(EmulatedPlatform &, uint64_t) override { Seen++; }
  void OnFault(EmulatedPlatform &, const std::string &, uint64_t) override {}
  uint64_t Seen = 0;
};

struct Boot {
  std::string Measures, Fault; // the report's instruction count and stack figures
  uint64_t Instructions = 0, Observed = 0;
};

Boot BootImages(const BoardFile &File, const ImageFiles &Images, bool Watched) {
  Board Target;
  ApplyBoardFile(File, Target);
  CountingObserver Watcher;
  Boot Result;
  Report Out;
  try {
    RunOnImages(
        Target, File, Images, Out,
        [&](ImageMachine &Machine) {
          if (!Watched) return;
          Machine.Dxe.Observe(&Watcher);
          Machine.Pei.Observe(&Watcher);
        },
        [&](ImageMachine &Machine) { Result.Instructions = Machine.InstructionCount(); });
  } catch (const BoardError &Error) {
    Result.Fault = Error.what();
  }
  for (const Report::Fact &Fact : Out.All()) {
    if (Fact.Section == "Emulation" || Fact.Section == "Stack use")
      Result.Measures += Fact.Key + ": " + Fact.Value + "\n";
  }
  Result.Observed = Watcher.Seen;
  return Result;
}

TEST(CodeHook, BootMeasuresTheSameWithEveryInstructionWatched) {
  const ImageFiles Default = TestImageFiles();
  const struct {
    const char *Name;
    BoardFile File;
    ImageFiles Images;
    bool Faults;
  } kCases[] = {
      {"default board", DefaultBoardFile(), Default, false},
      {"debug-print image", DefaultBoardFile(), {BOARD_IMAGE_DIR "/BoardDxeDebugPrint.efi", Default.Pei, ""}, false},
      // The firmware reads its MAC registers at address 0 and faults.
      {"BAR of zero", DefaultBoardWith(kBarOfZeroBoard), Default, true},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    Boot Plain = BootImages(Case.File, Case.Images, false);
    Boot Watched = BootImages(Case.File, Case.Images, true);
    EXPECT_EQ(Plain.Fault.find("firmware fault") != std::string::npos, Case.Faults) << Plain.Fault;
    EXPECT_NE(Plain.Measures.find(" GetLanMacAddresses: "), std::string::npos) << Plain.Measures;
    EXPECT_EQ(Watched.Fault, Plain.Fault);
    EXPECT_EQ(Watched.Measures, Plain.Measures);
    EXPECT_EQ(Watched.Instructions, Plain.Instructions);
    EXPECT_EQ(Watched.Observed, Plain.Instructions);
    EXPECT_GT(Plain.Instructions, 1000u);
  }
}
} // namespace
