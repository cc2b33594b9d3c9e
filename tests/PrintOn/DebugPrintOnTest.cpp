// BoardDxe built with debug printing on: the switch, the channels it enables
// and DebugPrint through the driver's own channel table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/Debug/DebugChannel.h"
#include "BoardDxe/Debug/DebugLib.h"
#include "HostBoard.h"

namespace {
TEST(DebugPrintOn, EnablesThePortRedirectAndSerialChannels) {
  HostBoard B;
  EXPECT_EQ(DEBUG_PRINT_ENABLED, TRUE);
  EXPECT_TRUE(mPortRedirectChannel.IsEnabled());
  EXPECT_TRUE(mSerialChannel.IsEnabled());
  EXPECT_TRUE(mFifoSerialChannel.IsEnabled());
  EXPECT_EQ(DebugOutputInit(), EFI_SUCCESS);
}

// Printing on enables the mailbox channel whatever DR2 holds: start-up arms
// the breakpoint on a processor where nothing set it up.
TEST(DebugPrintOn, EnablesTheMailboxChannelAndArmsItsBreakpointFromScratch) {
  HostBoard B;
  ASSERT_EQ(B.Target.Cpu.Register(ProcessorRegister::Dr2), 0u);
  EXPECT_TRUE(mMailboxChannel.IsEnabled());
  EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
  EXPECT_TRUE(B.Target.Mailbox.BreakpointArmed());
  EXPECT_EQ(B.Target.Cpu.Register(ProcessorRegister::Dr2), 0x99CCu);
}
} // namespace
