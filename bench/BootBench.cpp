// The default board's full boot on the real images under emulation next to
// the same boot on the host build: median wall time of several runs, guest
// instructions, their ratio, and the deepest stack of each entry point and
// callback of both images.
//   boot_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "HostPlatform.h"
#include "ImageBoot.h"

namespace {
double MedianMilliseconds(int Runs, const std::function<void()> &Boot) {
  std::vector<double> Times;
  for (int Run = 0; Run < Runs; Run++) {
    auto Start = std::chrono::steady_clock::now();
    Boot();
    Times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count());
  }
  std::sort(Times.begin(), Times.end());
  return Times[Times.size() / 2];
}
} // namespace

int main(int argc, char **argv) {
  int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  ImageFiles Files = BuiltImageFiles(argv[0]);
  BoardFile File = DefaultBoardFile();
  Report Last;
  double Images = MedianMilliseconds(Runs, [&] {
    Board Target;
    Last = BootOnImages(Target, File, Files);
  });
  double Host = MedianMilliseconds(Runs, [&] {
    Board Target;
    BootOnHost(Target, File);
  });
  std::printf("default board, full boot, median of %d runs\n", Runs);
  std::printf("  images under emulation %9.3f ms  %s guest instructions\n", Images,
              Last.Find("Emulation", "guest instructions").c_str());
  std::printf("  host build             %9.3f ms\n", Host);
  std::printf("  emulated / host        %9.1f\n", Images / Host);
  std::printf("  goal: emulated boot under 50 ms: %s\n", Images < 50 ? "met" : "NOT met");
  std::printf("deepest stack of each entry point and callback\n");
  for (const auto &Fact : Last.All()) {
    if (Fact.Section == "Stack use") std::printf("  %-50s %s\n", Fact.Key.c_str(), Fact.Value.c_str());
  }
  return 0;
}
