// The default board's full boot on the real images under emulation next to
// the same boot on the host build: median wall and processor time of several
// runs (processor time is the steadier figure on a shared machine), guest
// instructions, their ratio, and the deepest stack of each entry point and
// callback of both images, each counted without the calls nested in it.
//   boot_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "Command/ImageBoot.h"
#include "Engine/ProcessContext.h"
#include "Platforms/HostPlatform.h"

namespace {
struct Times {
  double Wall, Cpu; // median milliseconds
};

double ProcessCpuMilliseconds() {
  timespec Now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
  return double(Now.tv_sec) * 1e3 + double(Now.tv_nsec) / 1e6;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

Times MedianMilliseconds(int Runs, const std::function<void()> &Boot) {
  std::vector<double> Wall, Cpu;
  for (int Run = 0; Run < Runs; Run++) {
    auto Start = std::chrono::steady_clock::now();
    double CpuStart = ProcessCpuMilliseconds();
    Boot();
    Cpu.push_back(ProcessCpuMilliseconds() - CpuStart);
    Wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count());
  }
  return {Median(Wall), Median(Cpu)};
}
} // namespace

int main(int argc, char **argv) {
  ProcessContext Context;
  int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  ImageFiles Files = BuiltImageFiles(argv[0]);
  BoardFile File = DefaultBoardFile();
  Report Last;
  // The first boot starts the emulator engines; the median is of boots on
  // kept engines, as every boot after the first in a process runs.
  Times Images = MedianMilliseconds(Runs, [&] {
    Board Target;
    Last = BootOnImages(Target, File, Files);
  });
  Times Host = MedianMilliseconds(Runs, [&] {
    Board Target;
    BootOnHost(Target, File);
  });
  std::printf("default board, full boot, median of %d runs (wall, processor time)\n", Runs);
  std::printf("  images under emulation %9.3f ms %9.3f ms  %s guest instructions\n", Images.Wall, Images.Cpu,
              Last.Find("Emulation", "guest instructions").c_str());
  std::printf("  host build             %9.3f ms %9.3f ms\n", Host.Wall, Host.Cpu);
  std::printf("  emulated / host        %9.1f    %9.1f\n", Images.Wall / Host.Wall, Images.Cpu / Host.Cpu);
  std::printf("  goal: emulated boot at most 1 ms: %s\n", Images.Wall <= 1 ? "met" : "NOT met");
  std::printf("deepest stack of each entry point and callback, its own\n");
  for (const auto &Fact : Last.All()) {
    if (Fact.Section == "Stack use") std::printf("  %-50s %s\n", Fact.Key.c_str(), Fact.Value.c_str());
  }
  return 0;
}
