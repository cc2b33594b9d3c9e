// The format engine: directives, flags, widths and precisions, line ends,
// truncation and the refusal rules.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FormatSlots.h"

namespace {
// One format call and its result. Slots holds one 64-bit value per argument; strings, GUIDs and
// times go in as addresses.
struct FormatCase {
  const char *Format;
  std::vector<uint64_t> Slots;
  std::string Expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the format string in its messages
// instead of the bytes of the struct.
void PrintTo(const FormatCase &Case, std::ostream *Out) { *Out << '"' << Case.Format << '"'; }

class FormatCases : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatCases, ProduceTheExpectedText) {
  const FormatCase &Case = GetParam();
  EXPECT_EQ(FormatToString(Case.Format, Case.Slots), Case.Expected);
}

// Sign-extended to 64 bits, so it reads as -42 both with and without the l modifier.
const uint64_t kMinus42 = uint64_t(-42);
// The high bytes 0x41 and 0x21 are there to be dropped: the expected text is "abc", from the low
// bytes alone.
const CHAR16 kWide[] = {0x4161, 0x0062, 0x2163, 0};
const EFI_GUID kGuid = {0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}};
// The 59 seconds must not appear in the output, which ends at the minutes.
const EFI_TIME kTime = {2024, 3, 5, 7, 9, 59, 0, 0, 0, 0, 0};
// A two-digit year checks the zero padding to four digits: 0099.
const EFI_TIME kYear99 = {99, 12, 31, 23, 59, 0, 0, 0, 0, 0, 0};
// The top bit marks an EFI_STATUS as an error, so kErr | 14 is "Not Found".
constexpr uint64_t kErr = uint64_t(1) << 63;

// Several rules differ from C's printf. %X pads with zeros without a 0 flag, while %x pads with
// spaces. A precision or a comma turns zero padding off: %05.3d of 7 gives "  007" and %,08d of
// 1000 gives "   1,000". With a comma the precision is ignored too. %.0d of 0 prints no digit, but
// %.d prints "0". A width of -1 taken from an argument means no padding and doesn't switch to left
// alignment.
INSTANTIATE_TEST_SUITE_P(
    Numbers, FormatCases,
    testing::Values(FormatCase{"%d", {kMinus42}, "-42"}, FormatCase{"%d", {0xFFFFFFFFull}, "-1"},
                    FormatCase{"%d", {0x1FFFFFFFEull}, "-2"}, // only the low 32 bits without l
                    FormatCase{"%u", {0xFFFFFFFFull}, "4294967295"}, FormatCase{"%lu", {~0ull}, "18446744073709551615"},
                    FormatCase{"%ld", {0x8000000000000000ull}, "-9223372036854775808"},
                    FormatCase{"%Ld", {kMinus42}, "-42"}, FormatCase{"%x", {0xABCDEFull}, "ABCDEF"},
                    FormatCase{"%X", {0xabcdefull}, "ABCDEF"}, FormatCase{"%x", {~0ull}, "FFFFFFFF"},
                    FormatCase{"%lx", {~0ull}, "FFFFFFFFFFFFFFFF"}, FormatCase{"%8x", {0xFFull}, "      FF"},
                    FormatCase{"%8X", {0xFFull}, "000000FF"}, FormatCase{"%08x", {0xFFull}, "000000FF"},
                    FormatCase{"%-8X", {0xFFull}, "FF      "}, FormatCase{"%p", {0x1234ull}, "1234"},
                    FormatCase{"%16p", {0x1234ull}, "0000000000001234"}, FormatCase{"%+p", {0x1234ull}, "1234"},
                    FormatCase{"%+d", {5}, "+5"}, FormatCase{"% d", {5}, " 5"}, FormatCase{"%+ d", {5}, "+5"},
                    FormatCase{"%+u", {5}, "5"}, FormatCase{"%+x", {255}, "+FF"}, FormatCase{"%+d", {kMinus42}, "-42"},
                    FormatCase{"%05d", {uint64_t(-7)}, "-0007"}, FormatCase{"%+05d", {7}, "+0007"},
                    FormatCase{"% 05d", {7}, " 0007"}, FormatCase{"%-5d", {7}, "7    "},
                    FormatCase{"%-05d", {7}, "7    "}, FormatCase{"%5.3d", {7}, "  007"},
                    FormatCase{"%05.3d", {7}, "  007"}, FormatCase{"%.0d", {0}, ""}, FormatCase{"%5.0d", {0}, "     "},
                    FormatCase{"%+.0d", {0}, "+"}, FormatCase{"%.d", {0}, "0"}, FormatCase{"%00005d", {42}, "00042"},
                    FormatCase{"%0d", {42}, "42"}, FormatCase{"%,d", {1000000}, "1,000,000"},
                    FormatCase{"%,d", {999}, "999"}, FormatCase{"%,d", {uint64_t(-1234)}, "-1,234"},
                    FormatCase{"%,08d", {1000}, "   1,000"}, FormatCase{"%,.6d", {1000}, "1,000"},
                    FormatCase{"%,x", {0x123456}, "123456"}, FormatCase{"%,lu", {~0ull}, "18,446,744,073,709,551,615"},
                    FormatCase{"%*d", {6, 42}, "    42"}, FormatCase{"%-*d|", {4, 42}, "42  |"},
                    FormatCase{"%.*d", {4, 42}, "0042"}, FormatCase{"%*.*d", {6, 4, 42}, "  0042"},
                    FormatCase{"%*d", {~0ull, 42}, "42"}, FormatCase{"%-*d|", {~0ull, 42}, "42|"},
                    FormatCase{"%0*d", {5, 42}, "00042"}));

// For strings a precision both cuts and pads: %.1a of "ab" gives "a", %.5a gives "   ab". The
// placeholders for null pointers are cut in the same way, as in "<nul". A status without a name is
// printed as its low 32 bits in hex, so kErr | 34 becomes 00000022 and loses the error bit. %c
// keeps the low byte and prints a space for 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, FormatCases,
    testing::Values(FormatCase{"%a", {Slot("abc")}, "abc"}, FormatCase{"%.5a|", {Slot("ab")}, "   ab|"},
                    FormatCase{"%.1a", {Slot("ab")}, "a"}, FormatCase{"%5a", {Slot("ab")}, "   ab"},
                    FormatCase{"%-5a|", {Slot("ab")}, "ab   |"}, FormatCase{"%05a", {Slot("ab")}, "   ab"},
                    FormatCase{"%.0a|", {Slot("ab")}, "|"}, FormatCase{"%6.1a|", {Slot("ab")}, "     a|"},
                    FormatCase{"%s", {Slot(kWide)}, "abc"}, FormatCase{"%S", {Slot(kWide)}, "abc"},
                    FormatCase{"%.2s", {Slot(kWide)}, "ab"}, FormatCase{"%s", {0}, "<null string>"},
                    FormatCase{"%a", {0}, "<null string>"}, FormatCase{"%.4S", {0}, "<nul"}, FormatCase{"%c", {0}, " "},
                    FormatCase{"%c", {0x41}, "A"}, FormatCase{"%c", {0x7741}, "A"}, FormatCase{"%c", {0xFFFF0041}, "A"},
                    FormatCase{"%3c", {0x41}, "  A"}, FormatCase{"%-3c|", {0x41}, "A  |"},
                    FormatCase{"%g", {Slot(&kGuid)}, "D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C"},
                    FormatCase{"%g", {0}, "<null guid>"}, FormatCase{"%t", {Slot(&kTime)}, "03/05/2024  07:09"},
                    FormatCase{"%t", {Slot(&kYear99)}, "12/31/0099  23:59"}, FormatCase{"%t", {0}, "<null time>"},
                    FormatCase{"%.8g", {Slot(&kGuid)}, "D97D161A"}, FormatCase{"%r", {0}, "Success"},
                    FormatCase{"%r", {5}, "Warning Stale Data"}, FormatCase{"%r", {6}, "00000006"},
                    FormatCase{"%r", {kErr | 1}, "Load Error"}, FormatCase{"%r", {kErr | 14}, "Not Found"},
                    FormatCase{"%r", {kErr | 29}, "Reserved (29)"}, FormatCase{"%r", {kErr | 33}, "Compromised Data"},
                    FormatCase{"%r", {kErr | 34}, "00000022"}, FormatCase{"%r", {kErr}, "00000000"},
                    FormatCase{"%r", {0x123456789ull}, "23456789"}, FormatCase{"%12r|", {0}, "     Success|"}));

INSTANTIATE_TEST_SUITE_P(
    OtherDirectivesAndLineEnds, FormatCases,
    testing::Values(
        FormatCase{"%%", {}, "%"}, FormatCase{"%5%", {}, "    %"}, FormatCase{"%q", {}, "q"},
        FormatCase{"%i%o%e%n|%d", {7}, "ioen|7"}, FormatCase{"ab%", {}, "ab"}, FormatCase{"ab%5", {}, "ab     "},
        FormatCase{"ab%-3", {}, "ab   "}, FormatCase{"ab%.", {}, "ab"}, FormatCase{"ab%*", {4}, "ab    "},
        FormatCase{"a\nb", {}, "a\r\nb"}, FormatCase{"a\n\rb", {}, "a\r\nb"}, FormatCase{"a\rb", {}, "a\rb"},
        FormatCase{"a\r\nb", {}, "a\r\nb"}, FormatCase{"\n\n", {}, "\r\n\r\n"}, FormatCase{"a%\nb", {}, "a\r\nb"},
        FormatCase{"a%4\r\nb", {}, "a  \r\nb"}, FormatCase{"a%-3\rb", {}, "a\r  b"}, FormatCase{"a%.1\nb", {}, "a\rb"},
        // A width ends at its last digit; any other conversion, a control byte too, prints itself.
        FormatCase{"%4/%d", {7}, "   /7"}, FormatCase{"%2:%d", {7}, " :7"}, FormatCase{"%\x01|", {}, "\x01|"},
        // Other control characters and high bytes are text.
        FormatCase{"ab\001cd", {}, "ab\001cd"},
        FormatCase{"\037\177\240\244\377%d\001", {7}, "\037\177\240\244\3777\001"}));

// %d uses just the low half of the first slot, yet %a must start at the second slot and not at the
// unused upper half.
TEST(FormatEngine, UsesOneSlotPerArgumentWhateverItsType) {
  const uint64_t Slots[] = {0xFFFFFFFF00000007ull, Slot("x"), 0x1234567890ull, 0x41};
  EXPECT_EQ(FormatToString("%d %a %lx %c", Slots), "7 x 1234567890 A");
}

TEST(FormatEngine, TruncatesAtEveryBufferSizeAndKeepsThePlaceForTheNul) {
  const FormatCase Cases[] = {
      {"abcdef", {}, "abcdef"},
      {"x%,8d|%-6a|%g\n",
       {1234567, Slot("hi"), Slot(&kGuid)},
       "x1,234,567|hi    |D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C\r\n"},
      {"%+05d%r%c%5%", {7, kErr | 14, 0x42}, "+0007Not FoundB    %"},
  };
  for (const auto &Case : Cases) {
    // Runs from room for the NUL alone, through each cut position, to one byte more than needed.
    // For "abcdef" that is sizes 1 to 8, with 7 the exact fit.
    for (size_t Size = 1; Size <= Case.Expected.size() + 2; Size++) {
      // Four guard bytes follow the size passed to the engine, so an overrun shows up without
      // leaving the string.
      std::string Buffer(Size + 4, '\xA5');
      UINTN Length = FormatSlots(Buffer.data(), Size, Case.Format, Case.Slots);
      // One byte is reserved for the NUL: size 3 keeps two characters.
      size_t Kept = std::min(Size - 1, Case.Expected.size());
      SCOPED_TRACE(std::string(Case.Format) + " size " + std::to_string(Size));
      // The return value counts the characters stored, not the length the full text would have had
      // as snprintf reports it.
      ASSERT_EQ(Length, Kept);
      EXPECT_EQ(Buffer.substr(0, Kept), Case.Expected.substr(0, Kept));
      EXPECT_EQ(Buffer[Kept], '\0');
      EXPECT_EQ(Buffer.substr(Size), std::string(4, '\xA5')) << "wrote past the buffer";
    }
  }
}

// A width of 2^62 would overflow or run far beyond the buffer if it were used unclamped. The
// padding must stop after 15 characters to leave room for the NUL, so the digit itself is never
// reached.
TEST(FormatEngine, HugeWidthsAndPrecisionsStopAtTheEndOfTheBuffer) {
  char Buffer[16];
  EXPECT_EQ(FormatSlots(Buffer, sizeof Buffer, "%*d", std::vector<uint64_t>{1ull << 62, 1}), 15u);
  EXPECT_EQ(std::string(Buffer), std::string(15, ' '));
  // The same limit holds for the zeros that a precision adds.
  EXPECT_EQ(FormatSlots(Buffer, sizeof Buffer, "%.*d", std::vector<uint64_t>{1ull << 62, 1}), 15u);
  EXPECT_EQ(std::string(Buffer), std::string(15, '0'));
  // This width doesn't fit in 64 bits, and it must still fill the buffer rather than wrap to a
  // small or negative number.
  EXPECT_EQ(FormatSlots(Buffer, sizeof Buffer, "%99999999999999999999999d", std::vector<uint64_t>{1}), 15u);
}

TEST(FormatEngine, RefusesBadInputWithoutWritingAnything) {
  std::string Format(FORMAT_MAX_LENGTH + 1, 'f');
  std::string Buffer(16, '\xA5');
  struct Refusal {
    const char *What;
    CHAR8 *Buffer;
    UINTN Size;
    const CHAR8 *Format;
  } Refusals[] = {
      {"buffer size 1,000,001", Buffer.data(), FORMAT_MAX_LENGTH + 1, "abc"},
      {"format of 1,000,001 characters", Buffer.data(), Buffer.size(), Format.c_str()},
      {"NULL buffer", nullptr, 16, "abc"},
      {"NULL buffer of size 1", nullptr, 1, "abc"},
      {"NULL format", Buffer.data(), 16, nullptr},
      {"buffer size 0", Buffer.data(), 0, "abc"},
      {"NULL format and buffer size 0", Buffer.data(), 0, nullptr},
  };
  for (const auto &R : Refusals) {
    EXPECT_EQ(FormatSlots(R.Buffer, R.Size, R.Format, {}), 0u) << R.What;
    EXPECT_EQ(Buffer, std::string(16, '\xA5')) << R.What;
  }
}

// Both limits are inclusive. The format is as long as the buffer, so its last character gives way
// to the NUL and the result is one less than the maximum.
TEST(FormatEngine, AcceptsTheLargestBufferAndFormat) {
  std::string Format(FORMAT_MAX_LENGTH, 'f');
  std::string Buffer(FORMAT_MAX_LENGTH, '\xA5');
  EXPECT_EQ(FormatSlots(Buffer.data(), Buffer.size(), Format.c_str(), {}), FORMAT_MAX_LENGTH - 1);
  EXPECT_EQ(Buffer.back(), '\0');
  // Size 1 is valid input: it returns 0 as a refusal does, but it stores the NUL.
  EXPECT_EQ(FormatSlots(Buffer.data(), 1, "abc", {}), 0u);
  EXPECT_EQ(Buffer[0], '\0');
}

// Offset 5 leaves exactly the maximum and offset 4 one more. The full string is five over, yet it
// also reports the maximum plus one, so that value means "too long" and not a true length.
TEST(FormatEngine, AsciiLengthBoundedStopsAfterTheLimit) {
  std::string Long(FORMAT_MAX_LENGTH + 5, 'x');
  EXPECT_EQ(AsciiLengthBounded(nullptr), 0u);
  EXPECT_EQ(AsciiLengthBounded(""), 0u);
  EXPECT_EQ(AsciiLengthBounded(Long.c_str() + 5), FORMAT_MAX_LENGTH);
  EXPECT_EQ(AsciiLengthBounded(Long.c_str() + 4), FORMAT_MAX_LENGTH + 1);
  EXPECT_EQ(AsciiLengthBounded(Long.c_str()), FORMAT_MAX_LENGTH + 1);
}

// The return value is the position after the last character written, so calls can be chained. Zero
// and negative counts return the start unchanged.
TEST(FormatEngine, FillCharsWritesOnlyPositiveCountsBelowTheEnd) {
  char Buffer[8] = "-------";
  EXPECT_EQ(FillChars(Buffer, Buffer + 4, 0, '*'), Buffer);
  EXPECT_EQ(FillChars(Buffer, Buffer + 4, -3, '*'), Buffer);
  EXPECT_EQ(FillChars(Buffer, Buffer + 4, 2, '*'), Buffer + 2);
  // Nine characters are asked for but only two places remain before the end, so the returned
  // pointer is the end itself.
  EXPECT_EQ(FillChars(Buffer + 2, Buffer + 4, 9, '+'), Buffer + 4);
  // Two stars, two pluses and the three untouched dashes: nothing was written at or after the end
  // pointer.
  EXPECT_STREQ(Buffer, "**++---");
}
} // namespace
