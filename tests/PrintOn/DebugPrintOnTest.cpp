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
} // namespace
