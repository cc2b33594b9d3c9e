// imagetool insert: a firmware file or a whole volume into a volume of a
// platform image.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

class InsertCommand {
public:
  explicit InsertCommand(CLI::App &App);
  bool Chosen() const { return Command->parsed(); }
  // Exit code: 0 done, 2 bad input (the reason on stderr).
  int Run() const;

private:
  CLI::App *Command;
  std::string In, Out, Into, Base;
  std::vector<std::string> Peim, Driver, Volume;
  bool Replace = false;
};
