// The entry point, BOARD_HOOK_PPI, and the routines that reach the PEI
// services and the PCD PPI without being handed them.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardPei/BoardPei.h"
#include "PeiBoard.h"

namespace {
using ::testing::ElementsAre;

// The trace is matched whole and in order, so an extra, missing or reordered service call in the
// entry point fails here.
TEST(BoardPeiEntry, RegistersBothNotificationsBeforeInstallingTheHookPpi) {
  ExpectSamePeiTraceOnBothBuilds("", [](PeiBoard &B) {
    EXPECT_EQ(B.RunEntry(), EFI_SUCCESS);
    EXPECT_THAT(B.Calls(), ElementsAre("pei.NotifyPpi BusAccessPpi (0x80000020) -> EFI_SUCCESS",
                                       "pei.NotifyPpi ChannelApplyPpi (0x80000020) -> EFI_SUCCESS",
                                       "pei.AllocatePool 3 pointers -> EFI_SUCCESS pool#1",
                                       "pei.InstallPpi BoardHookPpi (0x80000010) -> EFI_SUCCESS"));
    // The descriptor lives in the pool block, which stays allocated.
    ASSERT_EQ(B.Pei().Heap().Blocks().size(), 1u);
    // A PPI descriptor is three pointer-sized fields (flags, GUID pointer, PPI pointer): 24 bytes
    // with 8-byte pointers, 12 with 4-byte ones.
    EXPECT_EQ(B.Pei().Heap().Blocks()[0].Size, 3u * B.P->PointerSize());
    EXPECT_FALSE(B.Pei().Heap().Blocks()[0].Freed);
  });
}

// The entry point still returns EFI_SUCCESS when the allocation fails, and what it registered
// before that stays registered.
TEST(BoardPeiEntry, ExhaustedPoolLeavesTheNotificationsButNoHookPpi) {
  ExpectSamePeiTraceOnBothBuilds("pei: {pool-size: 0}", [](PeiBoard &B) {
    EXPECT_EQ(B.RunEntry(), EFI_SUCCESS);
    EXPECT_EQ(B.Pei().CountNotifications(BUS_ACCESS_PPI_GUID), 1u);
    EXPECT_EQ(B.Pei().CountNotifications(CHANNEL_APPLY_PPI_GUID), 1u);
    EXPECT_EQ(B.Pei().CountPpi(BOARD_HOOK_PPI_GUID), 0u);
    EXPECT_THAT(B.Calls("pei.AllocatePool"), ElementsAre("pei.AllocatePool 3 pointers -> EFI_OUT_OF_RESOURCES"));
    EXPECT_TRUE(B.Calls("pei.InstallPpi").empty());
    // The notifications still work.
    B.InstallBusAccess();
    // Installing the PPI is what triggers the callback, so the value in PCD 584 shows that it ran
    // without the pool block.
    EXPECT_EQ(B.Target.PeiPcd.Peek(584), 0x80025u);
  });
}

TEST(BoardHookPpi, AnswersTheSameWhateverTheLeadingArguments) {
  ExpectSamePeiTraceOnBothBuilds("", [](PeiBoard &B) {
    B.RunEntry();
    Platform &P = *B.P;
    const unsigned Size = P.PointerSize();
    uint64_t Ppi = *B.Pei().FindPpi(BOARD_HOOK_PPI_GUID);
    // Of the ten pointer-sized slots only 2 and 3 are filled; slot 3, for example, lies at offset
    // 24 with 8-byte pointers.
    for (unsigned Slot : {0u, 1u, 4u, 5u, 6u, 7u, 8u, 9u})
      EXPECT_EQ(P.LoadPointer(Ppi + Slot * Size), 0u) << "slot " << Slot;
    uint64_t GetBoardValue = P.LoadPointer(Ppi + 2 * Size), GetBoardFlag = P.LoadPointer(Ppi + 3 * Size);
    uint64_t Answers = P.AllocateRegion("answers", 8);
    // The last pair passes the output buffer itself, so a stray write through a leading argument
    // could disturb the answers.
    for (auto [First, Second] : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 0xFFFFFFFF}, {Answers, Answers}}) {
      // Both outputs are cleared each round, or an answer left by the round before could pass for
      // a new one.
      P.Mem().Store<uint32_t>(Answers, 0);
      P.Mem().Store<uint8_t>(Answers + 4, 0);
      EXPECT_EQ(P.FromModuleStatus(P.Call(GetBoardValue, {First, Second, Answers, Answers + 4})), EFI_SUCCESS);
      EXPECT_EQ(P.Mem().Load<uint32_t>(Answers), 0x01011B98u);
      EXPECT_EQ(P.Mem().Load<uint8_t>(Answers + 4), 1u);
    }
    // A BOOLEAN fills only the low byte of the return register; the bits above it are unspecified
    // and masked off.
    EXPECT_EQ(P.Call(GetBoardFlag, std::span<const uint64_t>{}) & 0xFF, 1u);
  });
}

// The routines below are reached directly, so these tests run on the host
// build only.
TEST(GetPeiServicesPointer, ReturnsWhatLiesBelowTheIdtBaseEvenNull) {
  PeiBoard B;
  EXPECT_EQ(reinterpret_cast<uint64_t>(GetPeiServicesPointer()), B.Pei().Services());
  // The value comes back unchecked, whether null or no table at all; the last round puts the real
  // pointer back.
  for (uint64_t Value : {uint64_t{0}, uint64_t{0x12345678}, B.Pei().Services()}) {
    B.Pei().SetServicesPointerBelowIdt(Value);
    EXPECT_EQ(reinterpret_cast<uint64_t>(GetPeiServicesPointer()), Value);
  }
}

TEST(GetPcdPpi, LocatesAnewEveryTime) {
  PeiBoard B;
  EXPECT_NE(GetPcdPpi(), nullptr);
  EXPECT_EQ(GetPcdPpi(), GetPcdPpi());
  // One call above plus two in the comparison make three lookups, so nothing is cached.
  EXPECT_EQ(B.Calls().size(), 3u);
  EXPECT_THAT(B.Calls(), testing::Each("pei.LocatePpi PcdPpi 0 -> EFI_SUCCESS"));
}

// Callers skip their PCD access on NULL instead of calling through it.
TEST(GetPcdPpi, YieldsNullWithoutServicesPointerOrPcdPpi) {
  {
    // The inner scope destroys this board before the second one is constructed.
    PeiBoard B;
    B.Pei().SetServicesPointerBelowIdt(0);
    EXPECT_EQ(GetPcdPpi(), nullptr);
    // A null services pointer ends the routine before any lookup is tried.
    EXPECT_TRUE(B.Calls().empty());
  }
  PeiBoard B("pei: {pcd-ppi: false}");
  EXPECT_EQ(GetPcdPpi(), nullptr);
  EXPECT_THAT(B.Calls(), ElementsAre("pei.LocatePpi PcdPpi 0 -> EFI_NOT_FOUND"));
}

TEST(BoardPeiImage, FitsItsSizeBudget) {
  auto Size = std::filesystem::file_size(std::filesystem::path(BOARD_IMAGE_DIR) / "BoardPei.te");
  // The limit is inclusive and covers the whole file on disk, headers included.
  EXPECT_LE(Size, 1104u);
}
} // namespace
