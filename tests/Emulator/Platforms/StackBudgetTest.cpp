// Stack budgets of the images: the deepest stack of every entry point and
// callback on the default board's boot, each counted on its own.
#include <gtest/gtest.h>

#include "BoardFiles/BoardFile.h"
#include "Command/ImageBoot.h"
#include "Debugging/StackBudget.h"

namespace {
TEST(StackBudget, EveryEntryPointAndCallbackStaysWithinItsImagesBudget) {
  for (const char *Dxe : {"BoardDxe.efi", "BoardDxeDebugPrint.efi"}) {
    SCOPED_TRACE(Dxe);
    Board Target;
    Report Out = BootOnImages(Target, DefaultBoardFile(),
                              {std::string(BOARD_IMAGE_DIR "/") + Dxe, BOARD_IMAGE_DIR "/BoardPei.te", ""});
    bool SawMacCollection = false;
    for (const Report::Fact &Fact : Out.All()) {
      if (Fact.Section != "Stack use") continue;
      const bool Pei = Fact.Key.starts_with("BoardPei.te ");
      ASSERT_TRUE(Pei || Fact.Key.starts_with(std::string(Dxe) + " ")) << Fact.Key;
      const std::optional<uint64_t> Budget = StackBudgetOf(Pei ? "BoardPei.te" : Dxe);
      ASSERT_TRUE(Budget);
      EXPECT_LE(std::stoull(Fact.Value), *Budget) << Fact.Key << ": " << Fact.Value;
      SawMacCollection |= Fact.Key.ends_with(" GetLanMacAddresses");
    }
    // The VPD card of the default board takes the deepest path of the driver.
    EXPECT_TRUE(SawMacCollection);
  }
}
} // namespace
