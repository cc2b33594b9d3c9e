#include "Base/Bus.h"

#include "Base/BoardError.h"
#include "Base/GuestLayout.h"

namespace {
uint64_t AllOnes(unsigned Size) { return Size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (Size * 8)) - 1; }
} // namespace

// Device is kept as a bare pointer and must outlive its use here. Adding a window may move the
// others, which invalidates pointers that FindWindow returned earlier.
void Bus::MapMmio(uint64_t Base, uint64_t Size, MmioDevice &Device, std::string Name) {
  if (auto Conflict = WindowConflict(Base, Size)) throw BoardError(Name + " at " + Hex(Base) + " " + *Conflict);
  AllWindows.push_back({Base, Size, &Device, std::move(Name)});
}

// Overlap is not checked here: where ranges share a port, the one mapped first serves it.
void Bus::MapPorts(uint16_t First, uint16_t Count, PortDevice &Device) {
  PortRanges.push_back({First, Count, &Device});
}

std::optional<std::string> Bus::WindowConflict(uint64_t Base, uint64_t Size) const {
  // The emulator maps windows by whole pages up to their end, which must be
  // an address: a window leaves the last page free.
  constexpr uint64_t kLastPage = ~uint64_t{0xFFF};
  // Compared by subtraction because Base + Size could wrap; once this passes, the sums below
  // cannot.
  if (Size != 0 && Base > UINT64_MAX - Size) return "runs past the end of the 64-bit address space";
  if (Size != 0 && Base + Size > kLastPage)
    return "runs into the last 4 KiB page of the 64-bit address space, which device windows leave free";
  // Unsigned differences wrap to huge values when negative, so one test suffices per direction.
  // Base 0x1000 with Size 0x1000 overlaps a range at 0x1800 (0x800 < 0x1000) but not one at
  // 0x2000.
  auto Overlap = [&](uint64_t OtherBase, uint64_t OtherSize) {
    return Size != 0 && OtherSize != 0 && (Base - OtherBase < OtherSize || OtherBase - Base < Size);
  };
  for (const auto &Kept : GuestLayout::kKeptRanges) {
    if (Overlap(Kept.Base, Kept.Limit - Kept.Base))
      return "overlaps the " + std::string(Kept.Name) + " at " + Hex(Kept.Base) + "-" + Hex(Kept.Limit - 1);
  }
  for (const auto &Window : AllWindows) {
    if (Overlap(Window.Base, Window.Size))
      return "overlaps the " + Window.Name + " at " + Hex(Window.Base) + "-" + Hex(Window.Base + Window.Size - 1);
  }
  return std::nullopt;
}

const MmioWindow *Bus::FindWindow(uint64_t Address) const {
  for (const auto &Window : AllWindows) {
    if (Address >= Window.Base && Address - Window.Base < Window.Size) return &Window;
  }
  return nullptr;
}

uint64_t Bus::ReadMemory(uint64_t Address, unsigned Size) {
  if (const MmioWindow *Window = FindWindow(Address)) {
    uint64_t Value = Window->Device->MmioRead(Address - Window->Base, Size) & AllOnes(Size);
    Log.AddAccess(Trace::Space::Mmio, false, Size, Address, Value);
    return Value;
  }
  if (Ram == nullptr) throw BoardError("firmware read unmapped memory at " + Hex(Address));
  uint64_t Value = 0;
  Ram->Read(Address, &Value, Size);
  return Value;
}

void Bus::WriteMemory(uint64_t Address, unsigned Size, uint64_t Value) {
  Value &= AllOnes(Size);
  if (const MmioWindow *Window = FindWindow(Address)) {
    Log.AddAccess(Trace::Space::Mmio, true, Size, Address, Value);
    Window->Device->MmioWrite(Address - Window->Base, Size, Value);
    return;
  }
  if (Ram == nullptr) throw BoardError("firmware wrote unmapped memory at " + Hex(Address));
  Ram->Write(Address, &Value, Size);
}

uint64_t Bus::ReadPort(uint16_t Port, unsigned Size) {
  uint64_t Value = AllOnes(Size);
  for (const auto &Range : PortRanges) {
    if (Port >= Range.First && Port - Range.First < Range.Count) {
      Value = Range.Device->PortRead(Port, Size) & AllOnes(Size);
      break;
    }
  }
  Log.AddAccess(Trace::Space::Io, false, Size, Port, Value);
  return Value;
}

void Bus::WritePort(uint16_t Port, unsigned Size, uint64_t Value) {
  Value &= AllOnes(Size);
  Log.AddAccess(Trace::Space::Io, true, Size, Port, Value);
  DeliverPortWrite(Port, Size, Value);
}

void Bus::WritePort(uint16_t Port, unsigned Size, uint64_t Value, const std::string &ValueText) {
  Value &= AllOnes(Size);
  Log.Add([&] { return "io.w" + std::to_string(Size * 8) + " " + Hex(Port) + " <- " + ValueText; });
  DeliverPortWrite(Port, Size, Value);
}

void Bus::DeliverPortWrite(uint16_t Port, unsigned Size, uint64_t Value) {
  for (const auto &Range : PortRanges) {
    if (Port >= Range.First && Port - Range.First < Range.Count) {
      Range.Device->PortWrite(Port, Size, Value);
      return;
    }
  }
}
