// What the suite's coverage of the images is held to, read from one reviewed
// YAML file: per image file, the least share of its basic blocks that must
// run, and the blocks that no caller can reach, each with its reason.
//
// An excused block is named by its function and the text of the source line
// it begins on (the line after the debug companion's line table), never by
// an address or a line number: a rebuild, a change of the code's layout or
// an edit elsewhere in the file leaves both as they are, and a change that
// does touch the line makes the entry match nothing, which is an error.
// Where blocks that run and blocks that cannot begin on one line, the entry
// adds the block's offset in its function: the same on every rebuild of the
// same code, and an entry whose offset no longer begins a block on that line
// matches nothing. An entry without a line excuses the whole function.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ExcusedBlocks {
  std::vector<std::string> Images; // image file names, e.g. BoardDxe.efi
  std::string Function;
  std::string Line;               // the source line's text, without its indentation; "": every line
  std::optional<uint64_t> Offset; // of the one block meant, from the function's start
  std::string Reason;
  std::string Where; // file:line:column of the entry
};

struct CoveragePolicy {
  std::map<std::string, unsigned> MinimumPercent; // per image file name
  std::vector<ExcusedBlocks> Excused;

  // BoardError naming the place of anything malformed or missing.
  static CoveragePolicy Load(const std::string &Path);
};

// A source line's text without its indentation and trailing blanks, as an
// excused block names it.
std::string TrimmedLine(const std::string &Text);
