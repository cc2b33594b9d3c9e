// Runs a program of the build through the shell and collects what it printed
// (standard output and error together) and how it exited.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

struct CommandResult {
  int ExitCode = -1; // -1 when the program did not exit normally (a signal)
  std::string Output;
};

inline CommandResult RunCommand(const std::string &Command) {
  CommandResult Result;
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return Result;
  char Buffer[4096];
  for (size_t Got; (Got = fread(Buffer, 1, sizeof Buffer, Pipe)) != 0;)
    Result.Output.append(Buffer, Got);
  int Status = pclose(Pipe);
  if (WIFEXITED(Status)) Result.ExitCode = WEXITSTATUS(Status);
  return Result;
}
