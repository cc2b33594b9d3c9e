// The board identifier: read from device 0x39 behind channel 0x10 in up to
// ten attempts and published in PcdBoardIdentifier (584).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardPei/BoardPei.h"
#include "PeiBoard.h"

namespace {
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs the board identifier callback against a simulated bus and compares the calls it traces.
// RunEntry registers the callback and installing the bus-access PPI fires it; Mark, taken between
// the two, limits the comparison to what the callback did. Most scenarios run on both builds,
// which must give the same trace. Bus faults written into the board file drive the retries.
const char *const kSelect = "bus.WriteByte 5:0x71[0] <- 0x10 -> EFI_SUCCESS";
const char *const kDeselect = "bus.WriteByte 5:0x71[0] <- 0x0 -> EFI_SUCCESS";

// Faults is pasted into the YAML as it stands, so it must be a complete flow list such as
// "[{access: read, device: 0x39}]". The byte is what register 0 of the device holds.
std::string Board39(unsigned Byte, const std::string &Faults = "[]") {
  return "bus-5: {devices: {0x39: {0: " + std::to_string(Byte) + "}}, faults: " + Faults + "}";
}

// The order matters here: the channel is still selected while the PCD is written and is released
// last. 0xA5 is bit 7 plus 0x25, so the published value is 0x80000 + 0x25 = 0x80025.
TEST(BoardIdNotify, SuccessfulRunSelectsReadsPublishesThenDeselects) {
  ExpectSamePeiTraceOnBothBuilds(Board39(0xA5), [](PeiBoard &B) {
    B.RunEntry();
    size_t Mark = B.Mark();
    B.InstallBusAccess();
    EXPECT_THAT(B.Calls(Mark),
                ElementsAre("pei.notify BusAccessPpi begin", "pei.LocatePpi BusAccessPpi 0 -> EFI_SUCCESS", kSelect,
                            "bus.ReadByte 5:0x39[0] -> 0xA5 EFI_SUCCESS", "pei.LocatePpi PcdPpi 0 -> EFI_SUCCESS",
                            "pcd.Set32 584 <- 0x80025", kDeselect, "pei.notify BusAccessPpi end -> EFI_SUCCESS"));
  });
}

TEST(BoardIdNotify, EncodesBit7AsBit19AndKeepsTheLowSevenBits) {
  const struct {
    unsigned Byte, Value;
  } kCases[] = {{0x00, 0x0}, {0x7F, 0x7F}, {0x80, 0x80000}, {0xFF, 0x8007F}, {0xA5, 0x80025}};
  for (const auto &Case : kCases) {
    SCOPED_TRACE(testing::Message() << "byte " << Case.Byte);
    ExpectSamePeiTraceOnBothBuilds(Board39(Case.Byte), [&](PeiBoard &B) {
      B.RunEntry();
      B.InstallBusAccess();
      EXPECT_EQ(B.Target.PeiPcd.Peek(584), Case.Value);
      // For byte 0x00 the published value is 0, which an entry that was never written also shows,
      // so the value alone would not prove the write.
      EXPECT_TRUE(B.Target.PeiPcd.WasSet(584));
    });
  }
}

// Each attempt selects the channel again; a failed select skips that
// attempt's read. Ten failures leave the PCD entry and the channel as they are.
TEST(BoardIdNotify, RetriesUpToTenAttempts) {
  // A fault with a count hits that many matching accesses and then clears; without one it stays.
  // In the case of 5 and 4, attempts 1 to 5 fail at the select and read nothing, 6 to 9 fail at
  // the read, and attempt 10 succeeds: 10 selects, 5 reads.
  const struct {
    const char *Faults;
    unsigned Selects, Reads;
    bool Published;
    const char *Result;
  } kCases[] = {
      {"[{access: read, device: 0x39, count: 9}]", 10, 10, true, "EFI_SUCCESS"},
      {"[{access: read, device: 0x39}]", 10, 10, false, "EFI_DEVICE_ERROR"},
      {"[{access: read, device: 0x39, status: EFI_NOT_READY}]", 10, 10, false, "EFI_NOT_READY"},
      {"[{access: write, device: 0x71, value: 0x10}]", 10, 0, false, "EFI_DEVICE_ERROR"},
      {"[{access: write, device: 0x71, value: 0x10, count: 1}]", 2, 1, true, "EFI_SUCCESS"},
      {"[{access: write, device: 0x71, value: 0x10, count: 5}, {access: read, device: 0x39, count: 4}]", 10, 5, true,
       "EFI_SUCCESS"},
      // A warning counts as success and is what the callback returns.
      {"[{access: read, device: 0x39, status: 0x2}]", 1, 1, true, "EFI_WARN_DELETE_FAILURE"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Faults);
    ExpectSamePeiTraceOnBothBuilds(Board39(0x12, Case.Faults), [&](PeiBoard &B) {
      B.RunEntry();
      size_t Mark = B.Mark();
      B.InstallBusAccess();
      std::vector<std::string> Calls = B.Calls(Mark);
      EXPECT_EQ(B.Calls("bus.WriteByte 5:0x71[0] <- 0x10", Mark).size(), Case.Selects);
      EXPECT_EQ(B.Calls("bus.ReadByte 5:0x39[0]", Mark).size(), Case.Reads);
      // One entry at most: the callback sets the PCD once and does not read it back.
      EXPECT_EQ(B.Calls("pcd.", Mark).size(), Case.Published ? 1u : 0u);
      EXPECT_EQ(B.Calls("bus.WriteByte 5:0x71[0] <- 0x0 ", Mark).size(), Case.Published ? 1u : 0u);
      EXPECT_EQ(B.Target.PeiPcd.Peek(584), Case.Published ? 0x12u : 0u);
      EXPECT_EQ(Calls.back(), std::string("pei.notify BusAccessPpi end -> ") + Case.Result);
    });
  }
}

TEST(BoardIdNotify, AcceptsAReadThatFirstSucceedsOnTheTenthAttempt) {
  ExpectSamePeiTraceOnBothBuilds(Board39(0x80, "[{access: read, device: 0x39, count: 9}]"), [](PeiBoard &B) {
    B.RunEntry();
    size_t Mark = B.Mark();
    B.InstallBusAccess();
    std::vector<std::string> Expected = {"pei.notify BusAccessPpi begin",
                                         "pei.LocatePpi BusAccessPpi 0 -> EFI_SUCCESS"};
    // No deselect appears between attempts; the next select simply follows the failed read.
    for (int Attempt = 0; Attempt < 9; Attempt++) {
      Expected.push_back(kSelect);
      Expected.push_back("bus.ReadByte 5:0x39[0] -> EFI_DEVICE_ERROR");
    }
    Expected.insert(Expected.end(),
                    {kSelect, "bus.ReadByte 5:0x39[0] -> 0x80 EFI_SUCCESS", "pei.LocatePpi PcdPpi 0 -> EFI_SUCCESS",
                     "pcd.Set32 584 <- 0x80000", kDeselect, "pei.notify BusAccessPpi end -> EFI_SUCCESS"});
    EXPECT_THAT(B.Calls(Mark), ElementsAreArray(Expected));
  });
}

// Installed before the entry point runs, the bus-access PPI makes the
// callback run inside the NotifyPpi that registers it.
TEST(BoardIdNotify, RunsInsideNotifyPpiWhenThePpiIsAlreadyInstalled) {
  ExpectSamePeiTraceOnBothBuilds("", [](PeiBoard &B) {
    B.InstallBusAccess();
    // Unlike in the other tests, the mark comes before RunEntry, because the callback now runs
    // inside it.
    size_t Mark = B.Mark();
    B.RunEntry();
    std::vector<std::string> Calls = B.Calls(Mark);
    ASSERT_GE(Calls.size(), 3u);
    EXPECT_EQ(Calls[0], "pei.NotifyPpi BusAccessPpi (0x80000020) -> EFI_SUCCESS");
    EXPECT_EQ(Calls[1], "pei.notify BusAccessPpi begin");
    auto End = std::find(Calls.begin(), Calls.end(), "pei.notify BusAccessPpi end -> EFI_SUCCESS");
    ASSERT_NE(End, Calls.end());
    // The second registration follows the end of the first callback, so the board identifier is
    // published before the entry point goes on to register the device set-up.
    EXPECT_EQ(*(End + 1), "pei.NotifyPpi ChannelApplyPpi (0x80000020) -> EFI_SUCCESS");
    EXPECT_EQ(B.Target.PeiPcd.Peek(584), 0x80025u);
    // A second instance is reported too, and read again.
    B.InstallBusAccess();
    // Counted without a mark, over the whole trace: one write from RunEntry and one from the
    // second installation.
    EXPECT_EQ(B.Calls("pcd.Set32 584").size(), 2u);
  });
}

// The missing PCD PPI is not reported to the caller: the callback still releases the channel and
// returns EFI_SUCCESS.
TEST(BoardIdNotify, WithoutPcdPpiReadsAndDeselectsButWritesNoPcd) {
  ExpectSamePeiTraceOnBothBuilds("pei: {pcd-ppi: false}", [](PeiBoard &B) {
    B.RunEntry();
    size_t Mark = B.Mark();
    B.InstallBusAccess();
    EXPECT_THAT(B.Calls(Mark),
                ElementsAre("pei.notify BusAccessPpi begin", "pei.LocatePpi BusAccessPpi 0 -> EFI_SUCCESS", kSelect,
                            "bus.ReadByte 5:0x39[0] -> 0xA5 EFI_SUCCESS", "pei.LocatePpi PcdPpi 0 -> EFI_NOT_FOUND",
                            kDeselect, "pei.notify BusAccessPpi end -> EFI_SUCCESS"));
    EXPECT_FALSE(B.Target.PeiPcd.WasSet(584));
  });
}

// Host build only: the callbacks called with no bus-access PPI installed.
TEST(BoardPeiCallbacks, ReturnTheLookupStatusWhenTheBusAccessPpiIsMissing) {
  // Both callbacks look up the bus-access PPI themselves and return before using the descriptor or
  // PPI arguments, so NULL will do for those. The services pointer must be real, since the lookup
  // goes through it.
  for (auto Callback : {BoardIdNotify, DeviceSetupNotify}) {
    PeiBoard B;
    auto Services = reinterpret_cast<EFI_PEI_SERVICES **>(B.Pei().Services());
    EXPECT_EQ(Callback(Services, nullptr, nullptr), EFI_NOT_FOUND);
    EXPECT_THAT(B.Calls(), ElementsAre("pei.LocatePpi BusAccessPpi 0 -> EFI_NOT_FOUND"));
  }
}
} // namespace
