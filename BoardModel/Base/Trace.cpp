/*
 * Copies out slices of the kept entries, by position or by prefix.
 */
#include "Base/Trace.h"

#include <cstdio>

std::vector<std::string> Trace::Since(size_t Mark) const {
  // Clear can leave an older mark past the end, where the iterator below would be invalid.
  if (Mark >= Entries.size()) return {};
  return {Entries.begin() + static_cast<std::ptrdiff_t>(Mark), Entries.end()};
}

std::vector<std::string> Trace::Matching(std::string_view Prefix) const {
  std::vector<std::string> Result;
  for (const auto &Entry : Entries) {
    if (Entry.compare(0, Prefix.size(), Prefix) == 0) Result.push_back(Entry);
  }
  return Result;
}
