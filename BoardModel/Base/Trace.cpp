#include "Base/Trace.h"

#include <algorithm>
#include <cstdio>

std::string Trace::AccessText(const Access &A) {
  std::string Out;
  Out.reserve(48);
  Out += A.Kind == Space::Mmio ? "mmio" : "io";
  Out += A.Write ? ".w" : ".r";
  Out += std::to_string(unsigned(A.Size) * 8);
  Out += ' ';
  AppendHex(Out, A.At);
  Out += A.Write ? " <- " : " -> ";
  AppendHex(Out, A.Value);
  return Out;
}

const std::vector<std::string> &Trace::All() const {
  for (; Shown < Accesses.size(); Shown++)
    Entries[Accesses[Shown].Entry] = AccessText(Accesses[Shown].Fields);
  return Entries;
}

std::string Trace::At(size_t Index) const {
  auto It = std::lower_bound(Accesses.begin() + std::ptrdiff_t(Shown), Accesses.end(), Index,
                             [](const KeptAccess &A, size_t Entry) { return A.Entry < Entry; });
  if (It != Accesses.end() && It->Entry == Index) return AccessText(It->Fields);
  return Entries[Index];
}

void Trace::Keep(std::string Entry) {
  if (Where) Entry = Where() + Entry;
  if (Compared == nullptr) {
    Entries.push_back(std::move(Entry));
    return;
  }
  if (!FirstMismatch) {
    const Access *Theirs = Seen < Compared->Entries.size() ? ExpectedAccess() : nullptr;
    if (Seen >= Compared->Entries.size() || (Theirs ? AccessText(*Theirs) : Compared->Entries[Seen]) != Entry)
      Differs(std::move(Entry));
  }
  Step();
}

void Trace::Compare(const Access &Made) {
  if (!FirstMismatch) {
    // An access meets an access field by field; a text, by the text it makes.
    const Access *Theirs = Seen < Compared->Entries.size() ? ExpectedAccess() : nullptr;
    if (Seen >= Compared->Entries.size() || (Theirs ? !(*Theirs == Made) : Compared->Entries[Seen] != AccessText(Made)))
      Differs(AccessText(Made));
  }
  Step();
}

std::vector<std::string> Trace::Since(size_t Mark) const {
  const auto &Kept = All();
  if (Mark >= Kept.size()) return {};
  return {Kept.begin() + static_cast<std::ptrdiff_t>(Mark), Kept.end()};
}

std::vector<std::string> Trace::Matching(std::string_view Prefix) const {
  std::vector<std::string> Result;
  for (const auto &Entry : All()) {
    if (Entry.compare(0, Prefix.size(), Prefix) == 0) Result.push_back(Entry);
  }
  return Result;
}
