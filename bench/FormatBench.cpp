// The format engine against the C library's vsnprintf, message by message.
// Each message is given to both in the spelling each understands, so that
// both write the same bytes (checked before timing). The engine runs in two
// builds: the host build, and the engine compiled as the image compiles it
// (clang, the image's flags, freestanding). Prints, for every message and
// each build, vsnprintf time ÷ engine time (above 1: the engine is faster),
// and the geometric mean over all messages; and vsnprintf time ÷ the time
// AsciiLengthBounded takes to measure the format alone, byte by byte: about
// the most an engine can reach that reads only up to the NUL and measures the
// format before it writes.
//   board_bench [--benchmark_repetitions=N ...]   (the fastest repetitions when repeated)
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BoardDxe/Debug/FormatEngine.h"

// The engine as the image builds it, linked in under other names.
UINTN EFIAPI ShippedFormatInto(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...);

namespace {
constexpr size_t kBufferSize = 512; // the dispatcher's message buffer

typedef UINTN(EFIAPI *ENGINE_FORMAT)(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...);

__attribute__((noinline)) int LibraryFormat(char *Buffer, size_t Size, const char *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  int Length = std::vsnprintf(Buffer, Size, Format, Arguments);
  va_end(Arguments);
  return Length;
}

const char kName[] = "PcdLan1BridgeLocation";
const char kTable[] = "S3 save table";
const CHAR16 kWideName[] = {'S', 'e', 't', 'u', 'p', 'Q', 'u', 'e', 's', 't', 'i',
                            'o', 'n', 'T', 'r', 'i', 'g', 'g', 'e', 'r', 0};
const EFI_GUID kGuid = {0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}};
const EFI_TIME kTime = {2024, 3, 5, 7, 9, 0, 0, 0, 0, 0, 0};

// A message in both spellings. Every argument is passed as a 64-bit value,
// as the engine expects; the library reads the low half of a slot for %d and
// %X on this target.
struct Message {
  const char *Name;
  size_t BufferSize;
  std::function<size_t(ENGINE_FORMAT, char *, size_t)> Engine;
  std::function<size_t(char *, size_t)> Library;
  const char *Format; // the engine's spelling
};

template <typename... Arguments> const char *FormatOf(char *, size_t, const char *Format, Arguments...) {
  return Format;
}

#define MESSAGE(Name, Size, EngineCall, LibraryCall)                                                                   \
  Message {                                                                                                            \
    Name, Size, [](ENGINE_FORMAT F, char *B, size_t S) -> size_t { return F EngineCall; },                             \
        [](char *B, size_t S) -> size_t { return size_t(LibraryFormat LibraryCall); }, [] {                            \
          char *B = nullptr;                                                                                           \
          size_t S = 0;                                                                                                \
          return FormatOf EngineCall;                                                                                  \
        }()                                                                                                            \
  }

const std::vector<Message> &Messages() {
  static const std::vector<Message> All = {
      MESSAGE("literal", kBufferSize, (B, S, "S3 save table closed at ready to boot"),
              (B, S, "S3 save table closed at ready to boot")),
      MESSAGE("literal-long", kBufferSize,
              (B, S,
               "OrvS3SaveLib: the boot script table was sent to System Management Mode and closed; "
               "later writes go to a new table. Heap buffers handed over from PEI stay in the list "
               "until the end of the boot."),
              (B, S,
               "OrvS3SaveLib: the boot script table was sent to System Management Mode and closed; "
               "later writes go to a new table. Heap buffers handed over from PEI stay in the list "
               "until the end of the boot.")),
      MESSAGE("line-ends", kBufferSize, (B, S, "OrvS3SaveCloseTableCallBack\nmOrvS3LibPrivateData is NULL\n"),
              (B, S, "OrvS3SaveCloseTableCallBack\r\nmOrvS3LibPrivateData is NULL\r\n")),
      MESSAGE("status", kBufferSize, (B, S, "%a: status %d of %d", kName, 3LL, -12LL),
              (B, S, "%s: status %d of %d", kName, 3LL, -12LL)),
      MESSAGE("padded-hex", kBufferSize, (B, S, "Address %08x size %x", 0xE0000000ULL, 0x1000ULL),
              (B, S, "Address %08X size %X", 0xE0000000ULL, 0x1000ULL)),
      MESSAGE("columns", kBufferSize, (B, S, "%-24a|%5d|%.3a", kName, 42LL, kTable),
              (B, S, "%-24s|%5d|%.3s", kName, 42LL, kTable)),
      MESSAGE("lan", kBufferSize,
              (B, S, "LAN %d bridge %04x bus %d device %d function %d", 1LL, 0x1C0ULL, 3LL, 0LL, 1LL),
              (B, S, "LAN %d bridge %04X bus %d device %d function %d", 1LL, 0x1C0ULL, 3LL, 0LL, 1LL)),
      MESSAGE("heap", kBufferSize, (B, S, "Heap buffer %x at %lx, %ld bytes", 0xA014ULL, 0x7FFE1000ULL, 4096LL),
              (B, S, "Heap buffer %X at %lX, %ld bytes", 0xA014ULL, 0x7FFE1000ULL, 4096LL)),
      MESSAGE("numbers", kBufferSize, (B, S, "%10d%10d%10d%-10x", 123456789LL, -5LL, 0LL, 0xBEEFULL),
              (B, S, "%10d%10d%10d%-10X", 123456789LL, -5LL, 0LL, 0xBEEFULL)),
      MESSAGE("hob", kBufferSize, (B, S, "Hob %a length %d", kTable, 16LL), (B, S, "Hob %s length %d", kTable, 16LL)),
      MESSAGE("guid", kBufferSize, (B, S, "Protocol %g", &kGuid),
              (B, S, "Protocol %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", kGuid.Data1, kGuid.Data2, kGuid.Data3,
               kGuid.Data4[0], kGuid.Data4[1], kGuid.Data4[2], kGuid.Data4[3], kGuid.Data4[4], kGuid.Data4[5],
               kGuid.Data4[6], kGuid.Data4[7])),
      MESSAGE("time", kBufferSize, (B, S, "Built %t", &kTime),
              (B, S, "Built %02d/%02d/%04d  %02d:%02d", kTime.Month, kTime.Day, kTime.Year, kTime.Hour, kTime.Minute)),
      MESSAGE("status-text", kBufferSize, (B, S, "Locate %r, close %r", EFI_NOT_FOUND, ENCODE_ERROR(34)),
              (B, S, "Locate %s, close %08X", "Not Found", 34ULL)),
      MESSAGE("wide-string", kBufferSize, (B, S, "Variable %s question %d", kWideName, 1854LL),
              (B, S, "Variable %s question %d", "SetupQuestionTrigger", 1854LL)),
      MESSAGE("grouping", kBufferSize, (B, S, "%,d bytes of %,ld", 1048576LL, 4294967296LL),
              (B, S, "%d,%03d,%03d bytes of %d,%03d,%03d,%03d", 1LL, 48LL, 576LL, 4LL, 294LL, 967LL, 296LL)),
      MESSAGE("truncated", 16, (B, S, "%a: status %d of %d", kName, 3LL, -12LL),
              (B, S, "%s: status %d of %d", kName, 3LL, -12LL)),
  };
  return All;
}

// The bytes of both formatters must agree before their times mean anything.
void CheckSameOutput(const Message &M) {
  char Engine[kBufferSize], Shipped[kBufferSize], Library[kBufferSize];
  std::memset(Engine, 0xA5, sizeof Engine);
  std::memset(Shipped, 0xA5, sizeof Shipped);
  std::memset(Library, 0xA5, sizeof Library);
  size_t HostLength = M.Engine(FormatInto, Engine, M.BufferSize);
  size_t ShippedLength = M.Engine(ShippedFormatInto, Shipped, M.BufferSize);
  M.Library(Library, M.BufferSize);
  if (HostLength != ShippedLength || std::strcmp(Engine, Library) != 0 || std::strcmp(Shipped, Library) != 0) {
    std::fprintf(stderr, "message %s differs:\n  engine  '%s'\n  shipped '%s'\n  library '%s'\n", M.Name, Engine,
                 Shipped, Library);
    std::exit(1);
  }
}

// "scan" measures the format alone, byte by byte, as the engine must before
// it writes anything.
const char *const kBuilds[] = {"host", "shipped", "vsnprintf", "scan"};

void RegisterAll() {
  for (const Message &M : Messages()) {
    CheckSameOutput(M);
    for (const char *Build : kBuilds) {
      std::string Name = std::string(M.Name) + "/" + Build;
      benchmark::RegisterBenchmark(Name.c_str(), [&M, Build](benchmark::State &State) {
        char Buffer[kBufferSize];
        ENGINE_FORMAT Engine = std::strcmp(Build, "host") == 0 ? FormatInto : ShippedFormatInto;
        const bool Library = std::strcmp(Build, "vsnprintf") == 0, Scan = std::strcmp(Build, "scan") == 0;
        for (auto _ : State) {
          size_t Length = Scan      ? AsciiLengthBounded(M.Format)
                          : Library ? M.Library(Buffer, M.BufferSize)
                                    : M.Engine(Engine, Buffer, M.BufferSize);
          benchmark::DoNotOptimize(Length);
          benchmark::ClobberMemory();
        }
      })->ComputeStatistics("fastest", [](const std::vector<double> &Times) {
        return *std::min_element(Times.begin(), Times.end());
      });
    }
  }
}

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

// With repetitions, each time is the fastest repetition's: on a loaded
// machine other work only adds to a run's time.
void PrintRatios(const RatioReporter &Reporter) {
  bool Repeated = false;
  for (const auto &[Name, Time] : Reporter.Times)
    Repeated = Repeated || Name.ends_with("_fastest");
  auto Time = [&](const Message &M, const char *Build) {
    auto Found = Reporter.Times.find(std::string(M.Name) + "/" + Build + (Repeated ? "_fastest" : ""));
    return Found == Reporter.Times.end() ? 0.0 : Found->second;
  };
  std::printf("\nvsnprintf time / engine time%s (above 1: the engine is faster); scan: vsnprintf time / time\n"
              "to measure the format byte by byte, about the most an engine can reach that must do so first\n",
              Repeated ? ", fastest repetitions" : "");
  std::printf("  %-14s %10s %10s %10s %12s\n", "message", "host", "shipped", "scan", "vsnprintf ns");
  double LogHost = 0, LogShipped = 0;
  size_t Count = 0;
  for (const Message &M : Messages()) {
    double Library = Time(M, "vsnprintf"), Host = Time(M, "host"), Shipped = Time(M, "shipped");
    double Scan = Time(M, "scan");
    if (Library <= 0 || Host <= 0 || Shipped <= 0 || Scan <= 0) continue;
    std::printf("  %-14s %10.2f %10.2f %10.2f %12.1f\n", M.Name, Library / Host, Library / Shipped, Library / Scan,
                Library);
    LogHost += std::log(Library / Host);
    LogShipped += std::log(Library / Shipped);
    Count++;
  }
  if (Count != 0) {
    std::printf("  %-14s %10.2f %10.2f\n", "geometric mean", std::exp(LogHost / double(Count)),
                std::exp(LogShipped / double(Count)));
  }
}
} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  PrintRatios(Reporter);
  benchmark::Shutdown();
  return 0;
}
