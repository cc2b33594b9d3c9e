/*
 * Builds a table of symbol RVAs and names and answers lookups from it. ForImage prefers a map
 * file, whose parsed table is cached in the process context, and turns to the debug companion only
 * when no map exists. Parse converts linked addresses to RVAs and sorts them, which the binary
 * searches in Describe and StartOf depend on. Unreadable sources are not reported to the caller,
 * since names only improve messages.
 */
#include "Loading/SymbolMap.h"

#include <algorithm>
#include <sstream>

#include "DebugInfo/DebugCompanion.h"
#include "Engine/ProcessContext.h"
#include "Image/PeFile.h"
#include "Loading/FileCache.h"
#include "Text/Hex.h"

namespace {
// A decorated C++ name "?Name@@..." reads as "Name"; plain C names stay.
std::string Undecorate(const std::string &Name, bool Ia32) {
  // "_Entry@8" has its '@' at index 6, so 5 characters from index 1 give "Entry". Without an '@',
  // npos - 1 is still larger than any name and the rest is taken.
  if (Ia32 && Name.size() > 1 && Name[0] == '_') return Name.substr(1, Name.find('@') - 1);
  if (Name.empty() || Name[0] != '?') return Name;
  size_t End = Name.find('@');
  // For "?Init@@YAXXZ" the '@' is at index 5, so 4 characters are taken: "Init".
  return Name.substr(1, End == std::string::npos ? std::string::npos : End - 1);
}

// The cache is keyed by path alone, and the same text yields different names for IA-32, so each
// mode needs its own.
struct ParsedMaps final : ProcessContext::Part {
  ParsedFiles<SymbolMap> Maps[2]; // by Ia32
};
} // namespace

SymbolMap SymbolMap::ForImage(const std::string &ImagePath, bool Ia32) {
  // A dot counts as an extension only after the last slash: "out/Driver.efi" gives
  // "out/Driver.map", but "build.x64/Driver" gives "build.x64/Driver.map".
  size_t Dot = ImagePath.find_last_of('.');
  size_t Slash = ImagePath.find_last_of('/');
  std::string Path =
      (Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash) ? ImagePath.substr(0, Dot) : ImagePath) +
      ".map";
  if (FileCache::Exists(Path)) {
    auto &Maps = ProcessContext::Current().Get<ParsedMaps>(ProcessPart::SymbolMaps).Maps;
    try {
      // Get returns a reference into the cache; returning by value copies the table, so a later
      // eviction cannot affect the caller.
      return Maps[Ia32].Get(Path, FileCache::Read(Path), [&](const std::vector<uint8_t> &Text) {
        return Parse(std::string(Text.begin(), Text.end()), Ia32);
      });
    } catch (const ImageError &) {
      // An empty map names nothing.
      return {};
    }
  }
  SymbolMap Map;
  try {
    if (auto Companion = DebugCompanion::ForImage(ImagePath)) {
      for (const CompanionFunction &F : Companion->Functions())
        Map.Symbols.push_back({F.Rva, F.Name});
    }
  } catch (const ImageError &) {
    // Names only help a report; without them it shows offsets.
  }
  return Map;
}

SymbolMap SymbolMap::Parse(const std::string &Text, bool Ia32) {
  SymbolMap Map;
  std::istringstream Lines(Text);
  std::string Line;
  uint64_t PreferredBase = 0;
  bool HaveBase = false;
  while (std::getline(Lines, Line)) {
    const std::string BaseText = "Preferred load address is ";
    if (size_t At = Line.find(BaseText); At != std::string::npos) {
      PreferredBase = std::strtoull(Line.c_str() + At + BaseText.size(), nullptr, 16);
      HaveBase = true;
      continue;
    }
    std::istringstream Fields(Line);
    std::string Where, Name, Address;
    // Symbol lines ahead of the load address line are dropped, as no RVA can be worked out for
    // them.
    if (!(Fields >> Where >> Name >> Address) || !HaveBase) continue;
    // Symbols of code and data: "0001:000000e1"; the section table has an 'H' length instead.
    if (Where.size() != 13 || Where[4] != ':' || Address.size() < 8 ||
        Address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    uint64_t Value = std::strtoull(Address.c_str(), nullptr, 16);
    // The subtraction below would wrap for such an address. With base 0x180000000, 0x180001234
    // becomes RVA 0x1234.
    if (Value < PreferredBase) continue;
    Map.Symbols.push_back({Value - PreferredBase, Undecorate(Name, Ia32)});
  }
  std::sort(Map.Symbols.begin(), Map.Symbols.end(), [](const Symbol &A, const Symbol &B) { return A.Rva < B.Rva; });
  return Map;
}

std::string SymbolMap::Describe(uint64_t Rva) const {
  auto It =
      std::upper_bound(Symbols.begin(), Symbols.end(), Rva, [](uint64_t R, const Symbol &S) { return R < S.Rva; });
  // The search finds the first symbol after Rva, so the one before it starts at or below Rva. With
  // symbols at 0x1000 and 0x1040, 0x1050 is the second plus 0x10. Sizes are unknown, so an address
  // far past the last symbol is still named after it.
  if (It == Symbols.begin()) return "";
  --It;
  if (Rva == It->Rva) return It->Name;
  return It->Name + "+" + Hex(Rva - It->Rva);
}

std::optional<uint64_t> SymbolMap::StartOf(uint64_t Rva) const {
  auto It =
      std::upper_bound(Symbols.begin(), Symbols.end(), Rva, [](uint64_t R, const Symbol &S) { return R < S.Rva; });
  if (It == Symbols.begin()) return std::nullopt;
  return std::prev(It)->Rva;
}

std::optional<uint64_t> SymbolMap::Find(const std::string &Name) const {
  // The table is ordered by RVA, not by name, hence the linear scan; of duplicate names the first
  // in the table is returned.
  for (const auto &S : Symbols) {
    if (S.Name == Name) return S.Rva;
  }
  return std::nullopt;
}
