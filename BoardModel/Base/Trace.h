// The record of everything the firmware did: one line per access or call, in
// order. Entries hold no host- or guest-specific addresses, so that a run of
// the host build and a run of the real image can be compared entry by entry.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Text/Hex.h"

class Trace {
public:
  void Add(std::string Entry) {
    Offered++;
    if (Enabled) Keep(std::move(Entry));
  }
  // The same, with the entry's text made by Text only while the trace is on:
  // a run with the trace off builds no text.
  template <class MakeText>
  requires std::invocable<MakeText &>
  void Add(MakeText &&Text) {
    Offered++;
    if (Enabled) Keep(std::string(Text()));
  }
  const std::vector<std::string> &All() const { return Entries; }
  // Position to take a slice from later with Since().
  size_t Mark() const { return Entries.size(); }
  std::vector<std::string> Since(size_t Mark) const;
  // The entries that start with Prefix, in order.
  std::vector<std::string> Matching(std::string_view Prefix) const;
  // Entries added so far, kept or not: whether anything was traced between
  // two points, the same with the trace on or off.
  size_t Offers() const { return Offered; }
  void Clear() { Entries.clear(); }
  bool Enabled = true;
  // Set only for a verbose trace that says where the firmware was: its text
  // goes before each entry. The address-free trace leaves it empty.
  std::function<std::string()> Where;

private:
  void Keep(std::string Entry) {
    if (Where) Entry = Where() + Entry;
    Entries.push_back(std::move(Entry));
  }
  std::vector<std::string> Entries;
  size_t Offered = 0;
};
