// Names for addresses in a firmware image, from the linker's map file when
// one lies beside the image, else from its debug companion:
// "GetLanMacAddresses+0x1C" instead of an offset.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class SymbolMap {
public:
  SymbolMap() = default;
  // Reads the map file of the image at ImagePath (same name, ".map"), or
  // when there is none the debug companion's symbols (DebugCompanion); with
  // neither, or an unreadable one, the table is empty. IA-32 maps carry C
  // names with a leading underscore, which is dropped.
  static SymbolMap ForImage(const std::string &ImagePath, bool Ia32);
  // Parses map text: lines of "section:offset name rva+base object".
  static SymbolMap Parse(const std::string &Text, bool Ia32);
  // "Name" or "Name+0x10" for the function that holds Rva, or "" if none.
  std::string Describe(uint64_t Rva) const;
  bool Empty() const { return Symbols.empty(); }
  // The RVA of the symbol that holds Rva, if any.
  std::optional<uint64_t> StartOf(uint64_t Rva) const;
  // The RVA of a symbol by its plain name.
  std::optional<uint64_t> Find(const std::string &Name) const;

private:
  struct Symbol {
    uint64_t Rva;
    std::string Name;
  };
  std::vector<Symbol> Symbols; // sorted by Rva
};
