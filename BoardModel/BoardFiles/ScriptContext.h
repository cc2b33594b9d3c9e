// What a script step works with: the board, the platforms that run the
// modules, the report being written and the board file.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Base/Platform.h"
#include "Base/Report.h"
#include "Board.h"
#include "BoardFiles/BoardFileReader.h"

struct BootTarget {
  Platform *Dxe = nullptr; // runs BoardDxe
  uint64_t DxeEntry = 0;
  Platform *Pei = nullptr; // runs BoardPei; may be the same platform
  uint64_t PeiEntry = 0;
  // What holds a module back from dispatch, as its dependency expression
  // says, or nothing when it may run; no condition: it always may.
  using DispatchCondition = std::function<std::optional<std::string>(Board &)>;
  DispatchCondition PeiWaitsFor, DxeWaitsFor;
};

struct ScriptContext {
  Board &Target;
  BootTarget &Modules;
  Report &Out;
  const BoardFile &File;
};
