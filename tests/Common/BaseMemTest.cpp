// The memory helpers both modules link, as their callers see them: the bytes
// they write, the bytes beside them left alone, and what they return.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Library/BaseMem.h"

namespace {

std::vector<UINT8> Pattern(size_t Size) {
  std::vector<UINT8> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++)
    Bytes[Index] = static_cast<UINT8>(0x11 + 7 * Index);
  return Bytes;
}

// Every length up to past two 8-byte chunks, with the destination anywhere
// from 9 bytes below to 9 bytes above the source: overlapping either way
// gives what memmove gives, and nothing outside the destination changes.
TEST(BaseMem, CopyMemMovesOverlappingAndSeparateRanges) {
  constexpr size_t kBuffer = 64, kSource = 20;
  for (size_t Length = 0; Length <= 20; Length++) {
    for (int Shift = -9; Shift <= 9; Shift++) {
      SCOPED_TRACE(testing::Message() << "length " << Length << ", destination at source " << Shift);
      std::vector<UINT8> Actual = Pattern(kBuffer), Expected = Pattern(kBuffer);
      std::memmove(&Expected[kSource + Shift], &Expected[kSource], Length);
      EXPECT_EQ(CopyMem(&Actual[kSource + Shift], &Actual[kSource], Length), &Actual[kSource + Shift]);
      EXPECT_EQ(Actual, Expected);
    }
  }
}

TEST(BaseMem, SetMemAndZeroMemFillExactlyTheirRangeAtAnyAlignment) {
  for (size_t Offset = 0; Offset < 8; Offset++) {
    for (size_t Length = 0; Length <= 20; Length++) {
      SCOPED_TRACE(testing::Message() << "offset " << Offset << ", length " << Length);
      std::vector<UINT8> Set = Pattern(40), Zero = Pattern(40), ExpectSet = Pattern(40), ExpectZero = Pattern(40);
      std::memset(&ExpectSet[Offset], 0xA5, Length);
      std::memset(&ExpectZero[Offset], 0, Length);
      EXPECT_EQ(SetMem(&Set[Offset], Length, 0xA5), &Set[Offset]);
      EXPECT_EQ(ZeroMem(&Zero[Offset], Length), &Zero[Offset]);
      EXPECT_EQ(Set, ExpectSet);
      EXPECT_EQ(Zero, ExpectZero);
    }
  }
}

TEST(BaseMem, CompareGuidSeesADifferenceInAnyByte) {
  const EFI_GUID Guid = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
  EFI_GUID Same = Guid;
  EXPECT_TRUE(CompareGuid(&Guid, &Same));
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
    SCOPED_TRACE(testing::Message() << "byte " << Byte);
    EFI_GUID Other = Guid;
    reinterpret_cast<UINT8 *>(&Other)[Byte] ^= 0x01;
    EXPECT_FALSE(CompareGuid(&Guid, &Other));
    EXPECT_FALSE(CompareGuid(&Other, &Guid));
  }
}

} // namespace
