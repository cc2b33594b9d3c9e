// The format engine. Directives: %d %u %x %X %p (numbers), %a (1-byte
// string), %s %S (2-byte string), %c (2-byte character), %g (GUID), %t (time),
// %r (status); flags - + space , l L 0, widths and precisions as numbers or *.
// Hexadecimal digits are upper case; line ends become CR LF. A string or the
// format is read a byte at a time up to its NUL (or the last byte a precision
// takes), never further and never before its first byte; the text before the
// format's first control character or '%' is known to be plain once the
// format is measured, and other text whose length is known is scanned and
// copied a word at a time. Every run of output (text, padding, digits) is cut
// once to the room left before the end of the buffer, whose last place is
// kept for the NUL.
#include "FormatEngine.h"

namespace {
// The engine's own functions share the entry points' calling convention:
// where that is not the compiler's default (the host build), a call from an
// entry point to a function of another convention would make it save ten
// vector registers first.
#define ENGINE_CALL EFIAPI

// Size of the scratch that GUID, time and status texts are put into.
#define FORMAT_SCRATCH_SIZE 38

CONST CHAR8 mDigits[] = "0123456789ABCDEF";
CONST CHAR8 mNullString[] = "<null string>";
CONST CHAR8 mNullGuid[] = "<null guid>";
CONST CHAR8 mNullTime[] = "<null time>";
CONST CHAR8 mLineEnd[] = "\r\n";
CONST CHAR8 mCarriageReturn[] = "\r";

CONST CHAR8 *CONST mStatusStrings[] = {
    "Success",                  //  0: success
    "Warning Unknown Glyph",    //  1: warning 1
    "Warning Delete Failure",   //  2
    "Warning Write Failure",    //  3
    "Warning Buffer Too Small", //  4
    "Warning Stale Data",       //  5
    "Load Error",               //  6: error 1
    "Invalid Parameter",        //  7
    "Unsupported",              //  8
    "Bad Buffer Size",          //  9
    "Buffer Too Small",         // 10
    "Not Ready",                // 11
    "Device Error",             // 12
    "Write Protected",          // 13
    "Out of Resources",         // 14
    "Volume Corrupt",           // 15
    "Volume Full",              // 16
    "No Media",                 // 17
    "Media changed",            // 18
    "Not Found",                // 19
    "Access Denied",            // 20
    "No Response",              // 21
    "No mapping",               // 22
    "Time out",                 // 23
    "Not started",              // 24
    "Already started",          // 25
    "Aborted",                  // 26
    "ICMP Error",               // 27
    "TFTP Error",               // 28
    "Protocol Error",           // 29
    "Incompatible Version",     // 30
    "Security Violation",       // 31
    "CRC Error",                // 32
    "End of Media",             // 33
    "Reserved (29)",            // 34
    "Reserved (30)",            // 35
    "End of File",              // 36
    "Invalid Language",         // 37
    "Compromised Data",         // 38: error 33
};
static_assert(sizeof(mStatusStrings) / sizeof(mStatusStrings[0]) == 39, "one text per known status");
#define STATUS_LAST_WARNING 5
#define STATUS_LAST_ERROR 33
#define STATUS_ERROR_BIT (1ull << 63)

// Item flags.
enum : UINT32 {
  WidthGiven = 1u << 0,
  PrecisionGiven = 1u << 1,
  LeftAlign = 1u << 2,
  PlusSign = 1u << 3,
  BlankSign = 1u << 4,
  Grouping = 1u << 5,
  LongArgument = 1u << 6,
  ZeroFill = 1u << 7,
  Hexadecimal = 1u << 8,
  Unsigned = 1u << 9,
};

// Eight bytes at a time: loads and stores of any alignment, and the masks that
// find bytes in a word. In a mask, the top bit of the lowest flagged byte is
// exact; bytes above it may be flagged falsely.
typedef UINT64 __attribute__((may_alias, aligned(1))) FORMAT_WORD;
#define WORD_ONES 0x0101010101010101ull
#define WORD_HIGHS 0x8080808080808080ull

inline UINT64 LoadWord(CONST CHAR8 *Source) { return *(CONST FORMAT_WORD *) Source; }
inline VOID StoreWord(CHAR8 *Destination, UINT64 Word) { *(FORMAT_WORD *) Destination = Word; }
// Bytes that may stop a literal run: those whose value XOR 5 is below 0x21,
// which are the control characters (NUL, LF and CR among them) and '%'. Every
// such byte is flagged; so are most bytes from 0xA0 up and, rarely, a byte
// just above a flagged one: all those are sorted out one by one.
inline UINT64 StopBytes(UINT64 Word) { return ((Word ^ (WORD_ONES * 5)) - WORD_ONES * 0x21) & WORD_HIGHS; }
// The same test on one byte: exact.
inline BOOLEAN IsStopByte(CHAR8 Character) { return (UINT8) (Character ^ 5) < 0x21; }
inline UINTN FirstFlagged(UINT64 Mask) { return (UINTN) __builtin_ctzll(Mask) >> 3; }

typedef UINT32 __attribute__((may_alias, aligned(1))) FORMAT_HALF;
typedef UINT16 __attribute__((may_alias, aligned(1))) FORMAT_QUARTER;

// Copies Count bytes (at most 7) by two overlapping stores of a power of two.
inline VOID CopyShort(CHAR8 *Destination, CONST CHAR8 *Source, UINTN Count) {
  if (Count >= 4) {
    UINT32 Head = *(CONST FORMAT_HALF *) Source;
    UINT32 Tail = *(CONST FORMAT_HALF *) (Source + Count - 4);
    *(FORMAT_HALF *) Destination = Head;
    *(FORMAT_HALF *) (Destination + Count - 4) = Tail;
  } else if (Count >= 2) {
    UINT16 Head = *(CONST FORMAT_QUARTER *) Source;
    UINT16 Tail = *(CONST FORMAT_QUARTER *) (Source + Count - 2);
    *(FORMAT_QUARTER *) Destination = Head;
    *(FORMAT_QUARTER *) (Destination + Count - 2) = Tail;
  } else if (Count == 1) {
    *Destination = *Source;
  }
}

inline BOOLEAN IsItemStart(CHAR8 Character) { return Character == '%' || Character == '\n' || Character == '\r'; }

// Copies 32 bytes.
inline VOID CopyBlock(CHAR8 *Destination, CONST CHAR8 *Source) {
  UINT64 First = LoadWord(Source), Second = LoadWord(Source + 8);
  UINT64 Third = LoadWord(Source + 16), Fourth = LoadWord(Source + 24);
  StoreWord(Destination, First);
  StoreWord(Destination + 8, Second);
  StoreWord(Destination + 16, Third);
  StoreWord(Destination + 24, Fourth);
}

// Copies Count bytes: up to 32 by words from both ends, which may overlap in
// the middle; more by blocks of 32, the last one ending at the end.
inline CHAR8 *CopyBytes(CHAR8 *Destination, CONST CHAR8 *Source, UINTN Count) {
  if (Count < 8) {
    CopyShort(Destination, Source, Count);
  } else if (Count <= 16) {
    UINT64 Head = LoadWord(Source), Tail = LoadWord(Source + Count - 8);
    StoreWord(Destination, Head);
    StoreWord(Destination + Count - 8, Tail);
  } else {
    UINTN Done = 0;
    for (; Count - Done > 32; Done += 32)
      CopyBlock(Destination + Done, Source + Done);
    if (Count > 32) {
      CopyBlock(Destination + Count - 32, Source + Count - 32);
    } else {
      UINT64 First = LoadWord(Source), Second = LoadWord(Source + 8);
      UINT64 Third = LoadWord(Source + Count - 16), Fourth = LoadWord(Source + Count - 8);
      StoreWord(Destination, First);
      StoreWord(Destination + 8, Second);
      StoreWord(Destination + Count - 16, Third);
      StoreWord(Destination + Count - 8, Fourth);
    }
  }
  return Destination + Count;
}

// Length of String, but at most Limit: its bytes are read from the first up
// to the NUL or byte Limit - 1, whichever comes first (a string cut by a
// precision needs no NUL). Eight a round, each looked at before the next is
// read.
UINT64 ENGINE_CALL TextLength(CONST CHAR8 *String, UINT64 Limit) {
  UINT64 Length = 0;
  for (; Limit - Length >= 8; Length += 8) {
    CONST CHAR8 *Scan = String + Length;
    if (Scan[0] == 0) return Length;
    if (Scan[1] == 0) return Length + 1;
    if (Scan[2] == 0) return Length + 2;
    if (Scan[3] == 0) return Length + 3;
    if (Scan[4] == 0) return Length + 4;
    if (Scan[5] == 0) return Length + 5;
    if (Scan[6] == 0) return Length + 6;
    if (Scan[7] == 0) return Length + 7;
  }
  while (Length < Limit && String[Length] != 0)
    Length++;
  return Length;
}

// Measures the format as TextLength does, and finds on the way its first
// byte that may stop a literal run (a control character or '%'), so that the
// text before it is copied with no second look. Eight bytes a round, each
// looked at for the NUL before the next is read; the eight, then known to be
// the format's, are looked at as one word. *Clean is the number of bytes
// before that byte, or before an earlier byte the word test flags falsely
// (see StopBytes), and the whole length when there is none.
UINT64 ENGINE_CALL MeasureFormat(CONST CHAR8 *Format, UINT64 Limit, UINT64 *Clean) {
  UINT64 Length = 0;
  for (; Limit - Length >= 8; Length += 8) {
    CONST CHAR8 *Scan = Format + Length;
    if (Scan[0] == 0 || Scan[1] == 0 || Scan[2] == 0 || Scan[3] == 0 || Scan[4] == 0 || Scan[5] == 0 || Scan[6] == 0 ||
        Scan[7] == 0)
      break;
    UINT64 Stops = StopBytes(LoadWord(Scan));
    if (Stops != 0) {
      *Clean = Length + FirstFlagged(Stops);
      return Length + 8 + TextLength(Scan + 8, Limit - Length - 8);
    }
  }
  Length += TextLength(Format + Length, Limit - Length);
  // The bytes after the last whole round: the word that ends with them lies
  // in the format, and its bytes before them hold no stop.
  UINT64 Plain = 0;
  if (Length >= 8) {
    UINT64 Stops = StopBytes(LoadWord(Format + Length - 8));
    Plain = Stops != 0 ? Length - 8 + FirstFlagged(Stops) : Length;
  } else {
    while (Plain < Length && !IsStopByte(Format[Plain]))
      Plain++;
  }
  *Clean = Plain;
  return Length;
}

// Copies the literal run at *Format (up to the next '%', LF or CR, or to
// FormatEnd) while there is room before End; leaves *Format after what was
// copied.
inline CHAR8 *ENGINE_CALL CopyLiteralRun(CONST CHAR8 **FormatPointer, CONST CHAR8 *FormatStart, CONST CHAR8 *FormatEnd,
                                         CHAR8 *Position, CHAR8 *End) {
  CONST CHAR8 *Format = *FormatPointer;
  for (;;) {
    UINTN Room = (UINTN) (End - Position);
    UINTN Left = (UINTN) (FormatEnd - Format);
    UINTN Limit = Room < Left ? Room : Left;
    // Whole words while both sides have eight bytes.
    UINT64 Stops = 0;
    for (; Limit >= 16; Limit -= 16, Format += 16, Position += 16) {
      UINT64 Low = LoadWord(Format), High = LoadWord(Format + 8);
      if ((StopBytes(Low) | StopBytes(High)) != 0) break;
      StoreWord(Position, Low);
      StoreWord(Position + 8, High);
    }
    for (; Limit >= 8; Limit -= 8, Format += 8, Position += 8) {
      UINT64 Word = LoadWord(Format);
      Stops = StopBytes(Word);
      if (Stops != 0) break;
      StoreWord(Position, Word);
    }
    UINTN Run;
    if (Stops != 0) {
      Run = FirstFlagged(Stops);
    } else if (Limit != 0 && (UINTN) (Format - FormatStart) + Limit >= 8) {
      // The last few bytes: the word that ends with them starts within the
      // format. Its bytes before them are shifted out; a stop among those
      // can only flag a byte above it falsely, which is copied as text.
      UINT64 Tail = StopBytes(LoadWord(Format + Limit - 8)) >> (8 * (8 - Limit));
      Run = Tail != 0 ? FirstFlagged(Tail) : Limit;
    } else {
      for (Run = 0; Run < Limit && !IsStopByte(Format[Run]); Run++) {
      }
    }
    CopyShort(Position, Format, Run);
    Format += Run;
    Position += Run;
    // A control character other than LF and CR is ordinary text.
    if (Run == Limit && Stops == 0) break;
    if (IsItemStart(*Format)) break;
    *Position++ = *Format++;
  }
  *FormatPointer = Format;
  return Position;
}

// Puts Count characters of a 1-byte text, as many as there is room for.
inline CHAR8 *PutRun(CHAR8 *Position, CHAR8 *End, CONST CHAR8 *Text, UINT64 Count) {
  UINT64 Room = (UINT64) (End - Position);
  return CopyBytes(Position, Text, (UINTN) (Count < Room ? Count : Room));
}

inline CHAR8 *PutChar(CHAR8 *Position, CHAR8 *End, CHAR8 Character) {
  if (Position < End) *Position++ = Character;
  return Position;
}

// Length of a 1- or 2-byte string, at most Limit characters.
inline UINT64 BoundedLength(CONST VOID *Text, UINTN CharSize, UINT64 Limit) {
  UINT64 Length = 0;
  if (CharSize == 1) {
    Length = TextLength((CONST CHAR8 *) Text, Limit);
  } else {
    CONST CHAR16 *String = (CONST CHAR16 *) Text;
    while (Length < Limit && String[Length] != 0)
      Length++;
  }
  return Length;
}

// Puts Count characters of a 1- or 2-byte text (the low byte of each).
inline CHAR8 *PutText(CHAR8 *Position, CHAR8 *End, CONST VOID *Text, UINTN CharSize, UINT64 Count) {
  if (CharSize == 1) return PutRun(Position, End, (CONST CHAR8 *) Text, Count);
  UINT64 Room = (UINT64) (End - Position);
  if (Count > Room) Count = Room;
  CONST CHAR16 *String = (CONST CHAR16 *) Text;
  for (UINT64 Index = 0; Index < Count; Index++)
    Position[Index] = (CHAR8) String[Index];
  return Position + Count;
}

// Two decimal digits for every value below 100.
CONST CHAR8 mDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                            "8081828384858687888990919293949596979899";

// Digits of Value ending at End, most significant first; returns the first.
inline CHAR8 *DecimalDigits(UINT64 Value, CHAR8 *End) {
  CHAR8 *First = End;
  while (Value >= 100) {
    UINTN Pair = (UINTN) (Value % 100) * 2;
    Value /= 100;
    First -= 2;
    First[0] = mDigitPairs[Pair];
    First[1] = mDigitPairs[Pair + 1];
  }
  if (Value >= 10) {
    First -= 2;
    First[0] = mDigitPairs[Value * 2];
    First[1] = mDigitPairs[Value * 2 + 1];
  } else {
    *--First = (CHAR8) ('0' + Value);
  }
  return First;
}

// The same with ',' wherever the digits still to come form whole groups of three.
inline CHAR8 *GroupedDigits(UINT64 Value, CHAR8 *End) {
  CHAR8 *First = End;
  for (UINTN Count = 0;; Count++) {
    if (Count != 0 && Count % 3 == 0) *--First = ',';
    *--First = (CHAR8) ('0' + Value % 10);
    Value /= 10;
    if (Value == 0) return First;
  }
}

inline CHAR8 *HexDigits(UINT64 Value, CHAR8 *End) {
  CHAR8 *First = End;
  do {
    *--First = mDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  return First;
}
} // namespace

CHAR8 *FillChars(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR8 Character) {
  if (Count <= 0) return Position;
  UINTN Room = (UINTN) (End - Position);
  UINTN Fill = (UINTN) Count < Room ? (UINTN) Count : Room;
  UINT64 Word = WORD_ONES * (UINT8) Character;
  CHAR8 *Stop = Position + Fill;
  for (; Fill >= 8; Fill -= 8, Position += 8)
    StoreWord(Position, Word);
  for (; Position < Stop; Position++)
    *Position = Character;
  return Position;
}

UINTN AsciiLengthBounded(CONST CHAR8 *String) {
  return String == NULL ? 0 : (UINTN) TextLength(String, FORMAT_MAX_LENGTH + 1);
}

namespace {
// State of one item: flags, width and precision.
typedef struct {
  UINT32 Flags;
  UINT64 Width;
  UINT64 Precision;
} FORMAT_ITEM;

inline UINT64 NextArgument(VA_LIST *Arguments) { return VA_ARG(*Arguments, UINT64); }

// Reads the flags, width and precision of a directive; returns the format at
// its conversion character (the NUL when the format ends first).
CONST CHAR8 *ENGINE_CALL ReadDirective(CONST CHAR8 *Format, FORMAT_ITEM *Item, VA_LIST *Arguments) {
  for (;; Format++) {
    switch (*Format) {
    case '-': Item->Flags |= LeftAlign; break;
    case '+': Item->Flags |= PlusSign; break;
    case ' ': Item->Flags |= BlankSign; break;
    case ',': Item->Flags |= Grouping; break;
    case 'l':
    case 'L': Item->Flags |= LongArgument; break;
    case '.': Item->Flags |= PrecisionGiven; break;
    case '*':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      UINT64 Value = 0;
      if (*Format == '*') {
        Value = NextArgument(Arguments);
      } else {
        if (*Format == '0' && !(Item->Flags & PrecisionGiven)) Item->Flags |= ZeroFill;
        for (; Format[1] >= '0' && Format[1] <= '9'; Format++)
          Value = Value * 10 + (UINT64) (*Format - '0');
        Value = Value * 10 + (UINT64) (*Format - '0');
      }
      if (Item->Flags & PrecisionGiven) {
        Item->Precision = Value;
      } else {
        Item->Width = Value;
        Item->Flags |= WidthGiven;
      }
      break;
    }
    default: return Format;
    }
  }
}

// Puts the low Digits hexadecimal digits of Value, zeros included.
CHAR8 *ENGINE_CALL PutFixedHex(CHAR8 *Out, UINT64 Value, UINTN Digits) {
  while (Digits-- != 0)
    *Out++ = mDigits[(Value >> (4 * Digits)) & 0xF];
  return Out;
}

// The text of a status value: its name when it has one, else its low 32 bits
// as eight hexadecimal digits (what "%08X" prints) put into Scratch.
CONST CHAR8 *ENGINE_CALL StatusText(UINT64 Status, CHAR8 *Scratch) {
  UINT64 Code = Status & ~STATUS_ERROR_BIT;
  if (!(Status & STATUS_ERROR_BIT) && Status <= STATUS_LAST_WARNING) return mStatusStrings[Status];
  if ((Status & STATUS_ERROR_BIT) && Code >= 1 && Code <= STATUS_LAST_ERROR) {
    return mStatusStrings[Code + STATUS_LAST_WARNING];
  }
  *PutFixedHex(Scratch, Status, 8) = 0;
  return Scratch;
}

// Puts Value in decimal with at least Digits digits, zeros in front.
CHAR8 *ENGINE_CALL PutPaddedDecimal(CHAR8 *Out, UINT64 Value, UINTN Digits) {
  CHAR8 Text[24];
  CHAR8 *First = DecimalDigits(Value, Text + sizeof Text);
  for (UINTN Count = (UINTN) (Text + sizeof Text - First); Count < Digits; Count++)
    *Out++ = '0';
  while (First < Text + sizeof Text)
    *Out++ = *First++;
  return Out;
}

// The text of a time put into Scratch: what the layout
// "%02d/%02d/%04d  %02d:%02d" prints of Month, Day, Year, Hour and Minute.
CONST CHAR8 *ENGINE_CALL TimeText(CONST EFI_TIME *Time, CHAR8 *Scratch) {
  CHAR8 *Out = PutPaddedDecimal(Scratch, Time->Month, 2);
  *Out++ = '/';
  Out = PutPaddedDecimal(Out, Time->Day, 2);
  *Out++ = '/';
  Out = PutPaddedDecimal(Out, Time->Year, 4);
  *Out++ = ' ';
  *Out++ = ' ';
  Out = PutPaddedDecimal(Out, Time->Hour, 2);
  *Out++ = ':';
  Out = PutPaddedDecimal(Out, Time->Minute, 2);
  *Out = 0;
  return Scratch;
}

// The text of a GUID put into Scratch: what the layout
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" prints of Data1, Data2,
// Data3 and the eight bytes of Data4, every field at its full width.
CONST CHAR8 *ENGINE_CALL GuidText(CONST EFI_GUID *Guid, CHAR8 *Scratch) {
  CHAR8 *Out = PutFixedHex(Scratch, Guid->Data1, 8);
  *Out++ = '-';
  Out = PutFixedHex(Out, Guid->Data2, 4);
  *Out++ = '-';
  Out = PutFixedHex(Out, Guid->Data3, 4);
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 0 || Index == 2) *Out++ = '-';
    Out = PutFixedHex(Out, Guid->Data4[Index], 2);
  }
  *Out = 0;
  return Scratch;
}

// Puts a text item: width, precision as padding or cut, then the text.
CHAR8 *ENGINE_CALL PutTextItem(CHAR8 *Position, CHAR8 *End, FORMAT_ITEM *Item, CONST VOID *Text, UINTN CharSize) {
  UINT64 Count =
      Text == NULL ? 0 : BoundedLength(Text, CharSize, (Item->Flags & PrecisionGiven) ? Item->Precision : ~(UINT64) 0);
  UINT64 Precision = Item->Precision < Count ? Count : Item->Precision;
  if ((Item->Flags & (WidthGiven | LeftAlign)) == WidthGiven) {
    Position = FillChars(Position, End, (INTN) (Item->Width - Precision), ' ');
  }
  Position = FillChars(Position, End, (INTN) (Precision - Count), ' ');
  if (Count != 0) Position = PutText(Position, End, Text, CharSize, Count);
  if ((Item->Flags & (WidthGiven | LeftAlign)) == (WidthGiven | LeftAlign)) {
    Position = FillChars(Position, End, (INTN) (Item->Width - Precision), ' ');
  }
  return Position;
}

// Puts a 1-byte string with neither width nor precision, measured only as
// far as there is room.
inline CHAR8 *PutPlainString(CHAR8 *Position, CHAR8 *End, CONST CHAR8 *String) {
  return PutRun(Position, End, String, TextLength(String, (UINT64) (End - Position)));
}

// Puts a number item (d, u, x, X, p) taken from its argument slot.
CHAR8 *ENGINE_CALL PutNumberItem(CHAR8 *Position, CHAR8 *End, FORMAT_ITEM *Item, UINT64 Value) {
  UINT32 Flags = Item->Flags;
  UINT64 Precision = Item->Precision;
  if (!(Flags & LongArgument)) Value = (UINT64) (INT64) (INT32) (UINT32) Value;
  CHAR8 Prefix = 0;
  if (Flags & BlankSign) Prefix = ' ';
  if (Flags & PlusSign) Prefix = '+';

  if (Flags & Hexadecimal) {
    Flags &= ~(UINT32) Grouping;
    if (!(Flags & LongArgument)) Value = (UINT32) Value;
  } else {
    if (Flags & Grouping) {
      Flags &= ~(UINT32) ZeroFill;
      Precision = 1;
    }
    if (!(Flags & Unsigned) && (INT64) Value < 0) {
      Prefix = '-';
      Value = 0 - Value;
    } else if ((Flags & Unsigned) && !(Flags & LongArgument)) {
      Value = (UINT32) Value;
    }
  }

  // Digits (and separators) end at DigitEnd; none for a zero of precision 0.
  CHAR8 Digits[32];
  CHAR8 *CONST DigitEnd = Digits + sizeof Digits;
  CHAR8 *First = DigitEnd;
  if (!(Value == 0 && Precision == 0)) {
    if (Flags & Hexadecimal) {
      First = HexDigits(Value, DigitEnd);
    } else if (Flags & Grouping) {
      First = GroupedDigits(Value, DigitEnd);
    } else {
      First = DecimalDigits(Value, DigitEnd);
    }
  }
  UINT64 Count = (UINT64) (DigitEnd - First);
  if (Prefix != 0) {
    Count++;
    Precision++;
  }
  if ((Flags & (ZeroFill | LeftAlign | WidthGiven | PrecisionGiven)) == (ZeroFill | WidthGiven)) {
    Precision = Item->Width;
  }

  if (Precision < Count) Precision = Count;
  if ((Flags & (WidthGiven | LeftAlign)) == WidthGiven) {
    Position = FillChars(Position, End, (INTN) (Item->Width - Precision), ' ');
  }
  if (Prefix != 0) Position = PutChar(Position, End, Prefix);
  Position = FillChars(Position, End, (INTN) (Precision - Count), '0');
  Position = PutRun(Position, End, First, (UINT64) (DigitEnd - First));
  if ((Flags & (WidthGiven | LeftAlign)) == (WidthGiven | LeftAlign)) {
    Position = FillChars(Position, End, (INTN) (Item->Width - Precision), ' ');
  }
  return Position;
}

// Puts an ordinary line end, CR or LF at (*FormatPointer)[-1], while Position
// is below End: CR LF, taking a CR after an LF or an LF after a CR along; a
// CR alone stays a CR.
inline CHAR8 *PutLineEnd(CHAR8 Character, CONST CHAR8 **FormatPointer, CHAR8 *Position, CHAR8 *End) {
  CONST CHAR8 *Format = *FormatPointer;
  *Position++ = '\r';
  if (Character == '\n' || *Format == '\n') {
    *FormatPointer = Format + (*Format == (Character == '\n' ? '\r' : '\n'));
    if (Position < End) *Position++ = '\n';
  }
  return Position;
}

} // namespace

UINTN EFIAPI FormatCore(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments) {
  if (BufferSize != 0 && (Format == NULL || Buffer == NULL)) return 0;
  if (BufferSize > FORMAT_MAX_LENGTH) return 0;
  if (Format == NULL) return 0; // BufferSize is 0: refused below
  // The format is measured before anything is written, so that one over the
  // limit leaves the buffer untouched.
  UINT64 Clean;
  UINTN FormatLength = (UINTN) MeasureFormat(Format, FORMAT_MAX_LENGTH + 1, &Clean);
  if (FormatLength > FORMAT_MAX_LENGTH) return 0;
  if (BufferSize == 0) return 0;

  CHAR8 *CONST End = Buffer + BufferSize - 1;
  CONST CHAR8 *CONST FormatStart = Format, *CONST FormatEnd = Format + FormatLength;
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  // The text before the first possible stop was looked at while measuring.
  CHAR8 *Position = PutRun(Buffer, End, Format, Clean);
  Format += Position - Buffer;

  // Every item follows the literal run before it, scanned as it is copied.
  for (;;) {
    if (Format != FormatEnd && !IsItemStart(*Format))
      Position = CopyLiteralRun(&Format, FormatStart, FormatEnd, Position, End);
    if (Format == FormatEnd || Position == End) break;
    CHAR8 Character = *Format++;
    if (Character != '%') {
      Position = PutLineEnd(Character, &Format, Position, End);
      continue;
    }

    FORMAT_ITEM Item = {0, 0, 1};
    CONST VOID *Text = NULL;
    UINTN CharSize = 1;
    CHAR16 Single[2] = {0, 0};
    Format = ReadDirective(Format, &Item, &Arguments);
    Character = *Format;
    if (Character == 0) {
      // A directive cut by the end of the format prints only its width.
      Item.Precision = 0;
    } else {
      Format++;
    }
    switch (Character) {
    case 0:
    case '\n':
    case '\r': break;
    case 'u': Item.Flags = (Item.Flags & ~(UINT32) PlusSign) | Unsigned; break;
    case 'd': break;
    case 'x': Item.Flags |= Hexadecimal; break;
    case 'X': Item.Flags |= Hexadecimal | ZeroFill; break;
    case 'p':
      Item.Flags &= ~(UINT32) (PlusSign | BlankSign | ZeroFill);
      Item.Flags |= LongArgument | ZeroFill | Hexadecimal;
      break;
    case 'a':
    case 's':
    case 'S':
      Text = (CONST VOID *) (UINTN) NextArgument(&Arguments);
      CharSize = Character == 'a' ? 1 : 2;
      if (Text == NULL) {
        Text = mNullString;
        CharSize = 1;
      }
      if (!(Item.Flags & PrecisionGiven)) Item.Precision = 0;
      break;
    case 'c':
      // The 2-byte character as a string of its own: empty for NUL.
      Single[0] = (CHAR16) NextArgument(&Arguments);
      Text = Single;
      CharSize = 2;
      break;
    case 'g': {
      CONST EFI_GUID *Guid = (CONST EFI_GUID *) (UINTN) NextArgument(&Arguments);
      Text = mNullGuid;
      if (Guid != NULL) {
        Text = GuidText(Guid, Scratch);
      }
      break;
    }
    case 't': {
      CONST EFI_TIME *Time = (CONST EFI_TIME *) (UINTN) NextArgument(&Arguments);
      Text = mNullTime;
      if (Time != NULL) {
        Text = TimeText(Time, Scratch);
      }
      break;
    }
    case 'r': Text = StatusText(NextArgument(&Arguments), Scratch); break;
    default:
      // Any other conversion prints itself.
      Single[0] = (UINT8) Character;
      Text = Single;
      CharSize = 2;
      break;
    }
    if (Character == 'd' || Character == 'u' || Character == 'x' || Character == 'X' || Character == 'p') {
      Position = PutNumberItem(Position, End, &Item, NextArgument(&Arguments));
      continue;
    }

    // Line ends as conversions: CR LF, or a CR alone, within the item's width.
    if (Character == '\n') {
      if (*Format == '\r') Format++;
      Text = mLineEnd;
    } else if (Character == '\r') {
      Text = mCarriageReturn;
      if (*Format == '\n') {
        Format++;
        Text = mLineEnd;
      }
    }
    if (Item.Flags == 0 && CharSize == 1 && Text != NULL) {
      Position = PutPlainString(Position, End, (CONST CHAR8 *) Text);
      continue;
    }
    Position = PutTextItem(Position, End, &Item, Text, CharSize);
  }

  *Position = 0;
  return (UINTN) (Position - Buffer);
}

UINTN EFIAPI FormatVa(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Arguments) {
  return FormatCore(Buffer, BufferSize, Format, Arguments);
}

UINTN EFIAPI FormatInto(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  UINTN Length = FormatCore(Buffer, BufferSize, Format, Arguments);
  VA_END(Arguments);
  return Length;
}
