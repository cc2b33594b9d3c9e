// Board files are YAML restricted to what a board description needs: one
// document of maps with plain-text keys, lists and scalars, of bounded size
// and depth. Whatever falls outside is refused with the line that holds it,
// before a section ever reads it.
#pragma once
#include <cstddef>
#include <string>

#include <yaml-cpp/yaml.h>

constexpr size_t kMaxBoardFileBytes = 1 << 20;
constexpr unsigned kMaxBoardFileDepth = 32;
// Nodes a board file may hold, each counted every time the reader meets it:
// a node an alias refers to counts again at every alias. A text of at most
// kMaxBoardFileBytes holds fewer nodes than this without aliases, so only
// aliases that multiply the document reach it; the reader stops there rather
// than walk millions of copies.
constexpr size_t kMaxBoardFileNodes = 1 << 20;

// Parses Text as a board file's one document; throws BoardError naming the
// file, the line and column, and what is wrong.
YAML::Node ParseBoardFileYaml(const std::string &Text, const std::string &Path);
