/*
 * Checks, through tables of values and expected texts, that numbers print as upper-case
 * hexadecimal, with a 0x prefix or padded to a width.
 */
#include "Text/Hex.h"

#include <gtest/gtest.h>

TEST(Hex, WritesUpperCaseDigitsWithoutLeadingZeros) {
  const struct {
    uint64_t Value;
    const char *Text;
  } kCases[] = {{0, "0x0"}, {0xF, "0xF"}, {0x10, "0x10"}, {0xFED00000, "0xFED00000"}, {~0ull, "0xFFFFFFFFFFFFFFFF"}};
  for (const auto &Case : kCases)
    EXPECT_EQ(Hex(Case.Value), Case.Text);
}

// Padding stops at the sixteen digits of a 64-bit value, even for width 40.
TEST(HexDigits, FillsToTheWidthAndNeverCutsDigits) {
  const struct {
    uint64_t Value;
    unsigned Width;
    const char *Text;
  } kCases[] = {{0, 0, "0"},
                {0x1F, 8, "0000001F"},
                {0x1234, 2, "1234"},
                {~0ull, 16, "FFFFFFFFFFFFFFFF"},
                {1, 40, "0000000000000001"}};
  for (const auto &Case : kCases)
    EXPECT_EQ(HexDigits(Case.Value, Case.Width), Case.Text) << Case.Value << " at width " << Case.Width;
}
