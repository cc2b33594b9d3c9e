// The host platform keeps the memory of its model regions from one boot to
// the next: the next platform finds a region it allocates again cleared, and
// one it does not allocate, or the page after a region, out of the
// firmware's reach, as on a fresh run.
#include <gtest/gtest.h>

#include "Base/HostFaults.h"
#include "Platforms/HostPlatform.h"

namespace {
std::string FaultAt(uint64_t Address, bool Write) {
  try {
    RunCatchingHostFaults(
        [&] {
          auto *Word = reinterpret_cast<volatile uint32_t *>(Address);
          if (Write) *Word = 1;
          return *Word;
        },
        [](const HostFault &Fault) { return HostFaults::Describe(Fault); });
  } catch (const BoardError &Error) {
    return Error.what();
  }
  return "";
}

TEST(HostRegions, RegionsOfTheLastPlatformAreClearedOrOutOfReach) {
  uint64_t First = 0, Second = 0;
  {
    Board Last;
    HostPlatform P(Last);
    First = P.AllocateRegion("first", 0x1000);
    Second = P.AllocateRegion("second", 0x3000);
    P.Mem().Store<uint32_t>(First, 0xA5A5A5A5);
    P.Mem().Store<uint32_t>(Second + 0x2000, 7);
  }
  Board Next;
  HostPlatform P(Next);
  ASSERT_EQ(P.AllocateRegion("first again", 0x1000), First);
  EXPECT_EQ(P.Mem().Load<uint32_t>(First), 0u);
  for (uint64_t Address : {First + 0x1000, Second, Second + 0x2000}) {
    for (bool Write : {false, true})
      EXPECT_EQ(FaultAt(Address, Write), "unmapped or protected memory at " + Hex(Address)) << Hex(Address);
  }
  // Allocated later, the second region's place opens again, cleared.
  ASSERT_EQ(P.AllocateRegion("second later", 0x3000), Second);
  EXPECT_EQ(P.Mem().Load<uint32_t>(Second + 0x2000), 0u);
  EXPECT_EQ(FaultAt(Second + 0x2000, true), "");
}
} // namespace
