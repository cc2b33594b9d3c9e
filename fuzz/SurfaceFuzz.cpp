// The libFuzzer target of one input surface of the firmware, named by the
// build (FUZZ_SURFACE): each input becomes a board, the host build of the
// modules runs on it, and a sanitizer report, a refusal of the board or a
// failed check of the surface is a finding.
#include <cstdlib>

#include "Engine/ProcessContext.h"
#include "FuzzSurfaces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static ProcessContext Context;
  static const FuzzSurface *Surface = FindFuzzSurface(FUZZ_SURFACE);
  if (Surface == nullptr) std::abort();
  RunFuzzSurfaceOnHost(*Surface, Data, Size);
  return 0;
}
