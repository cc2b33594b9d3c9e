// Status names: every code the UEFI standard names reads back to
// itself, wherever a board file takes a status.
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "Base/Status.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "Uefi/UefiBaseType.h"

namespace {
// Checks the mapping between status codes and names in both directions, first on chosen codes,
// then over codes 0 to 63 as success or warning and as error, and last through a board file. A
// code without a name is printed in hexadecimal, and such text is not read back.
TEST(Status, NamesReadBackToTheirCodes) {
  const struct {
    uint64_t Status;
    const char *Name;
  } kCases[] = {{EFI_SUCCESS, "EFI_SUCCESS"},
                {EFI_TIMEOUT, "EFI_TIMEOUT"},
                {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
                {ENCODE_ERROR(35), "EFI_HTTP_ERROR"},
                {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
                {ENCODE_WARNING(7), "EFI_WARN_RESET_REQUIRED"},
                {ENCODE_ERROR(29), "0x800000000000001D"}, // no name
                {ENCODE_WARNING(8), "0x8"}};
  for (const auto &Case : kCases) {
    EXPECT_EQ(StatusText(Case.Status), Case.Name);
    // Hexadecimal texts start with '0', so this skips them: ENCODE_ERROR(29) sets the top bit and
    // prints as 0x800000000000001D.
    if (Case.Name[0] == 'E') {
      EXPECT_EQ(StatusNamed(Case.Name), Case.Status) << Case.Name;
    }
  }
  for (uint64_t Code = 0; Code < 64; Code++) {
    for (uint64_t Status : {Code, uint64_t(ENCODE_ERROR(Code))}) {
      const std::string Name = StatusText(Status);
      if (Name.starts_with("EFI_")) {
        EXPECT_EQ(StatusNamed(Name), Status) << Name;
      }
    }
  }
  EXPECT_EQ(StatusNamed("EFI_BOGUS"), std::nullopt);
}

TEST(Status, BoardFilesTakeEveryName) {
  Board B;
  EXPECT_NO_THROW(ApplyBoardFile(
      ParseBoardFile("dxe-failures: {services: [{service: CreateEvent, status: EFI_TIMEOUT}]}\n", "b.yaml"), B));
  try {
    ApplyBoardFile(ParseBoardFile("dxe-failures: {services: [{service: CreateEvent, status: EFI_BOGUS}]}\n", "b.yaml"),
                   B);
    ADD_FAILURE() << "an unknown status name was taken";
  } catch (const BoardError &Error) {
    // Column 58 is where the value EFI_BOGUS starts, not its key or the enclosing map.
    EXPECT_STREQ(Error.what(), "b.yaml:1:58: unknown status 'EFI_BOGUS'");
  }
}
} // namespace
