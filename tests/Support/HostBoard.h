// A board, its host platform and the DXE core, ready for a test to load the
// host build of BoardDxe: the small fixture behind most module tests.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Platforms/HostPlatform.h"

struct HostBoard {
  // Board file text (YAML) on top of the default board's PCD entries.
  explicit HostBoard(const std::string &Yaml = "") {
    ApplyBoardFile(DefaultBoardFile(), Target);
    if (!Yaml.empty()) ApplyBoardFile(ParseBoardFile(Yaml, "<test board>"), Target);
  }
  DxeCore &StartDxe() { return Target.StartDxe(Host); }
  // Runs the BoardDxe entry point and returns its status.
  uint64_t RunDxeEntry() {
    if (!Target.DxeStarted()) StartDxe();
    return Host.Call(HostPlatform::DxeEntry(), {Target.Dxe().ImageHandle(), Target.Dxe().SystemTable()});
  }

  Board Target;
  HostPlatform Host{Target};
};
