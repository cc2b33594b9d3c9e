// The host platform keeps the address span of its model regions, and an
// emulated platform its engine, from one boot to the next: on every platform
// the next boot finds a region it allocates again cleared at the same
// address, and one it does not allocate (or the page after a region) out of
// the firmware's reach until it takes it, as on a fresh run.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Engine/EmulatorEngine.h"
#include "Platforms/EmulatedPlatform.h"
#include "Platforms/HostPlatform.h"

extern "C" VOID EFIAPI ProbeWrite32(UINTN Address, UINT32 Value);
extern "C" UINT32 EFIAPI ProbeRead32(UINTN Address);
extern "C" VOID EFIAPI ProbeJump(UINTN Address);

namespace {
enum class Kind { Host, Long64, Protected32 };

// A board with the test module on one kind of platform.
struct ProbePlatform {
  explicit ProbePlatform(Kind Which) {
    if (Which == Kind::Host) {
      P = std::make_unique<HostPlatform>(Target);
      Read32 = reinterpret_cast<uint64_t>(&ProbeRead32);
      Write32 = reinterpret_cast<uint64_t>(&ProbeWrite32);
      Jump = reinterpret_cast<uint64_t>(&ProbeJump);
      return;
    }
    const bool Long = Which == Kind::Long64;
    auto Emulated = std::make_unique<EmulatedPlatform>(Target, Long ? CpuMode::Long64 : CpuMode::Protected32);
    std::string Path = std::string(BOARD_IMAGE_DIR) + (Long ? "/HalProbe64.efi" : "/HalProbe32.te");
    std::vector<uint8_t> File = ReadFile(Path);
    Emulated->Map(Long ? LoadPe32PlusImage(File, GuestLayout::kDxeImageBase, "HalProbe64.efi")
                       : LoadTeImageInPlace(File, GuestLayout::kFlashBase, GuestLayout::kFlashLimit, "HalProbe32.te"),
                  SymbolMap::ForImage(Path, !Long));
    Read32 = Emulated->Symbol("ProbeRead32");
    Write32 = Emulated->Symbol("ProbeWrite32");
    Jump = Emulated->Symbol("ProbeJump");
    P = std::move(Emulated);
  }
  // The message of the fault a call ends in, or "".
  std::string FaultOf(uint64_t Function, std::vector<uint64_t> Args) {
    try {
      P->Call(Function, Args);
    } catch (const BoardError &Fault) {
      return Fault.what();
    }
    return "";
  }

  Board Target;
  std::unique_ptr<Platform> P;
  uint64_t Read32 = 0, Write32 = 0, Jump = 0;
};

class EachPlatform : public testing::TestWithParam<Kind> {};

TEST_P(EachPlatform, RegionsOfTheLastPlatformAreClearedOrOutOfReach) {
  EngineCache::Clear();
  uint64_t First = 0, Second = 0;
  {
    ProbePlatform Last(GetParam());
    First = Last.P->AllocateRegion("first", 0x1000);
    Second = Last.P->AllocateRegion("second", 0x3000);
    Last.P->Call(Last.Write32, std::vector<uint64_t>{First, 0xA5A5A5A5});
    Last.P->Call(Last.Write32, std::vector<uint64_t>{Second + 0x2000, 7});
    // The board's own writes too, which do not pass through the processor.
    Last.P->Mem().Store<uint32_t>(First + 0xFFC, 0x5A5A5A5A);
  }
  ProbePlatform Next(GetParam());
  ASSERT_EQ(Next.P->AllocateRegion("first again", 0x1000), First);
  EXPECT_EQ(Next.P->Mem().Load<uint32_t>(First), 0u);
  EXPECT_EQ(Next.P->Call(Next.Read32, std::vector<uint64_t>{First}), 0u);
  EXPECT_EQ(Next.P->Mem().Load<uint32_t>(First + 0xFFC), 0u);
  // Each platform names the fault in its own words, always with the address.
  for (uint64_t Address : {First + 0x1000, Second, Second + 0x2000}) {
    SCOPED_TRACE(Hex(Address));
    for (uint64_t Function : {Next.Read32, Next.Write32, Next.Jump}) {
      std::string Fault = Next.FaultOf(Function, {Address, 1});
      EXPECT_NE(Fault.find("unmapped"), std::string::npos) << Fault;
      EXPECT_NE(Fault.find("memory at " + Hex(Address)), std::string::npos) << Fault;
    }
  }
  // Taken once the platform has run: cleared, the refused write above included.
  ASSERT_EQ(Next.P->AllocateRegion("second, later", 0x3000), Second);
  EXPECT_EQ(Next.P->Call(Next.Read32, std::vector<uint64_t>{Second + 0x2000}), 0u);
  EXPECT_EQ(Next.FaultOf(Next.Write32, {Second + 0x2000, 1}), "");
}

TEST_P(EachPlatform, ARegionTakenSmallerThanLastTimeEndsWhereItNowEnds) {
  EngineCache::Clear();
  uint64_t Region = 0;
  {
    ProbePlatform Last(GetParam());
    Region = Last.P->AllocateRegion("large", 0x3000);
    Last.P->Call(Last.Write32, std::vector<uint64_t>{Region + 0x2000, 7});
  }
  ProbePlatform Next(GetParam());
  ASSERT_EQ(Next.P->AllocateRegion("small", 0x1000), Region);
  for (uint64_t Address : {Region + 0x1000, Region + 0x2000}) {
    std::string Fault = Next.FaultOf(Next.Read32, {Address});
    EXPECT_NE(Fault.find("memory at " + Hex(Address)), std::string::npos) << Fault;
  }
  // The space it left is taken afresh, cleared.
  const uint64_t After = Next.P->AllocateRegion("after", 0x2000);
  EXPECT_GT(After, Region + 0x1000);
  EXPECT_EQ(Next.P->Call(Next.Read32, std::vector<uint64_t>{After + 0x1000}), 0u);
}

INSTANTIATE_TEST_SUITE_P(Platforms, EachPlatform, testing::Values(Kind::Host, Kind::Long64, Kind::Protected32),
                         [](const testing::TestParamInfo<Kind> &Info) {
                           return Info.param == Kind::Host     ? std::string("Host")
                                  : Info.param == Kind::Long64 ? std::string("Long64")
                                                               : std::string("Protected32");
                         });
} // namespace

namespace {
// A program may put a handler of its own over the host build's fault
// handlers between two platforms: the next platform takes the faults of its
// firmware again. Run in a child process, whose handlers the test may change.
TEST(HostFaultHandlers, TakeFirmwareFaultsAgainAfterTheProgramReplacedThem) {
  EXPECT_EXIT(
      {
        { ProbePlatform First(Kind::Host); }
        struct sigaction Default {};
        Default.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &Default, nullptr);
        ProbePlatform Next(Kind::Host);
        // The closed page after a region: a fault, even to a sanitizer.
        const uint64_t Region = Next.P->AllocateRegion("probe", 0x1000);
        const std::string Fault = Next.FaultOf(Next.Read32, {Region + 0x1000});
        std::fprintf(stderr, "%s\n", Fault.c_str());
        std::exit(Fault.find("unmapped") != std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
} // namespace
