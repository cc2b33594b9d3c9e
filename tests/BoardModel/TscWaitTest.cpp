// The time-stamp counter's hang limit counts reads in a row with nothing
// traced in between, and stops at the same read whether the trace keeps its
// entries or not (the fuzz targets run inputs with the trace off first).
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "Board.h"

namespace {
TEST(TscWait, LimitCountsOneWaitWithTheTraceOnOrOff) {
  for (bool Kept : {true, false}) {
    SCOPED_TRACE(Kept ? "trace on" : "trace off");
    Board B;
    B.Log.Enabled = Kept;
    // Two waits just inside the limit, with an access the trace records between them.
    for (uint64_t Read = 0; Read + 1 < Processor::kTscWaitBudget; Read++)
      B.ReadTsc();
    B.ReadMsr(0xC0010058);
    for (uint64_t Read = 0; Read < Processor::kTscWaitBudget; Read++)
      B.Pause();
    // One more read of the same wait is a hang.
    try {
      B.ReadTsc();
      ADD_FAILURE() << "a wait longer than the limit was not taken for a hang";
    } catch (const FirmwareFault &Fault) {
      EXPECT_EQ(Fault.Kind, FirmwareFaultKind::Hang);
    }
  }
}
} // namespace
