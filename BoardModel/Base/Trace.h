// The record of everything the firmware did: one line per access or call, in
// order. Entries hold no host- or guest-specific addresses, so that a run of
// the host build and a run of the real image can be compared entry by entry.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // From now on, entries are compared with Expected, in order, instead of
  // kept (Expected must outlive the comparison): a run checked against
  // another's trace costs no copy of its own. Matches() tells whether the
  // entries so far were all of Expected's; Mismatch() is the first entry
  // that differs (its index and text), or the index one past the entries
  // so far and no text.
  void CompareWith(const std::vector<std::string> &Expected) {
    Compared = &Expected;
    Seen = 0;
    FirstMismatch.reset();
  }
  bool Matches() const { return !FirstMismatch && Compared != nullptr && Seen == Compared->size(); }
  std::pair<size_t, std::optional<std::string>> Mismatch() const {
    if (FirstMismatch) return *FirstMismatch;
    return {Seen, std::nullopt};
  }
  bool Enabled = true;
  // Set only for a verbose trace that says where the firmware was: its text
  // goes before each entry. The address-free trace leaves it empty.
  std::function<std::string()> Where;

private:
  void Keep(std::string Entry) {
    if (Where) Entry = Where() + Entry;
    if (Compared != nullptr) {
      if (!FirstMismatch && (Seen >= Compared->size() || (*Compared)[Seen] != Entry))
        FirstMismatch.emplace(Seen, std::move(Entry));
      Seen++;
      return;
    }
    Entries.push_back(std::move(Entry));
  }
  std::vector<std::string> Entries;
  const std::vector<std::string> *Compared = nullptr;
  size_t Seen = 0;
  std::optional<std::pair<size_t, std::string>> FirstMismatch;
  size_t Offered = 0;
};
