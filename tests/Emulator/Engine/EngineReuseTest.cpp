// Emulator engines are kept from one boot to the next: a boot on a kept
// engine must report and trace exactly what a boot on new engines does,
// whatever ran on the engine before (another board, another image, a boot
// that ended in a fault).
#include <gtest/gtest.h>

#include "BarOfZeroBoard.h"
#include "Engine/EmulatorEngine.h"
#include "ModuleBoard.h"

namespace {
struct Outcome {
  std::string Report, Fault;
  std::vector<std::string> Trace;
};

struct BootCase {
  const char *Name;
  BoardFile File;
  ImageFiles Images;
};

Outcome BootImages(const BootCase &R) {
  Board Target;
  ApplyBoardFile(R.File, Target);
  Report Out;
  std::string Fault;
  try {
    RunOnImages(Target, R.File, R.Images, Out);
  } catch (const BoardError &Error) {
    Fault = Error.what();
  }
  return {Out.Text(), Fault, Target.Log.All()};
}

void ExpectSame(const Outcome &Fresh, const Outcome &Kept) {
  EXPECT_EQ(Kept.Fault, Fresh.Fault);
  EXPECT_EQ(Kept.Report, Fresh.Report);
  EXPECT_TRUE(SameTrace(Fresh.Trace, Kept.Trace));
}

TEST(EngineReuse, BootsOnKeptEnginesMatchBootsOnNewOnes) {
  const ImageFiles Default = TestImageFiles();
  const ImageFiles Debug{BOARD_IMAGE_DIR "/BoardDxeDebugPrint.efi", Default.Pei, ""};
  const BootCase A{"default board", DefaultBoardFile(), Default};
  // Other MMIO windows and another number of model regions.
  const BootCase B{
      "LAN controllers of every family",
      DefaultBoardWith("lan-controllers:\n"
                       "  - {family: serial-number-a, at: '02:00.0', mac: 02-11-22-33-44-55, functions: 2}\n"
                       "  - {family: receive-address, at: '82:00.0', id: 0x15738086, mac: 02-01-02-03-04-05, "
                       "bar: 0xC0000000}\n"),
      Default};
  // The firmware reads its MAC registers at address 0 and faults.
  const BootCase Faulting{"BAR of zero", DefaultBoardWith(kBarOfZeroBoard), Default};
  const BootCase OtherImage{"debug-print image", DefaultBoardFile(), Debug};

  std::map<std::string, Outcome> Fresh;
  for (const BootCase *R : {&A, &B, &Faulting, &OtherImage}) {
    EngineCache::Clear();
    Fresh[R->Name] = BootImages(*R);
  }
  ASSERT_NE(Fresh[Faulting.Name].Fault.find("firmware fault"), std::string::npos) << Fresh[Faulting.Name].Fault;
  ASSERT_EQ(Fresh[A.Name].Fault, "");

  const std::vector<const BootCase *> Sequence = {&A, &A, &B, &A, &Faulting, &A, &OtherImage, &A, &B};
  EngineCache::Clear();
  for (size_t Index = 0; Index < Sequence.size(); Index++) {
    SCOPED_TRACE("boot " + std::to_string(Index + 1) + ": " + Sequence[Index]->Name);
    ExpectSame(Fresh[Sequence[Index]->Name], BootImages(*Sequence[Index]));
  }
}
} // namespace
