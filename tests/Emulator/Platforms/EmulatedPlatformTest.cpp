// The emulated platforms on the test module: the hardware facade reaches the
// board as on the host build, calls follow each processor's convention,
// exceptions of the model cross nested runs, and firmware faults are reported
// with the address, the instruction and what lies there.
#include <gtest/gtest.h>

#include "ModuleBoard.h"
#include "Platforms/EmulatedPlatform.h"
#include "Platforms/HostPlatform.h"

extern "C" UINTN EFIAPI ProbeHardware(UINTN Seed);

namespace {
using namespace GuestLayout;

// A board with the test module loaded on an emulated platform of one mode.
struct ProbeMachine {
  explicit ProbeMachine(CpuMode Mode) : P(Target, Mode) {
    std::string Path = std::string(BOARD_IMAGE_DIR) + (Mode == CpuMode::Long64 ? "/HalProbe64.efi" : "/HalProbe32.te");
    std::vector<uint8_t> File = ReadFile(Path);
    P.Map(Mode == CpuMode::Long64 ? LoadPe32PlusImage(File, kDxeImageBase, "HalProbe64.efi")
                                  : LoadTeImageInPlace(File, kFlashBase, kFlashLimit, "HalProbe32.te"),
          SymbolMap::ForImage(Path, Mode == CpuMode::Protected32));
  }
  uint64_t Call(const char *Function, std::initializer_list<uint64_t> Args) { return P.Call(P.Symbol(Function), Args); }
  // The message of the fault a call ends in, or "".
  std::string FaultOf(const char *Function, const std::vector<uint64_t> &Args) {
    try {
      P.Call(P.Symbol(Function), Args);
    } catch (const BoardError &Fault) {
      return Fault.what();
    }
    return "";
  }

  Board Target;
  EmulatedPlatform P;
};

class EachMode : public ::testing::TestWithParam<CpuMode> {};

std::string ModeName(const ::testing::TestParamInfo<CpuMode> &Info) {
  return Info.param == CpuMode::Long64 ? "Long64" : "Protected32";
}

TEST_P(EachMode, HardwareFacadeReachesTheBoardAsOnTheHostBuild) {
  std::vector<std::string> HostTrace;
  uint64_t HostResult = 0;
  {
    Board Target;
    HostPlatform Host(Target);
    HostResult = Host.Call(reinterpret_cast<uint64_t>(&ProbeHardware), {5});
    HostTrace = Target.Log.All();
  }
  ProbeMachine M(GetParam());
  uint64_t Result = M.Call("ProbeHardware", {5});
  EXPECT_TRUE(SameTrace(HostTrace, M.Target.Log.All()));
  EXPECT_GE(HostTrace.size(), 20u);
  if (GetParam() == CpuMode::Long64) {
    EXPECT_EQ(Result, HostResult);
  }
  EXPECT_EQ(M.Target.Cpu.Register(ProcessorRegister::Dr2), 5u);
  EXPECT_EQ(M.Target.Cpu.Msr(0xC0010058), 0x12345678Eu);
}

TEST_P(EachMode, ArgumentsAndResultsFollowTheCallingConvention) {
  ProbeMachine M(GetParam());
  EXPECT_EQ(M.Call("ProbeSum6", {1, 2, 3, 4, 5, 6}), 0x654321u);
  std::vector<uint64_t> Seen;
  uint64_t Service = M.P.BindService("Sum6", 6, [&](std::span<const uint64_t> Args) {
    Seen.assign(Args.begin(), Args.end());
    return uint64_t{0x40};
  });
  EXPECT_EQ(M.Call("ProbeCallService", {Service}), 0x41u);
  EXPECT_EQ(Seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
}

// A UINT64 argument takes two stack slots on IA-32 and a UINT64 result comes
// back in EDX:EAX; neither may be cut or taken for a status.
TEST_P(EachMode, SixtyFourBitValuesCrossThePcdTableWhole) {
  ProbeMachine M(GetParam());
  M.Target.PeiPcd.Define(9, 64, 0);
  uint64_t Table = M.Target.PeiPcd.Publish(M.P), Out = M.P.AllocateRegion("result", 8);
  EXPECT_EQ(M.Call("ProbePcd64", {Table, 9, 0x00000005, 0x80000000, Out}), 0u);
  EXPECT_EQ(M.Target.PeiPcd.Peek(9), 0x8000000000000005u);
  EXPECT_EQ(M.P.Mem().Load<uint64_t>(Out), 0x8000000000000005u);
}

TEST_P(EachMode, ServicesCallBackIntoFirmwareAndModelErrorsCrossEveryLevel) {
  ProbeMachine M(GetParam());
  unsigned Depth = 0;
  uint64_t Service = 0;
  Service = M.P.BindService("Nested", 6, [&](std::span<const uint64_t> Args) -> uint64_t {
    // Three levels deep: firmware -> service -> firmware -> service ...
    if (++Depth < 3) return M.Call("ProbeCallService", {Service});
    if (Depth == 3) return M.Call("ProbeSum6", {Args[5], Args[4], Args[3], Args[2], Args[1], Args[0]});
    throw BoardError("the model refuses");
  });
  EXPECT_EQ(M.Call("ProbeCallService", {Service}), 0x123456u + 3);

  Depth = 3;
  try {
    M.Call("ProbeCallService", {Service});
    ADD_FAILURE() << "the model's error was lost";
  } catch (const BoardError &Error) {
    EXPECT_STREQ(Error.what(), "the model refuses");
  }
  // The platform runs on after an error.
  EXPECT_EQ(M.Call("ProbeSum6", {6, 5, 4, 3, 2, 1}), 0x123456u);

  // A fault in a nested run ends the outer call as well.
  Depth = 10;
  uint64_t Faulting =
      M.P.BindService("Faulting", 0, [&](std::span<const uint64_t>) { return M.Call("ProbeTrap", {}); });
  EXPECT_NE(M.FaultOf("ProbeCallService", {Faulting}).find("ProbeTrap"), std::string::npos);
}

TEST_P(EachMode, FaultsNameTheAddressTheInstructionAndWhatLiesThere) {
  ProbeMachine M(GetParam());
  M.P.InstructionLimit = 100000;
  const struct {
    const char *Function;
    std::vector<uint64_t> Args;
    std::vector<const char *> Expected;
  } kCases[] = {
      {"ProbeWrite32", {0x10, 7}, {"write of 0x7 to unmapped memory at 0x10, in the NULL page", "mov", "ProbeWrite32"}},
      {"ProbeRead32", {kStackBase - 8}, {"read of unmapped memory", "guard page below the stack"}},
      {"ProbeJump", {0x123450}, {"jump to unmapped memory at 0x123450"}},
      {"ProbeWrite32", {kStubBase, 0}, {"to read-only memory", "in the service stubs"}},
      {"ProbeTrap", {}, {"ProbeTrap"}},
      {"ProbeSpin", {}, {"ran 100000 instructions without returning", "ProbeSpin"}},
  };
  for (const auto &Case : kCases) {
    std::string Fault = M.FaultOf(Case.Function, Case.Args);
    for (const char *Text : Case.Expected)
      EXPECT_NE(Fault.find(Text), std::string::npos) << Case.Function << " gave: " << Fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EachMode, ::testing::Values(CpuMode::Long64, CpuMode::Protected32), ModeName);

TEST(Flash, AWriteToTheImageInFlashIsAFault) {
  ProbeMachine M(CpuMode::Protected32);
  uint64_t Target = M.P.Symbol("ProbeSum6");
  std::string Fault = M.FaultOf("ProbeWrite32", {Target, 0x90909090});
  EXPECT_NE(Fault.find("write of 0x90909090 to read-only memory at " + Hex(Target)), std::string::npos) << Fault;
  EXPECT_NE(Fault.find("in HalProbe32.te in flash"), std::string::npos) << Fault;
  EXPECT_NE(Fault.find("mov dword ptr"), std::string::npos) << Fault;
  EXPECT_EQ(M.Call("ProbeSum6", {1, 0, 0, 0, 0, 0}), 1u);
}

// A read across the end of a 24-byte pool block and a write into the guard
// bytes after it are faults that name the block (Name: "<pool> pool#N").
void ExpectOverrunsNameTheBlock(ProbeMachine &M, uint64_t Block, const std::string &Name) {
  std::string Straddle = M.FaultOf("ProbeRead32", {Block + 22});
  EXPECT_NE(Straddle.find("runs past the end of its block, in " + Name + " (24 bytes) at +0x16"), std::string::npos)
      << Straddle;
  std::string Guard = M.FaultOf("ProbeWrite32", {Block + 32, 1});
  EXPECT_NE(Guard.find("lies outside every pool block, in " + Name + " (24 bytes) at +0x20, 8 bytes past its end"),
            std::string::npos)
      << Guard;
}

TEST(Pool, OverrunsAndUsesAfterFreeNameTheBlock) {
  ProbeMachine M(CpuMode::Long64);
  DxeCore &Dxe = M.Target.StartDxe(M.P);
  PoolBlock Allocated = *Dxe.Heap().Allocate(24, EfiBootServicesData);
  uint64_t Block = Allocated.Address;
  const std::string Name = "DXE pool pool#" + std::to_string(Allocated.Id);
  uint64_t Next = Dxe.Heap().Allocate(8, EfiBootServicesData)->Address;
  M.P.Mem().Store<uint32_t>(Block + 20, 0x1234);
  EXPECT_EQ(M.Call("ProbeRead32", {Block + 20}), 0x1234u);
  EXPECT_EQ(M.Call("ProbeRead32", {Next}), 0u);

  ExpectOverrunsNameTheBlock(M, Block, Name);

  ASSERT_EQ(Dxe.FreePool(Block), EFI_SUCCESS);
  EXPECT_EQ(M.P.Mem().Load<uint32_t>(Block + 20), 0xAFAFAFAFu);
  std::string Freed = M.FaultOf("ProbeRead32", {Block + 4});
  EXPECT_NE(Freed.find("uses freed memory, in " + Name + " (24 bytes, freed) at +0x4"), std::string::npos) << Freed;
}

// An access that crosses a page is checked for the bytes it touches: up to
// a block's last byte it is no fault, one byte further it is.
TEST(Pool, AccessesAcrossAPageAreCheckedByTheBytesTheyTouch) {
  ProbeMachine M(CpuMode::Long64);
  Pool &Heap = M.Target.StartDxe(M.P).Heap();
  // A filler block puts the next one 16 bytes before a page, so that its 18
  // bytes end 2 bytes into the page.
  const uint64_t First = Heap.Allocate(8, 0)->Address;
  const uint64_t Page = (First + 0x1000 + 0xFFF) & ~uint64_t(0xFFF);
  Heap.Allocate(Page - 16 - (First + Pool::Footprint(8)) - Pool::kGuardBytes, 0);
  const uint64_t Block = Heap.Allocate(18, 0)->Address;
  ASSERT_EQ(Block, Page - 16);
  M.P.Mem().Store<uint32_t>(Page - 2, 0x11223344);
  EXPECT_EQ(M.Call("ProbeRead32", {Page - 2}), 0x11223344u);
  EXPECT_EQ(M.FaultOf("ProbeWrite32", {Page - 2, 0x55667788}), "");
  EXPECT_EQ(M.P.Mem().Load<uint32_t>(Page - 2), 0x55667788u);
  const std::string Past = M.FaultOf("ProbeRead32", {Page - 1});
  EXPECT_NE(Past.find("4-byte read at " + Hex(Page - 1) + " runs past the end of its block"), std::string::npos)
      << Past;
}

// BoardPei's pool: the PEI core's blocks are checked the same way on the
// 32-bit platform (PEI has no FreePool).
TEST(Pool, OverrunsOfAPeiBlockNameTheBlock) {
  ProbeMachine M(CpuMode::Protected32);
  PeiCore &Pei = M.Target.StartPei(M.P);
  PoolBlock Allocated = *Pei.Heap().Allocate(24, 0);
  uint64_t Block = Allocated.Address;
  const std::string Name = "PEI pool pool#" + std::to_string(Allocated.Id);
  uint64_t Next = Pei.Heap().Allocate(8, 0)->Address;
  M.P.Mem().Store<uint32_t>(Block + 20, 0x1234);
  EXPECT_EQ(M.Call("ProbeRead32", {Block + 20}), 0x1234u);
  M.Call("ProbeWrite32", {Next, 5});
  EXPECT_EQ(M.P.Mem().Load<uint32_t>(Next), 5u);

  ExpectOverrunsNameTheBlock(M, Block, Name);
}

TEST(StackUse, EachFunctionCalledFromTheBoardHasItsDeepestStack) {
  ProbeMachine M(CpuMode::Long64);
  M.Call("ProbeStack", {100});
  M.Call("ProbeStack", {2000});
  M.Call("ProbeSum6", {0, 0, 0, 0, 0, 0});
  std::map<std::string, StackUse> Uses;
  for (const StackUse &Use : M.P.StackUses())
    Uses[Use.Function] = Use;
  ASSERT_TRUE(Uses.count("ProbeStack"));
  EXPECT_EQ(Uses["ProbeStack"].Calls, 2u);
  EXPECT_GE(Uses["ProbeStack"].Bytes, 2048u + 8);
  EXPECT_LT(Uses["ProbeStack"].Bytes, 2048u + 256);
  EXPECT_EQ(Uses["ProbeSum6"].Bytes, 8u); // the return address only
  EXPECT_EQ(Uses["ProbeSum6"].Image, "HalProbe64.efi");
}

// A callback the model runs from inside a service the firmware called counts
// for itself; its caller keeps only its own depth.
TEST_P(EachMode, NestedCallsAreNotAddedToTheirCaller) {
  ProbeMachine M(GetParam());
  uint64_t Service =
      M.P.BindService("RunsProbeStack", 6, [&](std::span<const uint64_t>) { return M.Call("ProbeStack", {2000}); });
  M.Call("ProbeCallService", {Service});
  std::map<std::string, StackUse> Uses;
  for (const StackUse &Use : M.P.StackUses())
    Uses[Use.Function] = Use;
  EXPECT_GE(Uses["ProbeStack"].Bytes, 2048u);
  EXPECT_LT(Uses["ProbeCallService"].Bytes, 128u);
}

// A device window added after the platform started is mapped on first use.
TEST(Mmio, WindowsAddedLaterAreServed) {
  struct Register final : MmioDevice {
    uint64_t MmioRead(uint64_t Offset, unsigned Size) override { return Offset * 0x100 + Size; }
    void MmioWrite(uint64_t, unsigned, uint64_t) override {}
  } Device;
  ProbeMachine M(CpuMode::Protected32);
  M.Target.Devices.MapMmio(0xF0000100, 0x100, Device, "test BAR");
  EXPECT_EQ(M.Call("ProbeRead32", {0xF0000110}), 0x1004u);
  EXPECT_EQ(M.Target.Log.All().back(), "mmio.r32 0xF0000110 -> 0x1004");
  std::string Outside = M.FaultOf("ProbeRead32", {0xF0000300});
  EXPECT_NE(Outside.find("unmapped memory at 0xF0000300"), std::string::npos) << Outside;
}
} // namespace
