// Work run in child processes: the report comes back whole, a child that
// dies or never ends is told apart from one that finished, and what it wrote
// to its standard error is kept (a sanitizer's report would be lost otherwise).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unistd.h>

#include "Command/ChildProcess.h"

namespace {
using namespace std::chrono_literals;

TEST(ChildProcess, EndsAreToldApartAndErrorOutputIsKept) {
  const struct {
    const char *What;
    std::function<std::string()> Body;
    ChildEnd::How Ended;
    int Code;
    std::string Report, ErrorOutput;
  } kCases[] = {
      {"a report larger than a pipe holds", [] { return std::string(300000, 'r'); }, ChildEnd::How::Exited, 0,
       std::string(300000, 'r'), ""},
      {"an abort after a report on standard error",
       [] {
         std::fputs("==1==ERROR: something bad\n", stderr);
         std::abort();
         return std::string();
       },
       ChildEnd::How::Signalled, SIGABRT, "", "==1==ERROR: something bad\n"},
      {"an exception", []() -> std::string { throw std::runtime_error("no board"); }, ChildEnd::How::Exited, 4, "",
       "no board\n"},
      {"no end",
       [] {
         for (;;)
           pause();
         return std::string();
       },
       ChildEnd::How::TimedOut, 1, "", ""},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.What);
    ChildEnd End = RunInChild(Case.Body, 1s);
    EXPECT_EQ(End.Ended, Case.Ended) << End.Describe();
    EXPECT_EQ(End.Code, Case.Code);
    EXPECT_TRUE(End.Report == Case.Report) << End.Report.size() << " bytes of report";
    EXPECT_EQ(End.ErrorOutput, Case.ErrorOutput);
    EXPECT_EQ(End.Clean(), Case.Ended == ChildEnd::How::Exited && Case.Code == 0);
  }
}

// Several at a time, every piece of work ends once with its own report,
// and a hung one does not hold up the others past its limit.
TEST(ChildProcess, ManyAtATimeEachEndOnce) {
  std::vector<std::string> Reports(9);
  std::set<size_t> Seen;
  const auto Start = std::chrono::steady_clock::now();
  RunInChildren(
      Reports.size(), 3,
      [](size_t Index) {
        if (Index == 4)
          for (;;)
            pause();
        usleep(useconds_t(20000 * (Index % 3)));
        return "work " + std::to_string(Index);
      },
      1s,
      [&](size_t Index, ChildEnd End) {
        EXPECT_TRUE(Seen.insert(Index).second) << Index;
        Reports[Index] = End.Ended == ChildEnd::How::TimedOut ? "timed out" : End.Report;
      });
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 3s);
  for (size_t Index = 0; Index < Reports.size(); Index++)
    EXPECT_EQ(Reports[Index], Index == 4 ? "timed out" : "work " + std::to_string(Index));
}
} // namespace
