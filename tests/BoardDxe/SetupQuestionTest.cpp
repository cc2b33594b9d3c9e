// The setup questions handed over at the trigger, and the two host-bridge
// registers programmed at load: on both builds.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Guid/BoardGuids.h"
#include "LanBoard.h"

namespace {
using ::testing::ElementsAre;
using Question = SetupQuestionService::Question;

// Keeps entries that start with either prefix, in log order, so the exact lists below check the
// order of calls while other kinds of trace entry are ignored.
std::vector<std::string> Calls(const Trace &Log, size_t From) {
  std::vector<std::string> Out;
  for (const auto &Entry : Log.Since(From))
    if (Entry.rfind("bs.", 0) == 0 || Entry.rfind("setup-question.", 0) == 0) Out.push_back(Entry);
  return Out;
}

// The event that BoardDxe registered for the trigger: "event#N", checked to be
// created just before its registration.
std::string TriggerEvent(const Trace &Log) {
  // Searches the whole log, because the registration happened at load, before a test body takes
  // its first mark.
  const std::vector<std::string> &All = Log.All();
  const std::string Prefix = "bs.RegisterProtocolNotify SetupQuestionTriggerProtocol ";
  // Starts at 1 because a match also reads the entry before it.
  for (size_t Index = 1; Index < All.size(); Index++) {
    if (All[Index].rfind(Prefix, 0) != 0) continue;
    // The name runs from the end of the prefix to the next space: "... event#3 -> EFI_SUCCESS"
    // gives "event#3".
    std::string Event = All[Index].substr(Prefix.size(), All[Index].find(' ', Prefix.size()) - Prefix.size());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(All[Index - 1], "bs.CreateEvent type=0x200 tpl=8 -> EFI_SUCCESS " + Event);
    EXPECT_EQ(All[Index], Prefix + Event + " -> EFI_SUCCESS");
    return Event;
  }
  ADD_FAILURE() << "no registration for the trigger protocol";
  return "";
}

TEST(SetupQuestions, RegisteredAtLoadAndHandedOverOnceInOrder) {
  LanBoard::OnBothBuilds("", [](LanBoard &B) {
    std::string Event = TriggerEvent(B.Target.Log);
    B.Target.SetupQuestions.Install(B.DxePlatform(), B.Target.Dxe());
    // Counted before the trigger, so the drop of one checked at the end is the notification's own
    // event.
    size_t Events = B.Target.Dxe().LiveEventCount();
    size_t Mark = B.Target.Log.Mark();
    B.Target.SetupQuestions.InstallTrigger(B.DxePlatform(), B.Target.Dxe());
    // The second trigger must add no entry: the first run closed the event before doing anything
    // else.
    B.Target.SetupQuestions.InstallTrigger(B.DxePlatform(), B.Target.Dxe());
    EXPECT_THAT(Calls(B.Target.Log, Mark), ElementsAre("bs.CloseEvent " + Event + " -> EFI_SUCCESS",
                                                       "bs.LocateProtocol SetupQuestionProtocol -> EFI_SUCCESS",
                                                       "setup-question.ProcessQuestion \"Setup\" 1854 -> EFI_SUCCESS",
                                                       "setup-question.ProcessQuestion \"Setup\" 1855 -> EFI_SUCCESS",
                                                       "setup-question.ProcessQuestion \"Setup\" 1824 -> EFI_SUCCESS"));
    EXPECT_THAT(B.Target.SetupQuestions.Questions(),
                ElementsAre(Question{"Setup", 1854}, Question{"Setup", 1855}, Question{"Setup", 1824}));
    EXPECT_EQ(B.Target.Dxe().LiveEventCount(), Events - 1);
  });
}

TEST(SetupQuestions, NothingWhenTheServiceIsAbsentAtTheTrigger) {
  LanBoard::OnBothBuilds("", [](LanBoard &B) {
    std::string Event = TriggerEvent(B.Target.Log);
    size_t Mark = B.Target.Log.Mark();
    B.Target.SetupQuestions.InstallTrigger(B.DxePlatform(), B.Target.Dxe());
    // The service arrives only after the first trigger. The notification closed its event before
    // the lookup failed, so the next trigger does not retry and no question is handed over.
    B.Target.SetupQuestions.Install(B.DxePlatform(), B.Target.Dxe());
    B.Target.SetupQuestions.InstallTrigger(B.DxePlatform(), B.Target.Dxe());
    EXPECT_THAT(Calls(B.Target.Log, Mark), ElementsAre("bs.CloseEvent " + Event + " -> EFI_SUCCESS",
                                                       "bs.LocateProtocol SetupQuestionProtocol -> EFI_NOT_FOUND"));
    EXPECT_TRUE(B.Target.SetupQuestions.Questions().empty());
  });
}

// The driver's second CreateEvent is the trigger's (the S3 save library's
// lock event comes first): when it fails, nothing is registered for the
// trigger and nothing is ever handed over.
TEST(SetupQuestions, NothingRegisteredWhenTheEventCannotBeCreated) {
  const std::string Board =
      "dxe-failures: {services: [{service: CreateEvent, call: 2, status: EFI_OUT_OF_RESOURCES}]}\n";
  LanBoard::OnBothBuilds(Board, [](LanBoard &B) {
    const std::vector<std::string> &All = B.Target.Log.All();
    auto Failed =
        std::find(All.begin(), All.end(), "bs.CreateEvent type=0x200 tpl=8 -> EFI_OUT_OF_RESOURCES (injected)");
    ASSERT_NE(Failed, All.end());
    for (auto Line = Failed; Line != All.end(); ++Line)
      EXPECT_FALSE(Line->starts_with("bs.RegisterProtocolNotify")) << *Line;
    B.Target.SetupQuestions.Install(B.DxePlatform(), B.Target.Dxe());
    B.Target.SetupQuestions.InstallTrigger(B.DxePlatform(), B.Target.Dxe());
    EXPECT_TRUE(B.Target.SetupQuestions.Questions().empty());
  });
}

// The result is (Before & 0x8FFFFFFF) | 0x80000000: 0xF0000001 loses bits 30 to 28 and becomes
// 0x80000001, the low bits staying as they were.
TEST(ProgramIndirectRegisters, SetsBit31ClearsBits30To28InOrder) {
  const struct {
    uint32_t Before, After;
  } kCases[] = {{0, 0x80000000}, {0x7FFFFFFF, 0x8FFFFFFF}, {0xF0000001, 0x80000001}, {0x80000000, 0x80000000}};
  for (const auto &First : kCases) {
    // Pairs each case with the next, the last wrapping to the first, so the two registers start
    // with different values and a mix-up between them shows.
    const auto &Second = kCases[(&First - kCases + 1) % std::size(kCases)];
    // The start values go into the board description because the registers are programmed during
    // load; the lambda only inspects the outcome.
    LanBoard::OnBothBuilds("indirect-registers: {0x16F1C000: " + std::to_string(First.Before) +
                               ", 0x16F1C400: " + std::to_string(Second.Before) + "}\n",
                           [&](LanBoard &B) {
                             EXPECT_EQ(B.Target.Bridge.Register(0x16F1C000), First.After);
                             EXPECT_EQ(B.Target.Bridge.Register(0x16F1C400), Second.After);
                             // Requires one read and one write per register, the first finished
                             // before the second begins. The write is expected even when
                             // 0x80000000 is already right.
                             EXPECT_THAT(B.Target.Log.Matching("indirect."),
                                         ElementsAre("indirect.r 0x16F1C000 -> " + Hex(First.Before),
                                                     "indirect.w 0x16F1C000 <- " + Hex(First.After),
                                                     "indirect.r 0x16F1C400 -> " + Hex(Second.Before),
                                                     "indirect.w 0x16F1C400 <- " + Hex(Second.After)));
                           });
  }
}
} // namespace
