// The record of everything the firmware did: one line per access or call, in
// order. Entries hold no host- or guest-specific addresses, so that a run of
// the host build and a run of the real image can be compared entry by entry.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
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
  enum class Space : uint8_t { Io, Mmio };
  // A device access, "mmio.r32 0xE0010000 -> 0x1" or "io.w8 0x80 <- 0x2":
  // kept and compared as its fields, and made a text only when the entries
  // are read, as the firmware makes thousands of them in a boot.
  void AddAccess(Space Kind, bool Write, unsigned Size, uint64_t At, uint64_t Value) {
    Offered++;
    if (!Enabled) return;
    const Access Made{Kind, At, Value, uint8_t(Size), Write};
    if (this->Where) {
      Keep(AccessText(Made));
    } else if (Compared != nullptr) {
      Compare(Made);
    } else {
      Accesses.push_back({Made, Entries.size()});
      Entries.emplace_back();
    }
  }
  const std::vector<std::string> &All() const;
  // The text of the entry at Index (below Size()), without making the others'.
  std::string At(size_t Index) const;
  // Entries kept so far; the position to take a slice from later with Since().
  size_t Size() const { return Entries.size(); }
  size_t Mark() const { return Entries.size(); }
  std::vector<std::string> Since(size_t Mark) const;
  // The entries that start with Prefix, in order.
  std::vector<std::string> Matching(std::string_view Prefix) const;
  // Entries added so far, kept or not: whether anything was traced between
  // two points, the same with the trace on or off.
  size_t Offers() const { return Offered; }
  void Clear() {
    Entries.clear();
    Accesses.clear();
    Shown = 0;
  }
  // From now on, entries are compared with Expected's, in order, instead of
  // kept (Expected must outlive the comparison and keep its entries): a run
  // checked against another's trace costs no copy of its own. Matches()
  // tells whether the entries so far were all of Expected's; Mismatch() is
  // the first entry that differs (its index and text), or the index one past
  // the entries so far and no text.
  void CompareWith(const Trace &Expected) {
    Compared = &Expected;
    Seen = NextAccess = 0;
    FirstMismatch.reset();
  }
  bool Matches() const { return !FirstMismatch && Compared != nullptr && Seen == Compared->Entries.size(); }
  std::pair<size_t, std::optional<std::string>> Mismatch() const {
    if (FirstMismatch) return *FirstMismatch;
    return {Seen, std::nullopt};
  }
  bool Enabled = true;
  // Set only for a verbose trace that says where the firmware was: its text
  // goes before each entry. The address-free trace leaves it empty.
  std::function<std::string()> Where;

private:
  struct Access {
    Space Kind;
    uint64_t At, Value;
    uint8_t Size;
    bool Write;
    bool operator==(const Access &) const = default;
  };
  // An access and the entry it stands at, whose text stays empty until read.
  struct KeptAccess {
    Access Fields;
    size_t Entry;
  };
  static std::string AccessText(const Access &A);
  // Expected's access at its entry Seen, if that entry is one.
  const Access *ExpectedAccess() const {
    const auto &Theirs = Compared->Accesses;
    return NextAccess < Theirs.size() && Theirs[NextAccess].Entry == Seen ? &Theirs[NextAccess].Fields : nullptr;
  }
  void Keep(std::string Entry);
  void Compare(const Access &Made);
  // On to Expected's next entry, and past its access when it was one.
  void Step() {
    if (ExpectedAccess() != nullptr) NextAccess++;
    Seen++;
  }
  void Differs(std::string Entry) {
    if (!FirstMismatch) FirstMismatch.emplace(Seen, std::move(Entry));
  }
  // The access entries' texts are made by All(), for those not yet shown.
  mutable std::vector<std::string> Entries;
  std::vector<KeptAccess> Accesses;
  mutable size_t Shown = 0;
  const Trace *Compared = nullptr;
  size_t Seen = 0, NextAccess = 0;
  std::optional<std::pair<size_t, std::string>> FirstMismatch;
  size_t Offered = 0;
};
