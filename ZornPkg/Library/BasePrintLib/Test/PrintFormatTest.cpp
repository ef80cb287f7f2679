// The print engine: one table of conversions run in every pair of format and output
// kinds and in counting mode, then line ends, truncation, refusals and the helpers.
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Uefi/UefiBaseType.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "FakeMachine.h"

namespace {

// Calls the engine with a list of native 64-bit slots, as a firmware caller would.
UINTN EFIAPI CallWorker(VOID *Buffer, UINTN Size, UINTN Flags, CONST VOID *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  // The result is kept in a variable because VA_END has to run after the worker has finished with
  // Marker and before this function returns.
  UINTN Length = PrintFormatWorker(Buffer, Size, Flags, Format, Marker);
  VA_END(Marker);
  return Length;
}

// Turns each char into one CHAR16 without decoding, so the text has to be ASCII: where char is
// signed, a byte of 0xE9 would become 0xFFE9.
std::u16string Widen(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

// The bytes of the last field are all different, so a swapped or skipped byte shows in the
// expected 0102-030405060708.
const EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
// Month, day, hour, minute and second all differ, so a mixed-up field is noticed. The expected
// text, 03/04/2024  05:06, has the month first and leaves out the seconds.
const EFI_TIME kTime = {2024, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0};

// Turns an address into a 64-bit slot so that pointers and numbers can share one argument list.
// Only the address is kept, so the object must outlive the test run; the table passes string
// literals and namespace constants.
UINT64 P(const void *Pointer) {
  return (UINT64)(UINTN)Pointer;
}

// One row of the table: a format, its arguments as raw slots in the order the format reads them,
// and the full text expected, including any CR the engine adds. Args may hold up to 12 slots, the
// size of the array in Run.
struct FormatCase {
  const char *Format;
  std::vector<UINT64> Args;
  std::string Expected;
};

// GoogleTest prints a parameter through this operator, so a failing case is named by its format
// rather than by a dump of its bytes.
std::ostream &operator<<(std::ostream &Out, const FormatCase &Case) {
  return Out << '"' << Case.Format << '"';
}

class PrintFormatTable : public ::testing::TestWithParam<FormatCase> {
 protected:
  // Runs the case with the format in the kind the flags name; returns the result and
  // the output as 8-bit text (UCS-2 output must stay within ASCII for these cases).
  UINTN Run(UINTN Flags, std::string *Output) {
    const FormatCase &Case = GetParam();
    // The braces zero the array, so slots the case does not fill are passed as 0.
    std::array<UINT64, 12> A{};
    std::copy(Case.Args.begin(), Case.Args.end(), A.begin());
    // This local hides the function of the same name inside Run. It must live until the call is
    // over, because Format may point into its storage.
    std::u16string WideFormat = Widen(Case.Format);
    const VOID *Format = (Flags & PRINT_FORMAT_UCS2) ? (const VOID *)WideFormat.c_str() : Case.Format;
    alignas(2) CHAR8 Ascii[256];
    CHAR16 Wide[256];
    // Counting runs get a null buffer, so an engine that wrote anything in that mode would fault
    // here instead of passing unnoticed.
    VOID *Buffer = (Flags & PRINT_COUNT_ONLY)    ? nullptr
                   : (Flags & PRINT_OUTPUT_UCS2) ? (VOID *)Wide
                                                 : (VOID *)Ascii;
    // The size is given in characters for both output kinds: 256 is the element count of either
    // array, though the wide one takes 512 bytes.
    UINTN Size = (Flags & PRINT_COUNT_ONLY) ? 0 : 256;
    // All twelve slots are passed whatever the case needs. The engine reads as many as the format
    // asks for, and surplus variadic arguments do no harm.
    UINTN Length = CallWorker(Buffer, Size, Flags, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7],
                              A[8], A[9], A[10], A[11]);
    // A counting run passes no Output, and must not, since neither local array has been filled
    // then.
    if (Output != nullptr) {
      Output->clear();
      if (Flags & PRINT_OUTPUT_UCS2) {
        for (UINTN I = 0; Wide[I] != 0; I++) *Output += (char)Wide[I];
      } else {
        *Output = Ascii;
      }
    }
    return Length;
  }
};

// Runs each case eight times: four pairs of format and output kinds, each printed and then
// counted. The expected length leaves out the terminator but includes added CRs, so "a\nb" must
// give 4 in every run.
TEST_P(PrintFormatTable, EveryKindPrintsAndCountsTheSame) {
  const std::string &Expected = GetParam().Expected;
  const UINTN Kinds[] = {0, PRINT_OUTPUT_UCS2 | PRINT_FORMAT_UCS2, PRINT_OUTPUT_UCS2, PRINT_FORMAT_UCS2};
  for (UINTN Flags : Kinds) {
    std::string Output;
    EXPECT_EQ(Run(Flags, &Output), Expected.size()) << "flags " << Flags;
    EXPECT_EQ(Output, Expected) << "flags " << Flags;
    EXPECT_EQ(Run(Flags | PRINT_COUNT_ONLY, nullptr), Expected.size()) << "counting, flags " << Flags;
  }
}

// The arguments of %s and %S are UCS-2 whatever the output kind, so this one wide string serves
// all the runs.
const CHAR16 kWide[] = u"wide";

// Several rows differ from C's printf. %8X of 31 fills with zeros, and %x prints upper case too.
// %,08d of 1234 gives five characters and then pads with three spaces, because grouping turns zero
// fill off. %d of 0x100000005 keeps the low 32 bits and prints 5. %.10a of abc is padded to ten,
// so a precision beyond the text acts as a width. %5\n counts the line end as CR LF, two
// characters, and so puts three spaces before it.
INSTANTIATE_TEST_SUITE_P(
    Conversions, PrintFormatTable,
    ::testing::Values(
        // Decimal: width, left-justify, zero fill, precision, prefixes, grouping.
        FormatCase{"%5d", {42}, "   42"}, FormatCase{"%-5d|", {42}, "42   |"},
        FormatCase{"%05d", {(UINT64)-42}, "-0042"}, FormatCase{"%.5d", {42}, "00042"},
        FormatCase{"%8.5d", {42}, "   00042"}, FormatCase{"%+d", {5}, "+5"}, FormatCase{"% d", {5}, " 5"},
        FormatCase{"%+ d", {5}, "+5"}, FormatCase{"%+d", {(UINT64)-5}, "-5"},
        FormatCase{"%,d", {1234567}, "1,234,567"}, FormatCase{"%,d", {123456}, "123,456"},
        FormatCase{"%,d", {(UINT64)-1234}, "-1,234"}, FormatCase{"%,d", {123}, "123"},
        FormatCase{"%,08d", {1234}, "   1,234"}, FormatCase{"%,Ld", {10000000000ULL}, "10,000,000,000"},
        FormatCase{"%d", {0x80000000u}, "-2147483648"}, FormatCase{"%d", {0x100000005ULL}, "5"},
        FormatCase{"%ld", {(UINT64)-5}, "-5"},
        FormatCase{"%Ld", {0x8000000000000000ULL}, "-9223372036854775808"}, FormatCase{"%.0d", {0}, ""},
        FormatCase{"%.0d", {7}, "7"}, FormatCase{"%d", {0}, "0"}, FormatCase{"%*d", {5, 42}, "   42"},
        FormatCase{"%.*d", {4, 42}, "0042"}, FormatCase{"%-*d|", {4, 7}, "7   |"},
        FormatCase{"%2d", {123}, "123"},
        // Unsigned and hexadecimal.
        FormatCase{"%u", {0xFFFFFFFFu}, "4294967295"}, FormatCase{"%u", {(UINT64)-1}, "4294967295"},
        FormatCase{"%+u", {5}, "5"}, FormatCase{"%Lu", {(UINT64)-1}, "18446744073709551615"},
        FormatCase{"%x", {255}, "FF"}, FormatCase{"%8X", {31}, "0000001F"},
        FormatCase{"%8x", {31}, "      1F"}, FormatCase{"%08x", {31}, "0000001F"},
        FormatCase{"%x", {(UINT64)-1}, "FFFFFFFF"}, FormatCase{"%lx", {(UINT64)-1}, "FFFFFFFFFFFFFFFF"},
        FormatCase{"%-4x|", {10}, "A   |"}, FormatCase{"%,x", {0x123456}, "123456"},
        FormatCase{"%X", {0xabc}, "ABC"},
        // Pointers: 64-bit, zero fill to the width, sign and size flags ignored.
        FormatCase{"%p", {0x1234}, "1234"}, FormatCase{"%8p", {0x1234}, "00001234"},
        FormatCase{"%+ p", {0x1234}, "1234"}, FormatCase{"%p", {0x123456789AULL}, "123456789A"},
        // Strings and characters.
        FormatCase{"%a", {P("abc")}, "abc"}, FormatCase{"%.3a", {P("abcdef")}, "abc"},
        FormatCase{"%6a", {P("abc")}, "   abc"}, FormatCase{"%-6a|", {P("abc")}, "abc   |"},
        FormatCase{"%.10a", {P("abc")}, "       abc"}, FormatCase{"%a", {0}, "<null string>"},
        FormatCase{"%s", {P(kWide)}, "wide"}, FormatCase{"%S", {P(kWide)}, "wide"},
        FormatCase{"%.2s", {P(kWide)}, "wi"}, FormatCase{"%s", {0}, "<null string>"},
        FormatCase{"%S", {0}, "<null string>"}, FormatCase{"%c", {'A'}, "A"},
        FormatCase{"%c", {0x10041}, "A"}, FormatCase{"%3c", {'x'}, "  x"},
        // GUID, time and status texts.
        FormatCase{"%g", {P(&kGuid)}, "12345678-9ABC-DEF0-0102-030405060708"},
        FormatCase{"%g", {0}, "<null guid>"}, FormatCase{"%t", {P(&kTime)}, "03/04/2024  05:06"},
        FormatCase{"%t", {0}, "<null time>"}, FormatCase{"%r", {EFI_NOT_FOUND}, "Not Found"},
        FormatCase{"%r", {ENCODE_ERROR(100)}, "00000064"},
        FormatCase{"%r", {EFI_WARN_FILE_SYSTEM}, "00000006"},
        FormatCase{"%-12r|", {EFI_SUCCESS}, "Success     |"}, FormatCase{"%.3r", {EFI_ABORTED}, "Abo"},
        // Characters printed as themselves, and the end of the format.
        FormatCase{"%%", {}, "%"}, FormatCase{"%q", {}, "q"}, FormatCase{"%5%", {}, "    %"},
        FormatCase{"abc%", {}, "abc"}, FormatCase{"abc%5", {}, "abc     "}, FormatCase{"%-", {}, ""},
        FormatCase{"%d%%%x", {1, 2}, "1%2"},
        // Line ends.
        FormatCase{"a\nb", {}, "a\r\nb"}, FormatCase{"a\r\nb", {}, "a\r\nb"},
        FormatCase{"a\n\rb", {}, "a\r\nb"}, FormatCase{"a\rb", {}, "a\rb"},
        FormatCase{"\n\n", {}, "\r\n\r\n"}, FormatCase{"%5\n", {}, "   \r\n"},
        FormatCase{"%d\n", {3}, "3\r\n"}));

// Warning codes start at 0, which is success, and index their list directly. Error codes start at
// 1, so code N is found at index N - 1. A name added or removed in the middle shifts all that
// follow it.
TEST(PrintStatusNames, EveryStatusOfTheTable) {
  const char *Warnings[] = {"Success",
                            "Warning Unknown Glyph",
                            "Warning Delete Failure",
                            "Warning Write Failure",
                            "Warning Buffer Too Small",
                            "Warning Stale Data"};
  const char *Errors[] = {"Load Error",           "Invalid Parameter",  "Unsupported",
                          "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
                          "Device Error",         "Write Protected",    "Out of Resources",
                          "Volume Corrupt",       "Volume Full",        "No Media",
                          "Media changed",        "Not Found",          "Access Denied",
                          "No Response",          "No mapping",         "Time out",
                          "Not started",          "Already started",    "Aborted",
                          "ICMP Error",           "TFTP Error",         "Protocol Error",
                          "Incompatible Version", "Security Violation", "CRC Error",
                          "End of Media",         "Reserved (29)",      "Reserved (30)",
                          "End of File",          "Invalid Language",   "Compromised Data"};
  CHAR16 Buffer[64];
  for (UINTN Code = 0; Code < ARRAY_SIZE(Warnings); Code++) {
    WideFormat(Buffer, sizeof(Buffer), u"%r", ENCODE_WARNING(Code));
    EXPECT_EQ(std::u16string(Buffer), Widen(Warnings[Code])) << Code;
  }
  for (UINTN Code = 1; Code <= ARRAY_SIZE(Errors); Code++) {
    WideFormat(Buffer, sizeof(Buffer), u"%r", ENCODE_ERROR(Code));
    EXPECT_EQ(std::u16string(Buffer), Widen(Errors[Code - 1])) << Code;
  }
  // Code 34 is one past the last name, so the status is printed as eight hexadecimal digits: 34 is
  // 0x22. The high bit that marks an error does not appear.
  WideFormat(Buffer, sizeof(Buffer), u"%r", ENCODE_ERROR(34));
  EXPECT_EQ(std::u16string(Buffer), u"00000022");
}

TEST(PrintCharacterWidths, UcsArgumentsKeepTheLowByteInAsciiOutput) {
  CHAR8 Ascii[8];
  CHAR16 Wide[8];
  // The two bytes of 0x4142 differ, so keeping the wrong one would give 0x41 instead of 0x42.
  // 0x00E9 tests a character above the ASCII range.
  const CHAR16 Text[] = {0x4142, 0x00E9, 0};
  EXPECT_EQ(AsciiFormatInto(Ascii, sizeof(Ascii), "%s", Text), 2u);
  EXPECT_EQ((UINT8)Ascii[0], 0x42);
  EXPECT_EQ((UINT8)Ascii[1], 0xE9);
  // An ASCII byte above 0x7F is widened, not sign-extended.
  const CHAR8 High[] = {(CHAR8)0xE9, 0};
  // One character from %a and two from %s make 3. Sign extension would turn the first into 0xFFE9.
  EXPECT_EQ(WideFormat(Wide, sizeof(Wide), u"%a%s", High, Text), 3u);
  EXPECT_EQ(Wide[0], 0x00E9);
  EXPECT_EQ(Wide[1], 0x4142);
}

// Truncation: the last place always holds the terminator, nothing is written past
// the buffer, and the result is what was written.
TEST(PrintTruncation, StopsAtTheBufferSize) {
  // Sizes stop at 12, below the 16 places of each array, so the element at index Size exists and
  // can serve as the guard.
  for (UINTN Size = 1; Size <= 12; Size++) {
    CHAR8 Ascii[16];
    std::fill(std::begin(Ascii), std::end(Ascii), '#');
    UINTN Length = AsciiFormatInto(Ascii, Size, "%a-%d\n", "abcdef", 1234);
    // The full text is 13 characters with its CR LF, so every size in the loop cuts it. Size 12
    // keeps the 11 characters up to 1234 and loses the whole line end.
    std::string Full = "abcdef-1234\r\n";
    EXPECT_EQ(Length, std::min<UINTN>(Size - 1, Full.size())) << Size;
    EXPECT_EQ(std::string(Ascii), Full.substr(0, Length)) << Size;
    EXPECT_EQ(Ascii[Size], '#') << Size;

    CHAR16 Wide[16];
    std::fill(std::begin(Wide), std::end(Wide), u'#');
    // WideFormat takes its size in bytes, hence the multiplication. The text has 8 characters:
    // size 3 cuts inside the padding, size 5 inside the number, and from size 9 on all of it fits.
    Length = WideFormat(Wide, Size * sizeof(CHAR16), u"%5d%s", 42, u"xyz");
    EXPECT_EQ(Length, std::min<UINTN>(Size - 1, 8)) << Size;
    EXPECT_EQ(std::u16string(Wide), std::u16string(u"   42xyz").substr(0, Length)) << Size;
    EXPECT_EQ(Wide[Size], u'#') << Size;
  }
}

TEST(PrintTruncation, CountingIgnoresTheBufferAndTheSize) {
  // 123 overruns its width of 2 and counts 3, each bar counts 1 and the padded x counts 1000,
  // which makes 1005. The cast makes the width argument a full 64-bit slot.
  EXPECT_EQ(CallWorker(nullptr, 0, PRINT_COUNT_ONLY, "%2d|%-*a|", 123, (UINTN)1000, "x"), 1005u);
  CHAR8 Small[4] = "zz";
  // The count is 11 although the buffer has 4 places, and the buffer keeps its old text.
  EXPECT_EQ(CallWorker(Small, sizeof(Small), PRINT_COUNT_ONLY, "%a", "longer text"), 11u);
  EXPECT_STREQ(Small, "zz");
}

TEST(PrintTruncation, CountingStopsAtTheLargestCount) {
  // Two widths of 2^63 would wrap the count round to 0.
  UINTN Half = (UINTN)1 << 63;
  EXPECT_EQ(CallWorker(nullptr, 0, PRINT_COUNT_ONLY, "%*d%*d", Half, 1, Half, 2), MAX_UINTN);
  // Here the two characters before the conversion are enough to wrap the sum, so the count must
  // stay at its maximum once it gets there.
  EXPECT_EQ(CallWorker(nullptr, 0, PRINT_COUNT_ONLY, "ab%*.*d", MAX_UINTN, MAX_UINTN, 7), MAX_UINTN);
  CHAR8 Small[4];
  // When printing, the same widths have to stop at the buffer's end: three spaces and the
  // terminator, with no digit reached.
  EXPECT_EQ(CallWorker(Small, sizeof(Small), 0, "%*d%*d", Half, 1, Half, 2), 3u);
  EXPECT_STREQ(Small, "   ");
}

class PrintRefusals : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the assertion list starts empty and the
  // totals below count from zero.
  zorn_test::FakeMachine Machine;
};

TEST_F(PrintRefusals, EachRefusalReturnsZero) {
  CHAR8 Buffer[8] = "keep";
  EXPECT_EQ(CallWorker(nullptr, 8, 0, "x"), 0u);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  // The search starts at the closing parenthesis before the expression, so the test does not
  // depend on the file name or line number in the report.
  EXPECT_NE(Machine.Assertions[0].find("): (Buffer != ((void *) 0))\r\n"), std::string::npos);
  EXPECT_EQ(CallWorker(Buffer, 8, 0, nullptr), 0u);
  // Counting permits a null buffer but still needs a format, so this call adds the third report,
  // and that one is about Format.
  EXPECT_EQ(CallWorker(nullptr, 0, PRINT_COUNT_ONLY, nullptr), 0u);
  ASSERT_EQ(Machine.Assertions.size(), 3u);
  EXPECT_NE(Machine.Assertions[1].find("): (Format != ((void *) 0))\r\n"), std::string::npos);
  // Too large a size, and a size of 0 when printing: refused without a report.
  EXPECT_EQ(CallWorker(Buffer, 1000001, 0, "x"), 0u);
  EXPECT_EQ(CallWorker(Buffer, 0, 0, "x"), 0u);
  // Both pointers are null, yet nothing is reported: a size of 0 is turned down before the
  // pointers are checked.
  EXPECT_EQ(CallWorker(nullptr, 0, 0, nullptr), 0u);
  EXPECT_EQ(Machine.Assertions.size(), 3u);
  EXPECT_STREQ(Buffer, "keep");
  // A one-character buffer gets only the terminator.
  EXPECT_EQ(CallWorker(Buffer, 1, 0, "x"), 0u);
  EXPECT_EQ(Buffer[0], 0);
}

TEST_F(PrintRefusals, FormatOverTheLimitIsRefused) {
  // One character over the limit of 1000000. Removing one below gives the longest format that is
  // accepted.
  std::string Long(1000001, 'a');
  CHAR8 Buffer[8] = "keep";
  EXPECT_EQ(CallWorker(Buffer, 8, 0, Long.c_str()), 0u);
  EXPECT_STREQ(Buffer, "keep");
  Long.pop_back();
  // Counting lets the longest format be tried without a buffer of a million characters.
  EXPECT_EQ(CallWorker(nullptr, 0, PRINT_COUNT_ONLY, Long.c_str()), 1000000u);
}

// The helper stores a terminator first and then the digits from the lowest up, returning the
// address of the last one. 1234 is stored as 0, 4, 3, 2, 1 with Top at index 4, so reading down
// from Top gives the digits in printing order and ends at the terminator.
TEST(PrintHelpers, ValueToDigitsReversed) {
  CHAR8 Buffer[PRINT_VALUE_BUFFER_SIZE];
  CHAR8 *Top = ValueToDigitsReversed(Buffer, 1234, 10);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Top - Buffer, 4);
  EXPECT_EQ(std::string(Buffer + 1, Top + 1), "4321");
  Top = ValueToDigitsReversed(Buffer, 0xABC, 16);
  EXPECT_EQ(std::string(Buffer + 1, Top + 1), "CBA");
  // Zero still has to produce one digit, not an empty number.
  Top = ValueToDigitsReversed(Buffer, 0, 10);
  EXPECT_EQ(std::string(Buffer + 1, Top + 1), "0");
}

TEST(PrintHelpers, FillPrintBufferStopsBeforeTheEnd) {
  CHAR8 Bytes[8];
  std::fill(std::begin(Bytes), std::end(Bytes), '#');
  // Ten characters are asked for but the end pointer leaves room for four. The result points just
  // past the last one written, and the byte at the end pointer stays untouched.
  EXPECT_EQ(FillPrintBuffer(Bytes, Bytes + 4, 10, 'x', 1), Bytes + 4);
  EXPECT_EQ(std::string(Bytes, 5), "xxxx#");
  // A count of zero or less writes nothing and returns the start, so a caller may pass a padding
  // width that came out negative.
  EXPECT_EQ(FillPrintBuffer(Bytes, Bytes + 4, 0, 'y', 1), Bytes);
  EXPECT_EQ(FillPrintBuffer(Bytes, Bytes + 4, -3, 'y', 1), Bytes);
  CHAR16 Wide[4] = {};
  CHAR8 *Start = (CHAR8 *)Wide;
  // The end is a byte address while the count is in characters: 6 bytes hold three 2-byte
  // characters of the five asked for, and Wide[3] stays 0.
  EXPECT_EQ(FillPrintBuffer(Start, Start + 6, 5, 0x4142, 2), Start + 6);
  EXPECT_EQ(Wide[0], 0x4142);
  EXPECT_EQ(Wide[2], 0x4142);
  EXPECT_EQ(Wide[3], 0);
}

TEST(PrintHelpers, FormatDecimalField) {
  CHAR16 Field[PRINT_DECIMAL_FIELD_SIZE];
  EXPECT_EQ(FormatDecimalField(Field, 0), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Field), u"0");
  EXPECT_EQ(FormatDecimalField(Field, -1234), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Field), u"-1234");
  // The lowest INT64 has no positive counterpart in that type, so it tests how the sign is
  // removed. Its text is also the longest, 20 characters and the terminator.
  EXPECT_EQ(FormatDecimalField(Field, (INT64)0x8000000000000000ULL), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Field), u"-9223372036854775808");
  EXPECT_EQ(FormatDecimalField(Field, 0x7FFFFFFFFFFFFFFFLL), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Field), u"9223372036854775807");
}

}  // namespace
