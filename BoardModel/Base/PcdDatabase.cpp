#include "Base/PcdDatabase.h"

#include <cctype>

#include "Base/BoardError.h"
#include "Base/Platform.h"
#include "Pcd.h"

void PcdDatabase::ShareWith(PcdDatabase &Other) {
  // Entries move with their current value and set mark, not just their default. Other is kept by
  // address, so it must be a different database and outlive this one.
  for (const auto &[Token, E] : Entries)
    if (!Other.Has(Token)) Other.Entries[Token] = E;
  Entries.clear();
  Shared = &Other;
  Other.MixedWidths = true;
}

void PcdDatabase::Define(uint64_t Token, unsigned Width, uint64_t Default) {
  if (Shared) {
    // A token already held is left alone here, even if the new width differs. Without sharing,
    // defining a token again replaces its entry and resets its value and set mark.
    if (!Shared->Has(Token)) Shared->Define(Token, Width, Default);
    return;
  }
  if (Width != 8 && Width != 16 && Width != 32 && Width != 64 && Width != 1)
    throw BoardError(Name + " PCD token " + std::to_string(Token) + ": width must be 1, 8, 16, 32 or 64");
  // The width test comes first because shifting a 64-bit value by 64 is undefined. For width 8,
  // 0x100 >> 8 leaves 1 and is refused, while 0xFF passes.
  if (Width < 64 && (Default >> Width) != 0)
    throw BoardError(Name + " PCD token " + std::to_string(Token) + ": default " + Hex(Default) + " does not fit in " +
                     std::to_string(Width) + " bits");
  Entries[Token] = {Width, Default, Default, false};
}

namespace {
std::string WidthNote(unsigned EntryWidth, unsigned Width) {
  return EntryWidth == Width ? "" : " (" + std::to_string(EntryWidth) + "-bit entry)";
}
} // namespace

PcdDatabase::Entry &PcdDatabase::Lookup(uint64_t Token, unsigned Width, const char *Operation) {
  auto It = Entries.find(Token);
  if (It == Entries.end())
    throw BoardInputError(std::string(Operation) + " of " + Name + " PCD token " + std::to_string(Token) +
                          ", which the board's PCD database does not hold");
  if (It->second.Width != Width && !MixedWidths)
    throw BoardInputError(std::string(Operation) + " of " + Name + " PCD token " + std::to_string(Token) +
                          ", which is " + std::to_string(It->second.Width) + "-bit");
  return It->second;
}

namespace {
// Keeps the low Width bits: 0x1234 cut to 8 is 0x34. Width 64 skips the mask, whose shift would be
// undefined.
uint64_t Cut(uint64_t Value, unsigned Width) { return Width < 64 ? Value & ((uint64_t{1} << Width) - 1) : Value; }
} // namespace

// Only a 64-bit value can hold an address of the x64 phase; a narrower one is
// a number, even where it equals the address of a pool block in one address
// space (the emulator's pool lies below 4 GiB, the host build's does not).
std::string PcdDatabase::ValueText(uint64_t Value, unsigned Width) const {
  return DescribeValue && Width == 64 ? DescribeValue(Value) : Hex(Value);
}

uint64_t PcdDatabase::Get(uint64_t Token, unsigned Width) {
  if (Shared) return Shared->Get(Token, Width);
  std::string Operation = Width == 1 ? "GetBool" : "Get" + std::to_string(Width);
  Entry &Found = Lookup(Token, Width, Operation.c_str());
  uint64_t Value = Cut(Found.Value, Width);
  Log.Add([&] {
    return "pcd." + Operation + " " + std::to_string(Token) + " -> " + ValueText(Value, Width) +
           WidthNote(Found.Width, Width);
  });
  return Value;
}

void PcdDatabase::Set(uint64_t Token, unsigned Width, uint64_t Value) {
  if (Shared) return Shared->Set(Token, Width, Value);
  std::string Operation = Width == 1 ? "SetBool" : "Set" + std::to_string(Width);
  Entry &Target = Lookup(Token, Width, Operation.c_str());
  Value = Cut(Cut(Value, Width), Target.Width);
  Log.Add([&] {
    return "pcd." + Operation + " " + std::to_string(Token) + " <- " + ValueText(Value, Width) +
           WidthNote(Target.Width, Width);
  });
  Target.Value = Value;
  Target.Set = true;
}

uint64_t PcdDatabase::Peek(uint64_t Token) const {
  if (Shared) return Shared->Peek(Token);
  auto It = Entries.find(Token);
  if (It == Entries.end()) throw BoardError(Name + " PCD token " + std::to_string(Token) + " is not defined");
  return It->second.Value;
}

// An unknown token gives false, where Peek throws. Writing the value an entry already has still
// counts as set.
bool PcdDatabase::WasSet(uint64_t Token) const {
  if (Shared) return Shared->WasSet(Token);
  auto It = Entries.find(Token);
  return It != Entries.end() && It->second.Set;
}

uint64_t PcdDatabase::Publish(Platform &Target) {
  const unsigned Slot = Target.PointerSize();
  uint64_t Table = Target.AllocateRegion(Name + " PCD table", PcdSlotCount * Slot);
  // Slots are named "dxe-pcd.Get32", "pei-pcd.Set32", ... after the database.
  std::string Prefix;
  for (char C : Name)
    Prefix += char(std::tolower(static_cast<unsigned char>(C)));
  Prefix += "-pcd.";
  auto Bind = [&](unsigned Index, const char *SlotName, unsigned ArgCount, ServiceHandler Handler) {
    Target.StorePointer(Table + Index * Slot, Target.BindService(Prefix + SlotName, ArgCount, std::move(Handler)));
  };
  const struct {
    unsigned Get, Set, Width;
    const char *GetName, *SetName;
  } kWidths[] = {{PcdGet8, PcdSet8, 8, "Get8", "Set8"},
                 {PcdGet16, PcdSet16, 16, "Get16", "Set16"},
                 {PcdGet32, PcdSet32, 32, "Get32", "Set32"},
                 {PcdGet64, PcdSet64, 64, "Get64", "Set64"},
                 {PcdGetBool, PcdSetBool, 1, "GetBool", "SetBool"}};
  for (const auto &W : kWidths) {
    unsigned Width = W.Width;
    // IA-32 passes a UINT64 in two stack slots, low half first.
    const bool TwoSlots = Width == 64 && Slot == 4;
    Bind(W.Get, W.GetName, 1, [this, Width](std::span<const uint64_t> A) { return Get(A[0], Width); });
    Bind(W.Set, W.SetName, TwoSlots ? 3 : 2, [this, Width, TwoSlots](std::span<const uint64_t> A) {
      // The low half is masked so that stray upper bits cannot mix into the high half: 0x89ABCDEF
      // and 0x01234567 give 0x0123456789ABCDEF.
      Set(A[0], Width, TwoSlots ? (A[1] & 0xFFFFFFFF) | (A[2] << 32) : A[1]);
      return uint64_t{0};
    });
  }
  return Table;
}
