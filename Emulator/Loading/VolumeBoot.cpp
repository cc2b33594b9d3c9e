/*
 * Picks the first PEIM and the first DXE driver out of a firmware volume and loads each with the
 * matching image loader. ReadModule supplies the name and dependency expression before the image
 * is loaded, and later errors are prefixed with that name. DispatchConditionOf then turns the
 * expression into a function that tests it against a board's installed PPIs or protocols whenever
 * it is called.
 */
#include "Loading/VolumeBoot.h"

#include <cstring>

#include "Base/GuestLayout.h"
#include "Base/GuidNames.h"
#include "Text/Hex.h"
#include "Volume/FirmwareVolume.h"

namespace {

const FfsFile &FindFile(const FirmwareVolume &Fv, uint8_t Type) {
  // The result refers into Fv.Files, so the volume object must outlive it.
  for (const FfsFile &File : Fv.Files) {
    if (File.Type == Type) return File;
  }
  throw ImageError(std::string("volume: no ") + Ffs::FileTypeName(Type) + " file");
}

// The file's image section and dependency expression.
VolumeModule ReadModule(const FfsFile &File, uint8_t ImageSection, uint8_t DepexSection, DepexPhase Phase) {
  VolumeModule Module;
  // The name is settled first because the errors below begin with it.
  Module.Name = File.UserName().empty() ? GuidText(File.Name) : File.UserName();
  const FfsSection *Image = File.Find(ImageSection);
  // LoadVolumeModules looks the same section up again and dereferences it without a test, relying
  // on this throw.
  if (Image == nullptr)
    throw ImageError(Module.Name + ": the " + Ffs::FileTypeName(File.Type) + " file has no " +
                     Ffs::SectionTypeName(ImageSection) + " section");
  if (const FfsSection *Depex = File.Find(DepexSection)) {
    try {
      Module.Depex = ParseDepex(Depex->Data, Phase);
    } catch (const ImageError &Error) {
      throw ImageError(Module.Name + ": " + Error.what());
    }
  }
  return Module;
}
} // namespace

VolumeModules LoadVolumeModules(std::span<const uint8_t> Volume, uint64_t VolumeBase, uint64_t DxeBase) {
  FirmwareVolume Fv = ParseFirmwareVolume(Volume);
  VolumeModules Result;
  const FfsFile &PeiFile = FindFile(Fv, Ffs::kTypePeim);
  // This stays outside the try block because ReadModule's own errors already carry the module
  // name.
  Result.Pei = ReadModule(PeiFile, Ffs::kSectionTe, Ffs::kSectionPeiDepex, DepexPhase::Pei);
  const FfsSection &Te = *PeiFile.Find(Ffs::kSectionTe);
  // The section's offset gives its flash address: VolumeBase 0xFFE00000 and offset 0x1234 give
  // 0xFFE01234.
  uint64_t Address = VolumeBase + Te.Offset;
  try {
    // Named as the loose image of the module is, in reports.
    Result.Pei.Image = LoadTeImageInPlace(Te.Data, Address, GuestLayout::kFlashLimit, Result.Pei.Name + ".te");
    // Flash is read-only: the image must have been rebased for this place.
    uint64_t Linked = ParseImage(Te.Data).ImageBase;
    // LoadTeImageInPlace relocates its copy for any address when it can, which would hide a volume
    // built for another place. Equal bases mean that the difference it applied was zero, so the
    // copy matches what flash holds.
    if (Result.Pei.Image.ImageBase != Linked)
      throw ImageError("the TE image is based at " + Hex(Linked) + " but lies at " + Hex(Address) +
                       " in flash, which needs base " + Hex(Result.Pei.Image.ImageBase) +
                       ": it would need relocating, which flash cannot take");
  } catch (const ImageError &Error) {
    throw ImageError(Result.Pei.Name + ": " + Error.what());
  }

  const FfsFile &DxeFile = FindFile(Fv, Ffs::kTypeDriver);
  Result.Dxe = ReadModule(DxeFile, Ffs::kSectionPe32, Ffs::kSectionDxeDepex, DepexPhase::Dxe);
  try {
    Result.Dxe.Image = LoadPe32PlusImage(DxeFile.Find(Ffs::kSectionPe32)->Data, DxeBase, Result.Dxe.Name + ".efi");
  } catch (const ImageError &Error) {
    throw ImageError(Result.Dxe.Name + ": " + Error.what());
  }
  return Result;
}

BootTarget::DispatchCondition DispatchConditionOf(const VolumeModule &Module, DepexPhase Phase) {
  if (Module.Depex.empty()) return {};
  // The expression is captured by copy, so the condition does not depend on Module staying alive.
  // An empty optional means the module may be dispatched; a string is the expression that does not
  // hold yet.
  return [Ops = Module.Depex, Phase](Board &Target) -> std::optional<std::string> {
    auto Installed = [&](const Guid &Value) {
      EFI_GUID Name;
      std::memcpy(&Name, Value.Bytes.data(), sizeof Name);
      // The phase decides which database is asked, and one installed instance is enough.
      return Phase == DepexPhase::Pei ? Target.Pei().CountPpi(Name) != 0 : Target.Dxe().CountProtocol(Name) != 0;
    };
    if (EvaluateDepex(Ops, Installed)) return std::nullopt;
    std::string Text = DescribeDepex(Ops);
    // GUIDs by the names the board knows them.
    for (const DepexOp &Op : Ops) {
      // Only push operations have a GUID to replace in the text.
      if (Op.Op != DepexOp::Push) continue;
      EFI_GUID Name;
      std::memcpy(&Name, Op.Operand.Bytes.data(), sizeof Name);
      std::string Plain = GuidText(Op.Operand);
      std::string Known = GuidName(Name);
      // The search resumes after the inserted name. If GuidName returned the plain GUID text,
      // resuming at the same position would find it again without end.
      for (size_t At = Text.find(Plain); At != std::string::npos; At = Text.find(Plain, At + Known.size()))
        Text.replace(At, Plain.size(), Known);
    }
    return Text;
  };
}
