/*
 * Runs each piece of work in a forked child and collects its report through a pipe and its error
 * output through an in-memory file. RunInChildren starts children up to the job limit, polls their
 * pipes until data, a close or the nearest deadline, drains what is ready with ReadSome, and calls
 * Finish once a pipe closes or time runs out. Finish reaps the process, so it must run at most
 * once per child; the destructor kills and reaps one that was never finished.
 */
#include "Command/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Base/BoardError.h"

namespace {
// The error output kept of a child: its last 64 KiB, enough for a sanitizer's report.
constexpr off_t kKeptErrorOutput = 64 * 1024;

// Runs in the child only, hence _exit on failure. A write may take just part of the text, so the
// loop goes on from what was sent.
void WriteAll(int Fd, const std::string &Text) {
  for (size_t Sent = 0; Sent < Text.size();) {
    ssize_t Count = write(Fd, Text.data() + Sent, Text.size() - Sent);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) _exit(3);
    Sent += size_t(Count);
  }
}

std::string ReadErrorOutput(int Fd) {
  off_t Size = lseek(Fd, 0, SEEK_END);
  if (Size <= 0) return "";
  // Only the tail is kept: of 100 KiB (102400 bytes), reading starts at 102400 - 65536 = 36864.
  off_t From = Size > kKeptErrorOutput ? Size - kKeptErrorOutput : 0;
  std::string Text(size_t(Size - From), '\0');
  ssize_t Got = pread(Fd, Text.data(), Text.size(), From);
  Text.resize(Got > 0 ? size_t(Got) : 0);
  if (From != 0) Text = "(earlier output cut)\n" + Text;
  return Text;
}
} // namespace

std::string ChildEnd::Describe() const {
  switch (Ended) {
  case How::Exited: return "exit status " + std::to_string(Code);
  case How::Signalled: return "signal " + std::to_string(Code) + " (" + strsignal(Code) + ")";
  case How::TimedOut: return "no end within its time limit";
  }
  return "?";
}

ChildProcess::ChildProcess(const std::function<std::string()> &Body, std::chrono::seconds Limit) : Limit(Limit) {
  int Fds[2];
  if (pipe(Fds) != 0) throw BoardError(std::string("cannot create a pipe for a child process: ") + strerror(errno));
  // A file, unlike a pipe, never blocks the child when full, so the parent can leave it unread
  // until the child has ended.
  Errors = memfd_create("child-stderr", MFD_CLOEXEC);
  if (Errors < 0) {
    close(Fds[0]), close(Fds[1]);
    throw BoardError(std::string("cannot create a file for a child's error output: ") + strerror(errno));
  }
  // Whatever the parent has buffered must not be written twice.
  std::fflush(nullptr);
  Pid = fork();
  if (Pid < 0) {
    close(Fds[0]), close(Fds[1]), close(Errors);
    throw BoardError(std::string("cannot start a child process: ") + strerror(errno));
  }
  if (Pid == 0) {
    close(Fds[0]);
    dup2(Errors, STDERR_FILENO);
    std::string Text;
    try {
      Text = Body();
    } catch (const std::exception &Error) {
      std::fprintf(stderr, "%s\n", Error.what());
      _exit(4);
    }
    // The report goes out only after Body returns, so a child that crashes midway leaves an empty
    // one.
    WriteAll(Fds[1], Text);
    std::fflush(stderr);
    // _exit skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  // While the parent held the write end, read would never see end of file. Closing it here also
  // keeps later children from inheriting it.
  close(Fds[1]);
  Pipe = Fds[0];
  Until = std::chrono::steady_clock::now() + Limit;
}

ChildProcess::~ChildProcess() {
  if (Pid > 0) {
    kill(Pid, SIGKILL);
    while (waitpid(Pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (Pipe >= 0) close(Pipe);
  if (Errors >= 0) close(Errors);
}

bool ChildProcess::ReadSome() {
  char Buffer[4096];
  ssize_t Count = read(Pipe, Buffer, sizeof Buffer);
  // An interrupted read says nothing about the pipe, so it counts as still open; end of file and
  // other errors both count as closed.
  if (Count < 0 && errno == EINTR) return true;
  if (Count <= 0) return false;
  Report.append(Buffer, size_t(Count));
  return true;
}

ChildEnd ChildProcess::Finish() {
  ChildEnd End;
  const bool Late = std::chrono::steady_clock::now() >= Until;
  // Until waitpid reaps the child its pid cannot be reused, so this signal cannot hit another
  // process, even if the child has already exited.
  if (Late) kill(Pid, SIGKILL);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // Tells the destructor that nothing is left to kill or reap.
  Pid = -1;
  if (Late) {
    End.Ended = ChildEnd::How::TimedOut;
    End.Code = int(Limit.count());
  } else if (WIFSIGNALED(Status)) {
    End.Ended = ChildEnd::How::Signalled;
    End.Code = WTERMSIG(Status);
  } else {
    End.Code = WEXITSTATUS(Status);
  }
  End.Report = std::move(Report);
  End.ErrorOutput = ReadErrorOutput(Errors);
  return End;
}

ChildEnd RunInChild(const std::function<std::string()> &Body, std::chrono::seconds Limit) {
  ChildEnd End;
  RunInChildren(
      1, 1, [&](size_t) { return Body(); }, Limit, [&](size_t, ChildEnd Ended) { End = std::move(Ended); });
  return End;
}

void RunInChildren(size_t Count, unsigned Jobs, const std::function<std::string(size_t)> &Body,
                   std::chrono::seconds Limit, const std::function<void(size_t, ChildEnd)> &Done) {
  struct Running {
    size_t Index;
    std::unique_ptr<ChildProcess> Child;
  };
  std::vector<Running> Busy;
  size_t Next = 0;
  while (Next < Count || !Busy.empty()) {
    // With Jobs 0 one child still runs at a time, so Busy is not empty when front() is called
    // below.
    while (Next < Count && Busy.size() < std::max(1u, Jobs)) {
      const size_t Index = Next++;
      Busy.push_back({Index, std::make_unique<ChildProcess>([&Body, Index] { return Body(Index); }, Limit)});
    }
    std::vector<pollfd> Waits;
    auto Soonest = Busy.front().Child->Deadline();
    for (const Running &R : Busy) {
      Waits.push_back({R.Child->ReportFd(), POLLIN, 0});
      Soonest = std::min(Soonest, R.Child->Deadline());
    }
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Soonest - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so a deadline already past becomes 0.
    int Ready = poll(Waits.data(), Waits.size(), int(std::max<int64_t>(Left.count(), 0)));
    if (Ready < 0 && errno != EINTR) throw BoardError(std::string("waiting for child processes: ") + strerror(errno));
    const auto Now = std::chrono::steady_clock::now();
    // Going from the last slot down, an erase shifts only slots already handled, and Busy[Slot]
    // still matches Waits[Slot].
    for (size_t Slot = Busy.size(); Slot-- > 0;) {
      bool Over = Now >= Busy[Slot].Child->Deadline();
      if (Ready > 0 && Waits[Slot].revents != 0) Over |= !Busy[Slot].Child->ReadSome();
      if (!Over) continue;
      Running Ended = std::move(Busy[Slot]);
      Busy.erase(Busy.begin() + std::ptrdiff_t(Slot));
      Done(Ended.Index, Ended.Child->Finish());
    }
  }
}
