// Pool memory is handed out dirty: the DXE and PEI pools and the SMM buffer
// hold the board's fill byte, never zeros the firmware did not write. On the
// host build each pool block is an allocation of its own, so the address
// sanitizer sees overruns and uses after free as the emulator's guards do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/BoardDxe.h"
#include "Guid/S3Save.h"
#include "HostBoard.h"
#include "ModuleBoard.h"

namespace {
// Catches any module that reads pool it did not write: the whole default
// boot gives the same report whatever the pool holds.
TEST(DirtyMemory, TheDefaultBoardBootsAlikeWhateverThePoolHolds) {
  for (Build Which : {Build::Host, Build::Images}) {
    SCOPED_TRACE(Which == Build::Host ? "host build" : "images");
    std::string First;
    for (const char *Fill : {"0x00", "0xFF", "0x5A"}) {
      SCOPED_TRACE(Fill);
      ModuleBoard B(Which, DefaultBoardWith(std::string("memory: {pool-fill: ") + Fill + "}\n"));
      std::string Text = B.BootAll().Text();
      if (First.empty()) First = Text;
      EXPECT_EQ(Text, First);
    }
  }
}

// Catches a constructor that takes the record's zeros from the pool instead
// of clearing it.
TEST(DirtyMemory, TheS3RecordIsClearedByTheModule) {
  ExpectSameTraceOnBothBuilds("memory: {pool-fill: 0xFF}\n", [](ModuleBoard &B) {
    B.RunDxeEntry();
    auto Record =
        B.DxePlatform().Mem().Load<ORV_S3_LIB_PRIVATE_DATA>(B.Target.DxePcd.Peek(PCD_S3_LIB_PRIVATE_DATA_PTR));
    EXPECT_EQ(Record.BootScriptLocked, 0);
    EXPECT_EQ(Record.TableClosed, 0);
    EXPECT_EQ(Record.Table, 0u);
  });
}

TEST(DirtyMemory, PoolServicesAndTheSmmBufferHandOutTheFillByte) {
  ExpectSameTraceOnBothBuilds("memory: {pool-fill: 0xC3}\n", [](ModuleBoard &B) {
    DxeCore &Dxe = B.StartDxe();
    Memory &Mem = B.DxePlatform().Mem();
    uint64_t Cell = Dxe.Heap().Allocate(8, EfiBootServicesData)->Address;
    // A size whose rounding to 16 bytes would wrap is more than the pool has.
    EXPECT_EQ(Dxe.AllocatePool(EfiBootServicesData, ~uint64_t{0} - 3, Cell), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(Dxe.AllocatePool(EfiBootServicesData, 24, Cell), EFI_SUCCESS);
    std::vector<uint8_t> Bytes(24);
    Mem.Read(Mem.Load<uint64_t>(Cell), Bytes.data(), Bytes.size());
    EXPECT_THAT(Bytes, ::testing::Each(0xC3));
    Mem.Read(B.Target.S3.CommBufferAddress(), Bytes.data(), Bytes.size());
    EXPECT_THAT(Bytes, ::testing::Each(0xC3));

    PeiCore &Pei = B.Target.StartPei(B.PeiPlatform());
    Memory &PeiMem = B.PeiPlatform().Mem();
    uint64_t PeiCell = Pei.Heap().Allocate(8, 0)->Address;
    ASSERT_EQ(Pei.AllocatePool(Pei.Services(), 13, PeiCell), EFI_SUCCESS);
    Bytes.resize(13);
    PeiMem.Read(B.PeiPlatform().LoadPointer(PeiCell), Bytes.data(), Bytes.size());
    EXPECT_THAT(Bytes, ::testing::Each(0xC3));
  });
}

#if defined(__SANITIZE_ADDRESS__)
// The host build's pool blocks are guarded by the sanitizer: reading one byte
// past a block, or any byte of a freed block, stops the process.
TEST(HostPoolDeathTest, TheSanitizerCatchesOverrunsAndUsesAfterFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto Touch = [](bool Free, uint64_t Offset) {
    HostBoard B;
    DxeCore &Dxe = B.StartDxe();
    uint64_t Block = Dxe.Heap().Allocate(24, EfiBootServicesData)->Address;
    if (Free) Dxe.FreePool(Block);
    return *reinterpret_cast<volatile uint8_t *>(Block + Offset);
  };
  EXPECT_DEATH(Touch(false, 24), "heap-buffer-overflow");
  EXPECT_DEATH(Touch(true, 0), "use-after-poison");
}
#endif
} // namespace
