// The line status register's bit 5 (transmit FIFO empty) and bit 6
// (transmitter empty) rise at their own times: the configured-serial channel
// waits for bit 5 (2000 reads at most), the FIFO channel for bit 6 (65535 at
// most), on both builds, whatever else the register shows.
#include <gtest/gtest.h>

#include "ModuleBoard.h"

namespace {
TEST(SerialLineStatus, EachChannelWaitsForItsOwnBit) {
  const std::string Message = "OrvS3LibPrivateData allocation";
  const struct {
    const char *Name, *Uart;
    std::string Received;
  } kCases[] = {
      // Bit 6 lags bit 5 beyond 2000 reads: a serial channel that waited for
      // bit 6 would drop bytes.
      {"bit 6 late", "uart: {transmit: slow, busy-reads: 1, empty-reads: 3000}\n",
       Message + "\r\r\n" + Message + "\r\n"},
      // Bit 6 not within 65535 reads: the FIFO channel sends nothing, where
      // one that waited for bit 5 would send its copy.
      {"bit 6 too late", "uart: {transmit: slow, busy-reads: 1, empty-reads: 70000}\n", Message + "\r\r\n"},
      // Someone typed at the console: bit 0 (data ready) stays set while the
      // transmit FIFO fills. A channel that took any bit for room would
      // overrun the FIFO.
      {"a byte received", "uart: {transmit: slow, busy-reads: 300, empty-reads: 400, received: y}\n",
       Message + "\r\r\n" + Message + "\r\n"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    ExpectSameTraceOnBothBuilds(std::string("hob-list: []\n") + C.Uart, [&](ModuleBoard &B) {
      B.RunDxeEntry();
      EXPECT_EQ(B.Target.Uart.Received(), C.Received);
      EXPECT_EQ(B.Target.Uart.Overruns(), 0u);
    });
  }
}
} // namespace
