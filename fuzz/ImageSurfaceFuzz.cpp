// The libFuzzer target of one input surface of the firmware on the real
// images under the emulator, named by the build (FUZZ_SURFACE): each input
// becomes a board, BoardPei.te and BoardDxe.efi (its debug variant for a
// surface read only with debug printing on) run the surface's steps on it,
// and the basic blocks of the images that ran are the coverage libFuzzer
// follows. A finding is a fault of the firmware (the pool checker and the
// hang limit among them), a refusal of the board, a failed check of the
// surface, an entry point or callback deeper than its image's stack budget,
// or a trace other than the one the same input leaves on the host build.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Command/ImageBoot.h"
#include "Debugging/Coverage.h"
#include "Debugging/StackBudget.h"
#include "Engine/ProcessContext.h"
#include "FuzzSurfaces.h"
#include "Platforms/HostPlatform.h"

// The counters of the instrumented tool code linked here (the board model and
// the host build, as the host targets build them), which the linker gathers
// in one section.
extern "C" __attribute__((weak)) uint8_t __start___sancov_cntrs[], __stop___sancov_cntrs[];

namespace {
// The images' blocks, DXE's first and PEI's after them; libFuzzer clears
// them before every input and reads them after it.
constexpr size_t kCounters = 16384;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t ImageBlockCounters[kCounters];

// The search follows the images alone: what the tool code ran is cleared
// before libFuzzer reads it.
void ClearToolCounters() {
  if (__start___sancov_cntrs != nullptr) std::fill(__start___sancov_cntrs, __stop___sancov_cntrs, 0);
}

// BoardPei.te and the driver the surface reads with.
ImageFiles FilesFor(const FuzzSurface &Surface) {
  const char *Dxe = Surface.DebugPrint ? "BoardDxeDebugPrint.efi" : "BoardDxe.efi";
  return {std::string(BOARD_IMAGE_DIR "/") + Dxe, BOARD_IMAGE_DIR "/BoardPei.te", ""};
}

class ImageTarget {
public:
  explicit ImageTarget(const FuzzSurface &Surface) : Surface(&Surface), Files(FilesFor(Surface)) {}

  // The host build runs first and keeps its trace; the images' run is
  // compared with it entry by entry as it goes, keeping none of its own. A
  // finding of the images runs the input on them again with the trace kept,
  // to show it (the run is deterministic).
  void Run(const uint8_t *Data, size_t Size) {
    Board Host;
    std::optional<HostPlatform> HostModules;
    if (std::optional<std::string> Problem =
            RunFuzzInput(*Surface, Data, Size, Host, [&](Board &B) { return HostModules.emplace(B).Modules(); }))
      FuzzFinding(*Surface, Host, "host build: " + *Problem);
    HostModules.reset();
    Board Images;
    Images.Log.CompareWith(Host.Log);
    const std::optional<std::string> Problem = RunOnImages(Data, Size, Images);
    if (!Problem && Images.Log.Matches()) return;
    Board Shown;
    RunOnImages(Data, Size, Shown);
    if (Problem) FuzzFinding(*Surface, Shown, "images: " + *Problem);
    FuzzFinding(*Surface, Shown, FirstDifference(Host, Images.Log.Mismatch()));
  }

  // Blocks entered by any input so far, of how many, per image.
  void PrintReached() const {
    for (const auto &[Name, Seen] : {std::pair{"DXE", &DxeReached}, std::pair{"PEI", &PeiReached}}) {
      size_t Count = 0;
      for (bool Hit : *Seen)
        Count += Hit;
      std::fprintf(stderr, "%s image blocks reached: %zu of %zu\n", Name, Count, Seen->size());
    }
  }

private:
  [[noreturn]] static void Fail(const std::string &What) {
    std::fprintf(stderr, "%s\n", What.c_str());
    std::abort();
  }

  // The machine is made for the first input and started again for every
  // later one: its platforms are put back as they were when made (the
  // engines' processor state, stack, regions and windows, the images'
  // bytes), and the images stay loaded and taken apart for coverage. The
  // board is made anew from each input, as it is what the input shapes.
  std::optional<std::string> RunOnImages(const uint8_t *Data, size_t Size, Board &Target) {
    bool Started = false;
    std::optional<std::string> Problem = RunFuzzInput(*Surface, Data, Size, Target, [&](Board &B) {
      if (Machine) {
        Machine->Restart(B);
      } else {
        Machine = std::make_unique<ImageMachine>(B, Files);
        Runs.Attach(Machine->Dxe, Files.Dxe);
        Runs.Attach(Machine->Pei, Files.Pei);
      }
      Started = true;
      return Machine->Modules();
    });
    if (!Started) return Problem;
    Count(*Machine);
    if (!Problem) Problem = OverBudget(*Machine);
    Runs.ClearRuns();
    return Problem;
  }

  // The blocks that ran, to libFuzzer's counters and the blocks reached.
  void Count(const ImageMachine &Machine) {
    const size_t Dxe = Runs.BlockCount(Machine.Dxe), Pei = Runs.BlockCount(Machine.Pei);
    if (Dxe + Pei > kCounters) Fail("the images have more blocks than the fuzzer has counters");
    DxeReached.resize(Dxe);
    PeiReached.resize(Pei);
    Runs.BlockRuns(Machine.Dxe, std::span(ImageBlockCounters, Dxe));
    Runs.BlockRuns(Machine.Pei, std::span(ImageBlockCounters + Dxe, Pei));
    for (size_t Index = 0; Index < Dxe + Pei; Index++) {
      if (ImageBlockCounters[Index] == 0) continue;
      if (Index < Dxe)
        DxeReached[Index] = true;
      else
        PeiReached[Index - Dxe] = true;
    }
  }

  static std::optional<std::string> OverBudget(const ImageMachine &Machine) {
    for (const EmulatedPlatform *P : {&Machine.Pei, &Machine.Dxe}) {
      for (const StackUse &Use : P->StackUses()) {
        const std::optional<uint64_t> Budget = StackBudgetOf(Use.Image);
        if (!Budget) Fail("no stack budget for " + Use.Image);
        if (Use.Bytes > *Budget)
          return Use.Image + " " + Use.Function + " used " + std::to_string(Use.Bytes) + " bytes of stack, over " +
                 "its image's budget of " + std::to_string(*Budget);
      }
    }
    return std::nullopt;
  }

  static std::string FirstDifference(const Board &Host, const std::pair<size_t, std::optional<std::string>> &Images) {
    const auto &H = Host.Log.All();
    const auto &[Index, Text] = Images;
    const std::string Theirs = Index < H.size() ? "'" + H[Index] + "'" : std::string("the end of the trace");
    const std::string Ours = Text ? "'" + *Text + "'" : std::string("the end of the trace");
    return "the images' trace differs from the host build's at entry " + std::to_string(Index) + ": images " + Ours +
           ", host build " + Theirs;
  }

  ProcessContext Context;
  const FuzzSurface *Surface;
  const ImageFiles Files;
  Coverage Runs;
  std::unique_ptr<ImageMachine> Machine; // destroyed before Runs, which records it
  std::vector<bool> DxeReached, PeiReached;
};

// The target lives as long as the process; what it reached is shown as the
// fuzzer exits.
ImageTarget *Target = nullptr;
} // namespace

// The emulator's engines keep the code they translated, in memory allocated
// as they go and freed only when the engine goes: every input that reaches
// new code looks like a leak to libFuzzer, whose check then runs the input
// again and scans the heap. Leaks are left to the host targets; so are the
// allocation stacks of a sanitizer's report, whose recording costs a sixth
// of an input.
extern "C" const char *__asan_default_options() { return "detect_leaks=0:malloc_context_size=0"; }

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  // Every input's boards grow traces and pools of the same few sizes again:
  // large blocks stay with the process's heap instead of each being mapped
  // anew and given back, which cost a page fault per page, every input.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Flags given on the command line come after this one and win.
  static std::vector<char *> Arguments;
  static char NoLeakCheck[] = "-detect_leaks=0";
  Arguments.assign(*Argv, *Argv + *Argc);
  Arguments.insert(Arguments.begin() + 1, NoLeakCheck);
  Arguments.push_back(nullptr);
  *Argc += 1;
  *Argv = Arguments.data();
  const FuzzSurface *Surface = FindFuzzSurface(FUZZ_SURFACE);
  if (Surface == nullptr) {
    std::fprintf(stderr, "no fuzz surface " FUZZ_SURFACE "\n");
    std::abort();
  }
  static ImageTarget Process(*Surface);
  Target = &Process;
  std::atexit([] { Target->PrintReached(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Target->Run(Data, Size);
  ClearToolCounters();
  return 0;
}
