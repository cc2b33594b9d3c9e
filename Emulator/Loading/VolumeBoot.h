// Finding the modules in a firmware volume as a PEI core and the DXE
// dispatcher do: by file type, with their dependency expressions. The PEIM
// runs in place where the volume puts it in flash, unrelocated.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "BoardFiles/Scenario.h"
#include "Loading/ImageLoader.h"
#include "Volume/Depex.h"

struct VolumeModule {
  std::string Name; // the file's user-interface name, or its GUID
  LoadedImage Image;
  std::vector<DepexOp> Depex; // empty: the file has no dependency section
};

struct VolumeModules {
  VolumeModule Pei, Dxe;
};

// The first PEIM (its TE section left in place at VolumeBase + its offset,
// which must be the address it was rebased for) and the first DXE driver (its
// PE32 section loaded at DxeBase). ImageError naming what is wrong: the
// volume, a file, a section, a dependency expression or an image.
VolumeModules LoadVolumeModules(std::span<const uint8_t> Volume, uint64_t VolumeBase, uint64_t DxeBase);
// Whether a module may be dispatched on the board: the PPIs (Pei) or
// protocols its expression names, against what the board has installed.
BootTarget::DispatchCondition DispatchConditionOf(const VolumeModule &Module, DepexPhase Phase);
