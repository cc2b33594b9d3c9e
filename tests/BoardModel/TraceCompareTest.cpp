// A trace compared with another as it goes (what the image fuzz targets do
// with the host build's trace) must find every difference a comparison of
// the two kept traces finds, and name the first one.
#include <gtest/gtest.h>

#include "Base/Trace.h"

namespace {
TEST(TraceCompare, FindsTheFirstDifferenceOfKeptTraces) {
  const std::vector<std::string> Expected = {"io.r8 0x80 -> 0x1", "bs.LocateProtocol X -> EFI_SUCCESS",
                                             "io.w8 0x80 <- 0x2"};
  struct Case {
    const char *Name;
    std::vector<std::string> Entries;
    bool Same;
    size_t Index;
    std::optional<std::string> Text;
  };
  const Case Cases[] = {
      {"the same", Expected, true, 3, std::nullopt},
      {"shorter", {Expected[0], Expected[1]}, false, 2, std::nullopt},
      {"none at all", {}, false, 0, std::nullopt},
      {"longer", {Expected[0], Expected[1], Expected[2], "io.w8 0x80 <- 0x3"}, false, 3, "io.w8 0x80 <- 0x3"},
      {"one differs, the rest alike",
       {Expected[0], "bs.LocateProtocol X -> EFI_NOT_FOUND", Expected[2]},
       false,
       1,
       "bs.LocateProtocol X -> EFI_NOT_FOUND"},
      {"two differ", {"io.r8 0x80 -> 0x0", "other", Expected[2]}, false, 0, "io.r8 0x80 -> 0x0"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Trace Log;
    Log.CompareWith(Expected);
    for (const std::string &Entry : C.Entries)
      Log.Add([&] { return Entry; });
    EXPECT_EQ(Log.Matches(), C.Same);
    EXPECT_EQ(Log.Mismatch(), std::make_pair(C.Index, C.Text));
    EXPECT_TRUE(Log.All().empty()); // compared, not kept
    Trace Kept;
    for (const std::string &Entry : C.Entries)
      Kept.Add(Entry);
    EXPECT_EQ(Kept.All() == Expected, C.Same);
  }
}
} // namespace
