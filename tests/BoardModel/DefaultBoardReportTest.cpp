// What the default board's report shows of the LAN controllers, the setup
// questions and the programmed host-bridge registers, on both builds.
#include <gtest/gtest.h>

#include "ModuleBoard.h"

namespace {
TEST(DefaultBoardReport, ShowsAddressesQuestionsAndRegisters) {
  ExpectSameTraceOnBothBuilds("", [](ModuleBoard &B) {
    Report Out = B.BootAll();
    EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "LAN 1"), "02-4C-41-4E-01-10");
    EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "LAN 2"), "02-4C-41-4E-02-21");
    EXPECT_EQ(Out.Find("Setup questions", "handed over at trigger 1"), "Setup 1854, Setup 1855, Setup 1824");
    EXPECT_EQ(Out.Find("Setup questions", "handed over at trigger 2"), "none");
    EXPECT_EQ(Out.Find("Host-bridge registers", "0x16F1C000"), "0x7FFFFFFF -> 0x8FFFFFFF");
    EXPECT_EQ(Out.Find("Host-bridge registers", "0x16F1C400"), "0xF0000001 -> 0x80000001");
  });
}
} // namespace
