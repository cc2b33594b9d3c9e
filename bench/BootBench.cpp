// The default board's full boot on the real images under emulation next to
// the same boot on the host build: the median wall and processor time of RUNS
// boots (processor time is the steadier figure on a shared machine), the best
// of ROUNDS such medians, guest instructions, their ratio, and the deepest
// stack of each entry point and callback of both images, each counted without
// the calls nested in it.
//   boot_bench [RUNS [ROUNDS]]     (200 and 3, the goal's measure, by default)
// The images boot on one machine kept for the process, started again for
// every boot (ImageMachine::Restart), as the image fuzz targets run; the
// board is made from the board file before each boot, outside the time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "Command/ImageBoot.h"
#include "Engine/ProcessContext.h"
#include "Platforms/HostPlatform.h"

namespace {
constexpr int kGoalRuns = 200, kGoalRounds = 3;
constexpr double kGoalMilliseconds = 1.0;

struct Times {
  double Wall, Cpu; // milliseconds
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

// The median of Runs boots, each on a board made from the file before the
// time starts: Timed runs the boot.
Times MedianMilliseconds(int Runs, const BoardFile &File, const std::function<void(Board &)> &Timed) {
  std::vector<double> Wall, Cpu;
  for (int Run = 0; Run < Runs; Run++) {
    Board Target;
    ApplyBoardFile(File, Target);
    auto Start = std::chrono::steady_clock::now();
    double CpuStart = ProcessCpuMilliseconds();
    Timed(Target);
    Cpu.push_back(ProcessCpuMilliseconds() - CpuStart);
    Wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count());
  }
  return {Median(Wall), Median(Cpu)};
}

// The lowest median of each figure over the rounds.
Times Best(const std::vector<Times> &Rounds) {
  Times Out = Rounds.front();
  for (const Times &T : Rounds) {
    Out.Wall = std::min(Out.Wall, T.Wall);
    Out.Cpu = std::min(Out.Cpu, T.Cpu);
  }
  return Out;
}
} // namespace

int main(int argc, char **argv) {
  ProcessContext Context;
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kGoalRuns;
  const int Rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : kGoalRounds;
  ImageFiles Files = BuiltImageFiles(argv[0]);
  BoardFile File = DefaultBoardFile();

  // The machine is made, and its engines translate the images' code, in a
  // first boot that is not timed; every timed boot starts it again, and a
  // last one, not timed either, gives the measures.
  Board First, Shown;
  ApplyBoardFile(File, First);
  ImageMachine Machine(First, Files);
  Report Last;
  Boot(First, File, Machine.Modules(), Last);
  auto OnImages = [&](Board &Target) {
    Machine.Restart(Target);
    Report Out;
    Boot(Target, File, Machine.Modules(), Out);
  };
  auto OnHost = [&](Board &Target) {
    Report Out;
    RunOnHost(Target, File, Out);
  };
  std::vector<Times> ImageRounds, HostRounds;
  for (int Round = 0; Round < Rounds; Round++) {
    ImageRounds.push_back(MedianMilliseconds(Runs, File, OnImages));
    HostRounds.push_back(MedianMilliseconds(Runs, File, OnHost));
  }
  ApplyBoardFile(File, Shown);
  Machine.Restart(Shown);
  Last = Report();
  Boot(Shown, File, Machine.Modules(), Last);
  Machine.AddMeasures(Last);
  const Times Images = Best(ImageRounds), Host = Best(HostRounds);

  std::printf("default board, full boot, best of %d medians of %d boots (wall, processor time)\n", Rounds, Runs);
  std::printf("  images under emulation %9.3f ms %9.3f ms  %s guest instructions\n", Images.Wall, Images.Cpu,
              Last.Find("Emulation", "guest instructions").c_str());
  std::printf("  host build             %9.3f ms %9.3f ms\n", Host.Wall, Host.Cpu);
  std::printf("  emulated / host        %9.1f    %9.1f\n", Images.Wall / Host.Wall, Images.Cpu / Host.Cpu);
  if (Runs == kGoalRuns && Rounds == kGoalRounds) {
    std::printf("  goal: emulated boot at most %.1f ms (wall time): %s\n", kGoalMilliseconds,
                Images.Wall <= kGoalMilliseconds ? "met" : "NOT met");
  } else {
    std::printf("  goal not judged: its measure is the best of %d medians of %d boots\n", kGoalRounds, kGoalRuns);
  }
  std::printf("deepest stack of each entry point and callback, its own\n");
  for (const auto &Fact : Last.All()) {
    if (Fact.Section == "Stack use") std::printf("  %-50s %s\n", Fact.Key.c_str(), Fact.Value.c_str());
  }
  return 0;
}
