// The debug print dispatcher: the switch, the level filters (fresh for every
// channel), the table walk and the channel set-up at load.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/Debug/DebugChannel.h"
#include "BoardDxe/Debug/DebugLib.h"
#include "HostBoard.h"

namespace {
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the test channels saw, as "<channel> <operation>" lines.
std::vector<std::string> gCalls;
// One entry per Write call, in call order across the channels, so index 0 belongs to the first
// channel that wrote.
std::vector<std::string> gMessages;
std::vector<UINTN> gLengths;
std::vector<std::string> gFirstBytes; // the two bytes a channel may read even for Length 0
bool gEnabled[3];
// Bit 0 is absent from kDefaultFilter, so a level of 0x1 can reach channel 1 only through this
// replacement.
constexpr UINT64 kOwnFilter = 0x1;

// The call is logged before the answer is returned, so a disabled channel still shows up in
// gCalls.
template <int N> BOOLEAN EFIAPI IsEnabled() {
  gCalls.push_back(std::to_string(N) + " IsEnabled");
  return gEnabled[N];
}
template <int N> VOID EFIAPI Init() { gCalls.push_back(std::to_string(N) + " Init"); }
// Channel 1 replaces the filter with its own; the others keep it.
template <int N> BOOLEAN EFIAPI CustomizeFilter(UINT64 *Filter) {
  // Logged before the filter is overwritten, so the line shows the value the dispatcher passed in.
  gCalls.push_back(std::to_string(N) + " CustomizeFilter " + Hex(*Filter));
  if (N != 1) return FALSE;
  *Filter = kOwnFilter;
  return TRUE;
}
template <int N> VOID EFIAPI Write(CHAR8 *Message, UINTN Length) {
  gCalls.push_back(std::to_string(N) + " Write");
  // Built from Length rather than from the terminating NUL, so a wrong length would show in the
  // text.
  gMessages.emplace_back(Message, Length);
  gLengths.push_back(Length);
  gFirstBytes.emplace_back(Message, 2);
}
// The callbacks take no context argument, so the channel number has to be a template parameter,
// which gives each channel its own functions.
template <int N> constexpr DEBUG_OUTPUT_CHANNEL kChannel = {IsEnabled<N>, Init<N>, CustomizeFilter<N>, Write<N>};

// The null entry ends the table walk.
DEBUG_CHANNEL_TABLE_ENTRY kTable[] = {&kChannel<0>, &kChannel<1>, &kChannel<2>, nullptr};
// The bits that matter below: 3 (0x8) and 50 are set, 0 and 1 are clear.
constexpr UINT64 kDefaultFilter = 0x100401008A300408ull;

VOID EFIAPI Dispatch(BOOLEAN PrintEnabled, UINT64 ErrorLevel, CONST CHAR8 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  DebugDispatch(kTable, PrintEnabled, kDefaultFilter, ErrorLevel, Format, Arguments);
  VA_END(Arguments);
}

// The channel callbacks are plain functions and can only record into globals, so the fixture must
// reset these before each test.
class Dispatcher : public testing::Test {
protected:
  void SetUp() override {
    gCalls.clear();
    gMessages.clear();
    gLengths.clear();
    gFirstBytes.clear();
    gEnabled[0] = gEnabled[1] = gEnabled[2] = true;
  }
  // Reduces the log to the Write lines, keeping their order, for tests that don't care about the
  // queries in between.
  std::vector<std::string> Writes() const {
    std::vector<std::string> Out;
    for (const auto &Call : gCalls)
      if (Call.ends_with("Write")) Out.push_back(Call);
    return Out;
  }
};

// All level bits are set, so only the switch can stop the message. Not even IsEnabled is called.
TEST_F(Dispatcher, DoesNothingWhilePrintingIsSwitchedOff) {
  Dispatch(FALSE, ~0ull, "%a", "text");
  EXPECT_THAT(gCalls, IsEmpty());
}

// The first three IsEnabled calls are a scan for an enabled channel; the second walk asks each
// channel again before using it. Level 0x8 meets the default filter in channel 0, but 0x8 & 0x1 is
// 0 in channel 1, and channel 2 is off.
TEST_F(Dispatcher, GivesEveryChannelAFreshDefaultFilterAndWritesWhenALevelBitIsShared) {
  gEnabled[2] = false;
  Dispatch(TRUE, 0x8, "n=%d\n", 5);
  EXPECT_THAT(gCalls, ElementsAre("0 IsEnabled", "1 IsEnabled", "2 IsEnabled", "0 IsEnabled",
                                  "0 CustomizeFilter " + Hex(kDefaultFilter), "0 Write", "1 IsEnabled",
                                  "1 CustomizeFilter " + Hex(kDefaultFilter), "2 IsEnabled"));
  EXPECT_THAT(gMessages, ElementsAre("n=5\r\n"));
}

TEST_F(Dispatcher, AChannelWithItsOwnFilterSeesOnlyWhatItAdmits) {
  Dispatch(TRUE, kOwnFilter, "own");        // only channel 1 admits bit 0
  Dispatch(TRUE, 0x0004000000000000, "s3"); // bit 50: the default filter
  Dispatch(TRUE, 0x2, "none");              // admitted by no filter
  // Level 0 shares no bit with a filter, yet CustomizeFilter is still called, which is why the
  // count at the end is 4 and not 3.
  Dispatch(TRUE, 0, "zero");
  EXPECT_THAT(Writes(), ElementsAre("1 Write", "0 Write", "2 Write"));
  EXPECT_THAT(gMessages, ElementsAre("own", "s3", "s3"));
  // The channel after the customising one starts from the default again.
  EXPECT_EQ(std::count(gCalls.begin(), gCalls.end(), "2 CustomizeFilter " + Hex(kDefaultFilter)), 4);
}

// Level 0x9 passes channels 0 and 2 by bit 3 and channel 1 by bit 0, so three writes are expected.
TEST_F(Dispatcher, CutsLongMessagesAt511Characters) {
  std::string Long(600, 'm');
  Dispatch(TRUE, 0x9, "%a", Long.c_str());
  ASSERT_EQ(gMessages.size(), 3u);
  EXPECT_EQ(gLengths[0], 511u);
  EXPECT_EQ(gMessages[0], Long.substr(0, 511));
}

// A null format doesn't suppress the writes; the channels get an empty message whose first two
// bytes must be readable and zero.
TEST_F(Dispatcher, StillCallsTheChannelsWithLengthZeroForANullFormat) {
  Dispatch(TRUE, 0x9, nullptr);
  EXPECT_THAT(gLengths, ElementsAre(0u, 0u, 0u));
  EXPECT_THAT(gFirstBytes, Each(std::string(2, '\0')));
}

TEST_F(Dispatcher, SkipsTheWritesWhenNoChannelIsEnabled) {
  gEnabled[0] = gEnabled[1] = gEnabled[2] = false;
  Dispatch(TRUE, ~0ull, "x");
  EXPECT_THAT(gCalls, ElementsAre("0 IsEnabled", "1 IsEnabled", "2 IsEnabled"));
}

// Set-up also scans first and then walks the table again, so with all channels off only the scan
// is logged.
TEST_F(Dispatcher, InitialisesOnlyTheEnabledChannelsAndNoneWhenAllAreOff) {
  gEnabled[1] = false;
  DebugInitChannels(kTable);
  EXPECT_THAT(gCalls, ElementsAre("0 IsEnabled", "1 IsEnabled", "2 IsEnabled", "0 IsEnabled", "0 Init", "1 IsEnabled",
                                  "2 IsEnabled", "2 Init"));
  gCalls.clear();
  gEnabled[0] = gEnabled[2] = false;
  DebugInitChannels(kTable);
  EXPECT_THAT(gCalls, ElementsAre("0 IsEnabled", "1 IsEnabled", "2 IsEnabled"));
}

// The 300 entries keep the walk inside the vector when it stops at 255. The count also shows that
// the scan goes on past an enabled channel, since the first entry already answers TRUE.
TEST_F(Dispatcher, WalksAtMost255ChannelsOfATableWithoutTerminator) {
  std::vector<const DEBUG_OUTPUT_CHANNEL *> Unterminated(300, &kChannel<0>);
  EXPECT_TRUE(AnyDebugChannelEnabled(Unterminated.data()));
  EXPECT_EQ(gCalls.size(), 255u);
}

TEST(DebugOutput, TableAndSwitchesOfThisBuild) {
  HostBoard B; // the mailbox channel reads the processor's debug registers
  DEBUG_CHANNEL_TABLE_ENTRY *Table = nullptr;
  GetDebugChannelTable(&Table);
  // Reads the four channels and the terminator, so a table with fewer than five entries would be
  // overrun here.
  EXPECT_THAT(std::vector<const DEBUG_OUTPUT_CHANNEL *>(Table, Table + 5),
              ElementsAre(&mPortRedirectChannel, &mMailboxChannel, &mSerialChannel, &mFifoSerialChannel, nullptr));
  EXPECT_EQ(DEBUG_REDIRECT_PORT, 0x80);
  EXPECT_EQ(DEBUG_PRINT_ENABLED, DEBUG_PRINT_ENABLED_VALUE);
  EXPECT_EQ(DEBUG_PRINT_FILTER, 0x100401008A300408ull);
  EXPECT_EQ(DEBUG_MAILBOX_ENABLED, TRUE);
  EXPECT_EQ(DEBUG_SERIAL_BASE, 0x3F8u);
  EXPECT_TRUE(mFifoSerialChannel.IsEnabled());
  // Start-up walks this table too; only printing uses the write path.
  for (const DEBUG_OUTPUT_CHANNEL *Channel :
       {&mPortRedirectChannel, &mMailboxChannel, &mSerialChannel, &mFifoSerialChannel}) {
    EXPECT_TRUE(Channel->IsEnabled != nullptr && Channel->Init != nullptr);
    // The two printing callbacks are null when the build has printing off, so code that calls them
    // must depend on the same switch.
    EXPECT_EQ(Channel->Write != nullptr, DEBUG_PRINT_ENABLED_VALUE != 0);
    EXPECT_EQ(Channel->CustomizeFilter != nullptr, DEBUG_PRINT_ENABLED_VALUE != 0);
  }
  EXPECT_EQ(DebugOutputInit(), EFI_SUCCESS);
}
} // namespace
