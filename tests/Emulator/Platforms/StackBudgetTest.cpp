// Stack budgets of the images: the deepest stack of every entry point and
// callback on the default board's boot, each counted on its own.
#include <gtest/gtest.h>

#include "BoardFiles/BoardFile.h"
#include "Command/ImageBoot.h"

namespace {
TEST(StackBudget, EveryEntryPointAndCallbackStaysWithinItsImagesBudget) {
  const struct {
    const char *Dxe;
    uint64_t DxeBudget;
  } kBuilds[] = {{"BoardDxe.efi", 512}, {"BoardDxeDebugPrint.efi", 1536}};
  constexpr uint64_t kPeiBudget = 256;
  for (const auto &Build : kBuilds) {
    SCOPED_TRACE(Build.Dxe);
    Board Target;
    Report Out = BootOnImages(Target, DefaultBoardFile(),
                              {std::string(BOARD_IMAGE_DIR "/") + Build.Dxe, BOARD_IMAGE_DIR "/BoardPei.te", ""});
    bool SawMacCollection = false;
    for (const Report::Fact &Fact : Out.All()) {
      if (Fact.Section != "Stack use") continue;
      const bool Pei = Fact.Key.starts_with("BoardPei.te ");
      ASSERT_TRUE(Pei || Fact.Key.starts_with(std::string(Build.Dxe) + " ")) << Fact.Key;
      EXPECT_LE(std::stoull(Fact.Value), Pei ? kPeiBudget : Build.DxeBudget) << Fact.Key << ": " << Fact.Value;
      SawMacCollection |= Fact.Key.ends_with(" GetLanMacAddresses");
    }
    // The VPD card of the default board takes the deepest path of the driver.
    EXPECT_TRUE(SawMacCollection);
  }
}
} // namespace
