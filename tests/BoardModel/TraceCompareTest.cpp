// A trace compared with another as it goes (what the image fuzz targets do
// with the host build's trace) must find every difference a comparison of
// the two kept traces finds, and name the first one. Device accesses are
// kept as their fields: they read as the same text, and compare with each
// other and with text entries as their texts would.
#include <gtest/gtest.h>

#include "Base/Trace.h"

namespace {
// An entry to add: a device access, or a text.
struct Entry {
  std::optional<std::tuple<Trace::Space, bool, unsigned, uint64_t, uint64_t>> Access;
  std::string Text;
};
Entry Io(bool Write, uint64_t Port, uint64_t Value) { return {{{Trace::Space::Io, Write, 1, Port, Value}}, ""}; }
Entry Mmio32(uint64_t Address, uint64_t Value) { return {{{Trace::Space::Mmio, false, 4, Address, Value}}, ""}; }
Entry Text(std::string Words) { return {std::nullopt, std::move(Words)}; }

void AddTo(Trace &Log, const Entry &E) {
  if (!E.Access) return Log.Add([&] { return E.Text; });
  const auto &[Kind, Write, Size, Where, Value] = *E.Access;
  Log.AddAccess(Kind, Write, Size, Where, Value);
}

TEST(TraceCompare, AccessesReadAsTheirText) {
  Trace Log;
  for (const Entry &E : {Io(false, 0x80, 1), Text("bs.Stall 10"), Io(true, 0x3F8, 0x41), Mmio32(0xE0010000, 0)})
    AddTo(Log, E);
  EXPECT_EQ(Log.Size(), 4u);
  EXPECT_EQ(Log.At(2), "io.w8 0x3F8 <- 0x41");
  EXPECT_EQ(Log.At(1), "bs.Stall 10");
  EXPECT_EQ(Log.All(), (std::vector<std::string>{"io.r8 0x80 -> 0x1", "bs.Stall 10", "io.w8 0x3F8 <- 0x41",
                                                 "mmio.r32 0xE0010000 -> 0x0"}));
  EXPECT_EQ(Log.Since(2), (std::vector<std::string>{"io.w8 0x3F8 <- 0x41", "mmio.r32 0xE0010000 -> 0x0"}));
  AddTo(Log, Io(false, 0x81, 2));
  EXPECT_EQ(Log.Matching("io.r"), (std::vector<std::string>{"io.r8 0x80 -> 0x1", "io.r8 0x81 -> 0x2"}));
}

TEST(TraceCompare, FindsTheFirstDifferenceOfKeptTraces) {
  const std::vector<Entry> Expected = {Io(false, 0x80, 1), Text("bs.LocateProtocol X -> EFI_SUCCESS"),
                                       Io(true, 0x80, 2)};
  struct Case {
    const char *Name;
    std::vector<Entry> Entries;
    bool Same;
    size_t Index;
    std::optional<std::string> Text;
  };
  const Case Cases[] = {
      {"the same", Expected, true, 3, std::nullopt},
      {"the same words, as texts",
       {Text("io.r8 0x80 -> 0x1"), Expected[1], Text("io.w8 0x80 <- 0x2")},
       true,
       3,
       std::nullopt},
      {"shorter", {Expected[0], Expected[1]}, false, 2, std::nullopt},
      {"none at all", {}, false, 0, std::nullopt},
      {"longer", {Expected[0], Expected[1], Expected[2], Io(true, 0x80, 3)}, false, 3, "io.w8 0x80 <- 0x3"},
      {"one differs, the rest alike",
       {Expected[0], Text("bs.LocateProtocol X -> EFI_NOT_FOUND"), Expected[2]},
       false,
       1,
       "bs.LocateProtocol X -> EFI_NOT_FOUND"},
      {"another value", {Io(false, 0x80, 0), Expected[1], Expected[2]}, false, 0, "io.r8 0x80 -> 0x0"},
      {"another port", {Expected[0], Expected[1], Io(true, 0x81, 2)}, false, 2, "io.w8 0x81 <- 0x2"},
      {"a read for a write", {Expected[0], Expected[1], Io(false, 0x80, 2)}, false, 2, "io.r8 0x80 -> 0x2"},
      {"another width",
       {Expected[0], Expected[1], {{{Trace::Space::Io, true, 2, 0x80, 2}}, ""}},
       false,
       2,
       "io.w16 0x80 <- 0x2"},
      {"memory for a port",
       {{{{Trace::Space::Mmio, false, 1, 0x80, 1}}, ""}, Expected[1], Expected[2]},
       false,
       0,
       "mmio.r8 0x80 -> 0x1"},
      {"an access for a text", {Expected[0], Io(false, 0x80, 1), Expected[2]}, false, 1, "io.r8 0x80 -> 0x1"},
      {"two differ", {Text("io.r8 0x80 -> 0x0"), Text("other"), Expected[2]}, false, 0, "io.r8 0x80 -> 0x0"},
  };
  Trace Theirs;
  for (const Entry &E : Expected)
    AddTo(Theirs, E);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Trace Log;
    Log.CompareWith(Theirs);
    for (const Entry &E : C.Entries)
      AddTo(Log, E);
    EXPECT_EQ(Log.Matches(), C.Same);
    EXPECT_EQ(Log.Mismatch(), std::make_pair(C.Index, C.Text));
    EXPECT_TRUE(Log.All().empty()); // compared, not kept
    Trace Kept;
    for (const Entry &E : C.Entries)
      AddTo(Kept, E);
    EXPECT_EQ(Kept.All() == Theirs.All(), C.Same);
  }
}
} // namespace
