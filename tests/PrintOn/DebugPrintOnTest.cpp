// BoardDxe built with debug printing on: the switch, the channels it enables
// and DebugPrint through the driver's own channel table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/Debug/DebugChannel.h"
#include "BoardDxe/Debug/DebugLib.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
TEST(DebugPrintOn, EnablesThePortRedirectAndSerialChannels) {
  HostBoard B;
  EXPECT_EQ(DEBUG_PRINT_ENABLED, TRUE);
  EXPECT_TRUE(mPortRedirectChannel.IsEnabled());
  EXPECT_TRUE(mSerialChannel.IsEnabled());
  EXPECT_TRUE(mFifoSerialChannel.IsEnabled());
  EXPECT_EQ(DebugOutputInit(), EFI_SUCCESS);
}

// Printing on enables the mailbox channel without the breakpoint address in
// DR2: the driver arms the breakpoint at load, and a debugger then takes each
// message (here signalled directly, as DR3 is clear).
TEST(DebugPrintOn, EnablesTheMailboxChannelAndArmsItsBreakpointAtLoad) {
  ExpectSameTraceOnBothBuilds("", [](ModuleBoard &B) {
    EXPECT_EQ(B.Target.Cpu.Register(ProcessorRegister::Dr2), 0u);
    EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
    EXPECT_TRUE(B.Target.Mailbox.BreakpointArmed());
    ASSERT_EQ(B.Target.Mailbox.Signals().size(), 1u);
    EXPECT_EQ(B.Target.Mailbox.Signals()[0].Length, sizeof "OrvS3LibPrivateData allocation\r\n" - 1);
  });
}
} // namespace
