// Work run in a forked child process, so that a crash, a hang or corrupted
// memory costs that one piece of work and not the program: the child sends
// back a report through a pipe, and its error output (a sanitizer's report,
// say) is kept for whoever shows the outcome.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

struct ChildEnd {
  enum class How { Exited, Signalled, TimedOut };
  How Ended = How::Exited;
  int Code = 0;            // the exit status, or the signal
  std::string Report;      // what the child's body returned
  std::string ErrorOutput; // what the child wrote to its standard error (the end of it, when long)
  bool Clean() const { return Ended == How::Exited && Code == 0; }
  // "exit status 3", "signal 6 (Aborted)", "no end within 60 s"
  std::string Describe() const;
};

// One child running Body; Body's text is its report. A Body that throws
// ends the child with exit status 4 and the exception's text on its error output.
class ChildProcess {
public:
  ChildProcess(const std::function<std::string()> &Body, std::chrono::seconds Limit);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  int ReportFd() const { return Pipe; }
  // One read of the report pipe, once poll says it is ready; false once the child closed it.
  bool ReadSome();
  std::chrono::steady_clock::time_point Deadline() const { return Until; }
  // Waits for the child (killing it when past its deadline) and collects its end.
  ChildEnd Finish();

private:
  pid_t Pid = -1;
  int Pipe = -1, Errors = -1;
  std::chrono::seconds Limit;
  std::chrono::steady_clock::time_point Until;
  std::string Report;
};

// Runs Body in one child and waits for it.
ChildEnd RunInChild(const std::function<std::string()> &Body, std::chrono::seconds Limit);

// Runs Body(0) ... Body(Count - 1), each in its own child, at most Jobs at a
// time; Done(Index, End) sees each end in this process, in the order they come.
void RunInChildren(size_t Count, unsigned Jobs, const std::function<std::string(size_t)> &Body,
                   std::chrono::seconds Limit, const std::function<void(size_t, ChildEnd)> &Done);
