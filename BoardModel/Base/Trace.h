// The record of everything the firmware did: one line per access or call, in
// order. Entries hold no host- or guest-specific addresses, so that a run of
// the host build and a run of the real image can be compared entry by entry.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Text/Hex.h"

class Trace {
public:
  void Add(std::string Entry) {
    if (!Enabled) return;
    if (Where) Entry = Where() + Entry;
    Entries.push_back(std::move(Entry));
  }
  const std::vector<std::string> &All() const { return Entries; }
  // Position to take a slice from later with Since().
  size_t Mark() const { return Entries.size(); }
  std::vector<std::string> Since(size_t Mark) const;
  // The entries that start with Prefix, in order.
  std::vector<std::string> Matching(std::string_view Prefix) const;
  void Clear() { Entries.clear(); }
  bool Enabled = true;
  // Set only for a verbose trace that says where the firmware was: its text
  // goes before each entry. The address-free trace leaves it empty.
  std::function<std::string()> Where;

private:
  std::vector<std::string> Entries;
};
