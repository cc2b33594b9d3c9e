// The format engine against the C library's vsnprintf on the same messages,
// written with directives both understand (the engine's %a is the library's
// %s). Prints the ratio of the two times measured in this run.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "BoardDxe/Debug/FormatEngine.h"

namespace {
constexpr size_t kBufferSize = 512; // the dispatcher's message buffer

__attribute__((noinline)) int LibraryFormat(char *Buffer, size_t Size, const char *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  int Length = std::vsnprintf(Buffer, Size, Format, Arguments);
  va_end(Arguments);
  return Length;
}

const char kName[] = "PcdLan1BridgeLocation";
const char kTable[] = "S3 save table";

// One pass over the message set. Format is either function; Engine picks the
// directive spelling of the 1-byte string. Every argument is passed as a
// 64-bit value, as the engine expects; the library reads the low half of a
// slot for %d and %x on this target.
template <typename Fn> size_t FormatMessages(Fn Format, bool Engine, char *Buffer) {
  size_t Total = 0;
  Total += Format(Buffer, kBufferSize, "S3 save table closed at ready to boot");
  Total += Format(Buffer, kBufferSize, Engine ? "%a: status %d of %d" : "%s: status %d of %d", kName, 3LL, -12LL);
  Total += Format(Buffer, kBufferSize, "Address %08x size %x", 0xE0000000ULL, 0x1000ULL);
  Total += Format(Buffer, kBufferSize, Engine ? "%-24a|%5d|%.3a" : "%-24s|%5d|%.3s", kName, 42LL, kTable);
  Total += Format(Buffer, kBufferSize, "LAN %d bridge %04x bus %d device %d function %d", 1LL, 0x1C0ULL, 3LL, 0LL, 1LL);
  Total += Format(Buffer, kBufferSize, "Heap buffer %x at %lx, %ld bytes", 0xA014ULL, 0x7FFE1000ULL, 4096LL);
  Total += Format(Buffer, kBufferSize, "%10d%10d%10d%-10x", 123456789LL, -5LL, 0LL, 0xBEEFULL);
  Total += Format(Buffer, kBufferSize, Engine ? "Hob %a length %d" : "Hob %s length %d", kTable, 16LL);
  return Total;
}

void BM_FormatEngine(benchmark::State &State) {
  char Buffer[kBufferSize];
  for (auto _ : State) {
    size_t Total = FormatMessages([](auto... Args) { return FormatInto(Args...); }, true, Buffer);
    benchmark::DoNotOptimize(Total);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatEngine);

void BM_LibraryVsnprintf(benchmark::State &State) {
  char Buffer[kBufferSize];
  for (auto _ : State) {
    size_t Total = FormatMessages([](auto... Args) { return size_t(LibraryFormat(Args...)); }, false, Buffer);
    benchmark::DoNotOptimize(Total);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibraryVsnprintf);

// Remembers the time per iteration of every benchmark it prints.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &Runs) override {
    for (const auto &R : Runs)
      Times[R.benchmark_name()] = R.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Times;
};
} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  // With --benchmark_repetitions the medians are compared.
  const bool Repeated = Reporter.Times.contains("BM_FormatEngine_median");
  auto Engine = Reporter.Times.find(Repeated ? "BM_FormatEngine_median" : "BM_FormatEngine");
  auto Library = Reporter.Times.find(Repeated ? "BM_LibraryVsnprintf_median" : "BM_LibraryVsnprintf");
  if (Engine != Reporter.Times.end() && Library != Reporter.Times.end() && Engine->second > 0) {
    std::printf("format engine / vsnprintf time: %.3f (the engine is %.2fx as fast)\n",
                Engine->second / Library->second, Library->second / Engine->second);
  }
  benchmark::Shutdown();
  return 0;
}
