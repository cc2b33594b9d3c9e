// A parsed board description and the reader that takes typed values out of
// it with positioned errors: what every section and script step reads with.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

class Board;

struct ScriptStep {
  std::string Name;
  YAML::Node Arguments; // the step's own map, or null
  std::string Where;    // file:line:column of the step
};

// Each step may take a page of the emulator's model memory for the parties
// it plays, and some take tens of milliseconds on the images: a script is
// bounded so that every one fits and ends promptly.
constexpr size_t kMaxScriptSteps = 256;

struct BoardFile {
  std::string Path;
  std::string Name;
  YAML::Node Root;
  std::vector<ScriptStep> Script;
};

// Reading typed values out of a description, with positioned errors.
class BoardFileReader {
public:
  explicit BoardFileReader(std::string Path) : Path(std::move(Path)) {}
  [[noreturn]] void Fail(const YAML::Node &Node, const std::string &Expected) const;
  std::string Where(const YAML::Node &Node) const;
  uint64_t Number(const YAML::Node &Node, const std::string &What, uint64_t Max = UINT64_MAX) const;
  std::string Text(const YAML::Node &Node, const std::string &What) const;
  bool Flag(const YAML::Node &Node, const std::string &What) const;
  // Raw bytes: a list of byte values, {text: ...} (the text's bytes) and
  // {byte: B, count: N} (N copies of B); at most Max bytes in all.
  std::vector<uint8_t> Bytes(const YAML::Node &Node, const std::string &What, size_t Max) const;
  // Checks that a map holds only the given keys.
  void Keys(const YAML::Node &Map, const std::string &What, const std::vector<std::string> &Allowed) const;
  const std::string Path;
};
