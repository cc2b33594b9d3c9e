// The debug companion of a firmware image: NAME.debug beside NAME.efi or
// NAME.te, the same objects linked with their DWARF kept. It names the
// image's functions (from its COFF symbol table) and maps the image's code to
// source lines (from the DWARF line table), in RVAs of the shipped image: a
// companion's sections may lie elsewhere (a TE image's PE32 grows by the
// debug section headers), so every address is moved by its section's name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CompanionFunction {
  std::string Name;
  uint64_t Rva = 0, Size = 0; // in the shipped image
};

struct LineRow {
  uint64_t Rva = 0; // first byte of the row's code in the shipped image
  unsigned File = 0, Line = 0;
};

class DebugCompanion {
public:
  // The companion beside ImagePath, or nullopt when there is none. An
  // unreadable or malformed companion gives an ImageError.
  static std::optional<DebugCompanion> ForImage(const std::string &ImagePath);
  // The companion file's path for an image path (".debug" for the extension).
  static std::string PathFor(const std::string &ImagePath);

  const std::string &Path() const { return File; }
  // Functions sorted by RVA.
  const std::vector<CompanionFunction> &Functions() const { return Funcs; }
  const CompanionFunction *FunctionAt(uint64_t Rva) const;
  // Line table rows sorted by RVA; a row covers the code up to the next one.
  const std::vector<LineRow> &Lines() const { return Rows; }
  const std::vector<std::string> &Files() const { return FileNames; }
  // Where the companion's lowest loaded section lies, as an RVA of the
  // shipped image: gdb relocates the whole companion by that one address.
  uint64_t LowestSectionRva() const { return Lowest; }

private:
  std::string File;
  std::vector<CompanionFunction> Funcs;
  std::vector<LineRow> Rows;
  std::vector<std::string> FileNames;
  uint64_t Lowest = 0;
};
