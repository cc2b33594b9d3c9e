/*
 * Reads a companion's COFF symbols and DWARF line rows and restates their addresses as RVAs of the
 * shipped image. ForImage loads both files and lets a temporary CompanionReader extract the lowest
 * section, the functions and the line rows; addresses pass through ToShipped, which pairs sections
 * by name. LineProgramReader runs the .debug_line bytes as a state machine and hands each row to a
 * callback. Functions and rows end up sorted by RVA, and FunctionAt's binary search relies on
 * that.
 */
#include "DebugInfo/DebugCompanion.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "Image/PeFile.h"

namespace {
template <class T> T Load(const std::vector<uint8_t> &Bytes, uint64_t Offset, const char *What) {
  // The first test keeps the subtraction from wrapping round.
  if (Offset > Bytes.size() || Bytes.size() - Offset < sizeof(T))
    throw ImageError(std::string("debug companion: ") + What + " lies outside the file");
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof Value);
  return Value;
}

// "?Name@@..." (decorated C++) and "_Name" (IA-32 C) read as "Name".
std::string PlainName(const std::string &Name, bool Ia32) {
  // "?Name@@YAHXZ" has its first '@' at 5, so 4 characters from index 1 are taken. Without an '@'
  // the count is huge and substr takes the rest.
  if (!Name.empty() && Name[0] == '?') return Name.substr(1, Name.find('@') - 1);
  // The cut at '@' also removes a stdcall suffix: "_Name@8" gives "Name".
  if (Ia32 && Name.size() > 1 && Name[0] == '_') return Name.substr(1, Name.find('@') - 1);
  return Name;
}

struct CompanionSection {
  std::string Name;
  uint32_t Rva, Size, FileOffset, FileSize; // FileSize: the bytes of data, without the file padding
};

// Reads the DWARF line programs of .debug_line (versions 2 to 4).
class LineProgramReader {
public:
  LineProgramReader(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}

  // Calls Row(address, file path, line, end of sequence) for every row.
  template <class RowFn> void Run(RowFn &&Row) {
    size_t Unit = 0;
    while (Unit + 4 <= Size) {
      At = Unit;
      uint32_t Length = U32();
      // This length value announces the 64-bit format, whose offsets are wider than the ones read
      // below.
      if (Length == 0xFFFFFFFFu) throw ImageError("debug companion: 64-bit DWARF line tables are not read");
      // The length counts from after its own field, where At now stands.
      size_t End = At + Length;
      if (End > Size) throw ImageError("debug companion: a line table runs past .debug_line");
      uint16_t Version = U16();
      if (Version < 2 || Version > 4)
        throw ImageError("debug companion: line table version " + std::to_string(Version) + " is not read");
      uint32_t HeaderLength = U32();
      // Counted from here, so jumping to Program later also skips header fields that were not
      // read.
      size_t Program = At + HeaderLength;
      uint8_t MinLength = U8();
      if (Version >= 4) U8(); // maximum operations per instruction
      bool DefaultStmt = U8() != 0;
      (void) DefaultStmt;
      int8_t LineBase = int8_t(U8());
      uint8_t LineRange = U8(), OpcodeBase = U8();
      if (LineRange == 0) throw ImageError("debug companion: a line table has line range 0");
      // The opcode base is one more than the number of standard opcodes: 13 means that 12 operand
      // counts follow.
      std::vector<uint8_t> OpLengths(OpcodeBase > 0 ? OpcodeBase - 1 : 0);
      for (auto &L : OpLengths)
        L = U8();
      // Directories and files are numbered from 1 in these versions, so slot 0 is a placeholder.
      // An empty string ends each list.
      std::vector<std::string> Dirs{""};
      for (std::string Dir = Str(); !Dir.empty(); Dir = Str())
        Dirs.push_back(Dir);
      std::vector<std::string> Files{""};
      for (std::string Name = Str(); !Name.empty(); Name = Str()) {
        uint64_t DirIndex = Uleb();
        // The modification time and file length are read only to step over them.
        Uleb();
        Uleb();
        Files.push_back(
            DirIndex < Dirs.size() && !Dirs[DirIndex].empty() && Name[0] != '/' ? Dirs[DirIndex] + "/" + Name : Name);
      }
      At = Program;
      // The registers start afresh for each unit, at the values the line program assumes.
      uint64_t Address = 0;
      uint64_t File = 1;
      int64_t Line = 1;
      auto Emit = [&](bool EndSequence) {
        // A file number beyond the table gives an empty path instead of failing.
        Row(Address, File < Files.size() ? Files[File] : std::string(), unsigned(Line), EndSequence);
      };
      while (At < End) {
        uint8_t Op = U8();
        if (Op >= OpcodeBase) {
          // A special opcode moves address and line together, then emits a row. With line base -5,
          // range 14 and opcode base 13, opcode 75 gives 62: the address advances by 4 units and
          // the line by -5 + 6 = 1.
          unsigned Adjusted = Op - OpcodeBase;
          Address += uint64_t(Adjusted / LineRange) * MinLength;
          Line += LineBase + int(Adjusted % LineRange);
          Emit(false);
        } else if (Op == 0) {
          uint64_t Len = Uleb();
          // The length covers the sub-opcode and its operands, so setting At to Next passes over
          // kinds that are not handled here.
          size_t Next = At + Len;
          uint8_t Sub = Len > 0 ? U8() : 0;
          if (Sub == 1) {
            // The closing row is emitted before the registers are reset for the next sequence.
            Emit(true);
            Address = 0;
            File = 1;
            Line = 1;
          } else if (Sub == 2) {
            // A length of 9 is the sub-opcode byte plus an 8-byte address; otherwise the address
            // is read as 4 bytes.
            Address = Len == 9 ? U64() : U32();
          }
          At = Next;
        } else {
          switch (Op) {
          case 1: Emit(false); break;
          case 2: Address += Uleb() * MinLength; break;
          case 3: Line += Sleb(); break;
          case 4: File = Uleb(); break;
          case 5: Uleb(); break;
          // Advances the address as special opcode 255 would, without a row: with the numbers
          // above, 242 / 14 = 17 units.
          case 8: Address += uint64_t((255 - OpcodeBase) / LineRange) * MinLength; break;
          // This operand is a plain byte count and is not scaled by MinLength.
          case 9: Address += U16(); break;
          case 12: Uleb(); break;
          default:
            // Other opcodes are skipped by the operand counts from the header. Op is at least 1
            // and below OpcodeBase here, so the index is in range.
            for (uint8_t N = 0; N < OpLengths[Op - 1]; N++)
              Uleb();
          }
        }
      }
      Unit = End;
    }
  }

private:
  void Need(size_t N) {
    if (At > Size || Size - At < N) throw ImageError("debug companion: a line table is cut short");
  }
  uint8_t U8() {
    Need(1);
    return Data[At++];
  }
  template <typename T> T Fixed() {
    Need(sizeof(T));
    T V;
    std::memcpy(&V, Data + At, sizeof(T));
    At += sizeof(T);
    return V;
  }
  uint16_t U16() { return Fixed<uint16_t>(); }
  uint32_t U32() { return Fixed<uint32_t>(); }
  uint64_t U64() { return Fixed<uint64_t>(); }
  uint64_t Uleb() {
    uint64_t V = 0;
    for (unsigned Shift = 0;; Shift += 7) {
      uint8_t B = U8();
      // Bits past the 64th are dropped, but their bytes are still consumed, so the reader stays in
      // step.
      if (Shift < 64) V |= uint64_t(B & 0x7F) << Shift;
      if (!(B & 0x80)) return V;
    }
  }
  int64_t Sleb() {
    int64_t V = 0;
    unsigned Shift = 0;
    uint8_t B;
    do {
      B = U8();
      if (Shift < 64) V |= int64_t(B & 0x7F) << Shift;
      Shift += 7;
    } while (B & 0x80);
    // Bit 6 of the last byte is the sign: 7F is read as 127, and or-ing in -128 makes it -1.
    if (Shift < 64 && (B & 0x40)) V |= -(int64_t(1) << Shift);
    return V;
  }
  std::string Str() {
    // The terminator must be found within the data before the string constructor goes looking for
    // it.
    const void *Nul = At < Size ? std::memchr(Data + At, 0, Size - At) : nullptr;
    if (Nul == nullptr) throw ImageError("debug companion: a line table name is not terminated");
    std::string S(reinterpret_cast<const char *>(Data + At));
    At += S.size() + 1;
    return S;
  }

  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
};

// The parts of a companion, each read in the shipped image's RVAs.
class CompanionReader {
public:
  CompanionReader(std::vector<uint8_t> Companion, const std::vector<uint8_t> &Image)
      : Bytes(std::move(Companion)), Shipped(ParseImage(Image)), Info(ParseImage(Bytes)) {
    if (Info.IsTe) throw ImageError("a debug companion is a PE image");
    uint32_t PeOffset = Load<uint32_t>(Bytes, 0x3C, "the PE header offset");
    SymbolTable = Load<uint32_t>(Bytes, PeOffset + 12, "the symbol table pointer");
    SymbolCount = Load<uint32_t>(Bytes, PeOffset + 16, "the symbol count");
    for (const Section &S : Info.Sections) {
      std::string Name = S.Name;
      // "/123" stands for the name at offset 123 of the string table. LongName needs SymbolTable
      // and SymbolCount, so they are loaded before this loop.
      if (!Name.empty() && Name[0] == '/' && SymbolTable != 0)
        Name = LongName(std::strtoull(Name.c_str() + 1, nullptr, 10));
      // The larger size lets ToShipped cover the whole section; the smaller one keeps file padding
      // from being read as line-table data.
      Sections.push_back({Name, S.VirtualAddress, std::max(S.VirtualSize, S.SizeOfRawData), S.PointerToRawData,
                          std::min(S.VirtualSize, S.SizeOfRawData)});
    }
  }

  // The RVA of the lowest loaded section that the image has too.
  uint64_t LowestSectionRva() const {
    uint64_t Lowest = UINT64_MAX;
    for (const CompanionSection &S : Sections) {
      if (S.Name.starts_with(".debug")) continue;
      if (auto R = ToShipped(S.Rva)) Lowest = std::min(Lowest, *R);
    }
    if (Lowest == UINT64_MAX) throw ImageError("no section matches the image's");
    return Lowest;
  }

  // The symbol table's function symbols, each up to the next symbol of its
  // section (or its section's end); folded aliases once.
  std::vector<CompanionFunction> Functions() const {
    std::vector<Symbol> Symbols = ReadSymbols();
    std::vector<CompanionFunction> Funcs;
    for (size_t Index = 0; Index < Symbols.size(); Index++) {
      if (!Symbols[Index].Function) continue;
      const uint64_t Start = Symbols[Index].Rva;
      uint64_t End = Start;
      // Symbols at the same RVA are aliases and do not end the function; the first different
      // address does.
      for (size_t Next = Index + 1; Next < Symbols.size() && End == Start; Next++)
        End = Symbols[Next].Rva;
      // Cuts the function at its section's end when no symbol follows or the next one lies beyond.
      // In a section from 0x1000 to 0x1500, a function at 0x1400 followed by a symbol at 0x2000
      // gets size 0x100.
      for (const Section &T : Shipped.Sections)
        if (Start >= T.VirtualAddress && Start < T.VirtualAddress + T.VirtualSize &&
            (End == Start || End > T.VirtualAddress + T.VirtualSize))
          End = T.VirtualAddress + T.VirtualSize;
      // The symbols are sorted, so aliases are neighbours and comparing with the last entry is
      // enough.
      if (!Funcs.empty() && Funcs.back().Rva == Start) continue;
      Funcs.push_back({Symbols[Index].Name, Start, End - Start});
    }
    return Funcs;
  }

  // The line table's rows sorted by RVA, and the source files they name.
  void Lines(std::vector<LineRow> &Rows, std::vector<std::string> &Files) const {
    auto Line = std::find_if(Sections.begin(), Sections.end(), [](const auto &S) { return S.Name == ".debug_line"; });
    // A companion without a line table is accepted and adds no rows.
    if (Line == Sections.end()) return;
    if (uint64_t(Line->FileOffset) + Line->FileSize > Bytes.size())
      throw ImageError(".debug_line lies outside the file");
    std::map<std::string, unsigned> FileIndex;
    const uint64_t Base = Info.ImageBase;
    LineProgramReader(Bytes.data() + Line->FileOffset, Line->FileSize)
        .Run([&](uint64_t Address, const std::string &File, unsigned Number, bool End) {
          // An end row only closes a sequence and names no code. An address below the image base
          // would wrap in the subtraction.
          if (End || Address < Base) return;
          auto R = ToShipped(Address - Base);
          if (!R) return;
          // Each path is stored once in Files, and rows refer to it by index.
          auto [It, New] = FileIndex.try_emplace(File, unsigned(Files.size()));
          if (New) Files.push_back(File);
          Rows.push_back({*R, It->second, Number});
        });
    // Stable, so that rows sharing an RVA keep the order the line program gave them.
    std::stable_sort(Rows.begin(), Rows.end(), [](const LineRow &A, const LineRow &B) { return A.Rva < B.Rva; });
  }

private:
  struct Symbol {
    uint64_t Rva;
    std::string Name;
    bool Function;
  };

  // The symbols of the companion's sections that the image has, by RVA.
  std::vector<Symbol> ReadSymbols() const {
    const bool Ia32 = Info.Machine == kMachineIa32;
    std::vector<Symbol> Symbols;
    for (uint32_t Index = 0; Index < SymbolCount; Index++) {
      uint64_t At = SymbolTable + 18ull * Index;
      // Four zero bytes mean that the next four hold a string table offset. Otherwise the name
      // sits in the 8 bytes themselves, with no terminator when it fills them.
      uint32_t Zeroes = Load<uint32_t>(Bytes, At, "a symbol");
      std::string Name = Zeroes == 0 ? LongName(Load<uint32_t>(Bytes, At + 4, "a symbol name"))
                                     : std::string(reinterpret_cast<const char *>(Bytes.data() + At),
                                                   strnlen(reinterpret_cast<const char *>(Bytes.data() + At), 8));
      uint32_t Value = Load<uint32_t>(Bytes, At + 8, "a symbol value");
      int16_t SectionNumber = Load<int16_t>(Bytes, At + 12, "a symbol section");
      uint16_t Type = Load<uint16_t>(Bytes, At + 14, "a symbol type");
      uint8_t Class = Load<uint8_t>(Bytes, At + 16, "a symbol class");
      // Auxiliary records take up whole symbol slots; stepping over them keeps them from being
      // read as symbols.
      Index += Load<uint8_t>(Bytes, At + 17, "a symbol's auxiliary count");
      // Section numbers start at 1, and zero or less means no section. Classes 2 and 3 are
      // external and static symbols.
      if (SectionNumber <= 0 || size_t(SectionNumber) > Sections.size() || (Class != 2 && Class != 3)) continue;
      auto R = ToShipped(Sections[SectionNumber - 1].Rva + uint64_t(Value));
      // Data symbols are kept as well, because Functions uses them to find where a function ends.
      if (R) Symbols.push_back({*R, PlainName(Name, Ia32), (Type & 0x30) == 0x20});
    }
    std::sort(Symbols.begin(), Symbols.end(), [](const Symbol &A, const Symbol &B) { return A.Rva < B.Rva; });
    return Symbols;
  }

  std::string LongName(uint64_t Offset) const {
    // Offsets count from the start of the string table, which follows the 18-byte symbol records.
    uint64_t At = uint64_t(SymbolTable) + 18ull * SymbolCount + Offset;
    std::string Name;
    while (At < Bytes.size() && Bytes[At] != 0)
      Name += char(Bytes[At++]);
    return Name;
  }

  // Companion RVA to shipped RVA, through the section of the same name.
  std::optional<uint64_t> ToShipped(uint64_t Rva) const {
    for (const CompanionSection &S : Sections) {
      if (Rva < S.Rva || Rva >= uint64_t(S.Rva) + S.Size) continue;
      // Keeps the distance from the section's start: with .text at 0x1000 here and 0x240 in the
      // image, 0x1010 becomes 0x250. A section the image lacks yields nothing.
      for (const Section &T : Shipped.Sections)
        if (T.Name == S.Name) return T.VirtualAddress + (Rva - S.Rva);
    }
    return std::nullopt;
  }

  // Members are initialised in this order, and Info is parsed from Bytes, so Bytes has to stay
  // first.
  const std::vector<uint8_t> Bytes;
  const ImageInfo Shipped, Info;
  uint32_t SymbolTable = 0, SymbolCount = 0;
  std::vector<CompanionSection> Sections;
};
} // namespace

std::string DebugCompanion::PathFor(const std::string &ImagePath) {
  return std::filesystem::path(ImagePath).replace_extension(".debug").string();
}

std::optional<DebugCompanion> DebugCompanion::ForImage(const std::string &ImagePath) {
  std::string Path = PathFor(ImagePath);
  // A missing companion is a normal answer; one that exists but cannot be read as expected throws.
  if (!std::filesystem::exists(Path)) return std::nullopt;
  std::vector<uint8_t> Companion = ReadFile(Path), Image = ReadFile(ImagePath);
  DebugCompanion C;
  C.File = Path;
  try {
    const CompanionReader Reader(std::move(Companion), Image);
    C.Lowest = Reader.LowestSectionRva();
    C.Funcs = Reader.Functions();
    Reader.Lines(C.Rows, C.FileNames);
  } catch (const ImageError &Error) {
    // Puts the companion's path in front, since the messages from the readers do not name the
    // file.
    throw ImageError(Path + ": " + Error.what());
  }
  return C;
}

const CompanionFunction *DebugCompanion::FunctionAt(uint64_t Rva) const {
  // Finds the first function that starts after Rva, so the one before it is the only candidate.
  auto It = std::upper_bound(Funcs.begin(), Funcs.end(), Rva,
                             [](uint64_t R, const CompanionFunction &F) { return R < F.Rva; });
  if (It == Funcs.begin()) return nullptr;
  --It;
  // Rva may lie past that function's end, in a gap. The pointer refers into Funcs, so it is valid
  // only while this object keeps that list.
  return Rva < It->Rva + It->Size ? &*It : nullptr;
}
