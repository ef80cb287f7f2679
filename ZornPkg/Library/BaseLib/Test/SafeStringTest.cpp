// The bounded copies: one row per constraint check, in the order the checks are made.
// Each failing row violates its own check (and, where it can, later ones too), so the
// reported text and the status show which check came first. Output stays untouched.
#include <Library/BaseLib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FakeMachine.h"

namespace {

// One past the limit, used as a destination size or a length. The limit check is expected to
// refuse it before the claimed size matters, so no buffer of that size is needed.
constexpr UINTN kTooLarge = PcdMaximumUnicodeStringLength + 1;

// The texts and the destination a row may use. A row makes an overlap by passing a pointer into
// Dest as its source.
struct Buffers {
  CHAR16 Dest[8];
  CHAR16 Source[16];
  CHAR8 AsciiSource[16];
};

struct CheckCase {
  const char *Name;
  // Runs one call on the fixture's buffers and returns its status. Success rows also compare the
  // resulting text inside the call.
  std::function<EFI_STATUS(Buffers &)> Call;
  EFI_STATUS Status;
  // The condition as it appears in the report. It must match the wording of the check in the
  // library source, so rewording a check there means changing the rows here.
  const char *CheckText;  // null: no report expected
};

// Lets googletest print a failing row by its name.
std::ostream &operator<<(std::ostream &Out, const CheckCase &Case) {
  return Out << Case.Name;
}

// Gives each row freshly filled buffers and its own FakeMachine, so reports do not carry over from
// row to row. Dest begins as "##", a terminator, then five more '#', which makes stray writes
// visible.
class SafeStringCheckOrder : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    std::fill(std::begin(B.Dest), std::end(B.Dest), u'#');
    B.Dest[2] = 0;  // "##" already in the destination for the appends
    // Fifteen letters and the terminator fill the 16 units of Source exactly. Rows pick a shorter
    // text by starting further in: Source + 9 is "jklmno".
    const char16_t Text[] = u"abcdefghijklmno";
    std::copy(std::begin(Text), std::end(Text), B.Source);
    // The count of 16 includes the terminator of the literal.
    std::copy_n("abcdefghijklmno", 16, B.AsciiSource);
  }
  zorn_test::FakeMachine Machine;
  Buffers B;
};

TEST_P(SafeStringCheckOrder, FirstFailingCheckDecides) {
  const CheckCase &Case = GetParam();
  // Taken before the call, so that a refused call can be compared with the untouched state.
  Buffers Before = B;
  EXPECT_EQ(Case.Call(B), Case.Status);
  // A success row has already checked its text inside Call, so only the absence of reports is left
  // to test.
  if (Case.CheckText == nullptr) {
    EXPECT_TRUE(Machine.Assertions.empty());
    return;
  }
  // Compares all 8 units by explicit length. A comparison that stopped at a terminator would miss
  // changes behind Dest[2].
  EXPECT_EQ(std::u16string(B.Dest, 8), std::u16string(Before.Dest, 8)) << "output touched";
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  const std::string &Report = Machine.Assertions[0];
  // rfind with position 0 matches only at the start of the report. The line number after the
  // parenthesis is left out of the comparison, so moving code in the library does not break the
  // rows.
  EXPECT_EQ(Report.rfind("ASSERT ZornPkg/Library/BaseLib/SafeString.cpp(", 0), 0u) << Report;
  // The surrounding "): " and line end pin the whole condition, so a longer condition that merely
  // contains this text does not match.
  EXPECT_NE(Report.find(std::string("): ") + Case.CheckText + "\r\n"), std::string::npos) << Report;
}

// The form NULL takes inside the reported conditions, where the macro is already expanded. The
// rows add the outer parentheses around it.
#define NULLP "(void *) 0"

// The size must exceed the source length, because the terminator needs a unit too: Source + 7 is
// "hijklmno", 8 letters, and 8 > 8 fails. In the overlap row the source "##" with its terminator
// takes Dest[0] to Dest[2], while the destination starts at Dest[1].
INSTANTIATE_TEST_SUITE_P(
    WideCopyChecked, SafeStringCheckOrder,
    ::testing::Values(
        CheckCase{"DestinationNull", [](Buffers &B) { return WideCopyChecked(nullptr, 0, nullptr); },
                  EFI_INVALID_PARAMETER, "(Destination != (" NULLP "))"},
        CheckCase{"SourceNull", [](Buffers &B) { return WideCopyChecked(B.Dest, kTooLarge, nullptr); },
                  EFI_INVALID_PARAMETER, "(Source != (" NULLP "))"},
        CheckCase{"DestMaxTooLarge", [](Buffers &B) { return WideCopyChecked(B.Dest, kTooLarge, B.Source); },
                  EFI_INVALID_PARAMETER, "(DestMax <= PcdMaximumUnicodeStringLength)"},
        CheckCase{"DestMaxZero", [](Buffers &B) { return WideCopyChecked(B.Dest, 0, B.Source); },
                  EFI_INVALID_PARAMETER, "(DestMax != 0)"},
        CheckCase{"NoRoomForTerminator", [](Buffers &B) { return WideCopyChecked(B.Dest, 8, B.Source + 7); },
                  EFI_BUFFER_TOO_SMALL, "(DestMax > SourceLen)"},
        CheckCase{"Overlap", [](Buffers &B) { return WideCopyChecked(B.Dest + 1, 7, B.Dest); },
                  EFI_ACCESS_DENIED,
                  "InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1)"},
        CheckCase{"Copies",
                  [](Buffers &B) {
                    // Six letters and a terminator fit in 8 units. EFI_LOAD_ERROR is returned when
                    // the text is wrong, so a bad copy fails the status comparison in the test
                    // body.
                    EFI_STATUS Status = WideCopyChecked(B.Dest, 8, B.Source + 9);
                    return std::u16string(B.Dest) == u"jklmno" ? Status : EFI_LOAD_ERROR;
                  },
                  EFI_SUCCESS, nullptr}));

// These rows add a length limit, checked after the size limit and before the zero size; the
// LengthTooLarge row breaks both of the latter and expects the length to be reported. The room
// needed follows the shorter of Length and the text: with Length 8 the 15-letter source counts as
// 8, and 8 > 8 fails.
INSTANTIATE_TEST_SUITE_P(
    WideCopyNChecked, SafeStringCheckOrder,
    ::testing::Values(
        CheckCase{"DestinationNull",
                  [](Buffers &B) { return WideCopyNChecked(nullptr, 0, nullptr, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(Destination != (" NULLP "))"},
        CheckCase{"SourceNull",
                  [](Buffers &B) { return WideCopyNChecked(B.Dest, kTooLarge, nullptr, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(Source != (" NULLP "))"},
        CheckCase{"DestMaxTooLarge",
                  [](Buffers &B) { return WideCopyNChecked(B.Dest, kTooLarge, B.Source, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(DestMax <= PcdMaximumUnicodeStringLength)"},
        CheckCase{"LengthTooLarge",
                  [](Buffers &B) { return WideCopyNChecked(B.Dest, 0, B.Source, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(Length <= PcdMaximumUnicodeStringLength)"},
        CheckCase{"DestMaxZero", [](Buffers &B) { return WideCopyNChecked(B.Dest, 0, B.Source, 3); },
                  EFI_INVALID_PARAMETER, "(DestMax != 0)"},
        CheckCase{"NoRoomForTerminator", [](Buffers &B) { return WideCopyNChecked(B.Dest, 8, B.Source, 8); },
                  EFI_BUFFER_TOO_SMALL, "(DestMax > SourceLen)"},
        CheckCase{"Overlap", [](Buffers &B) { return WideCopyNChecked(B.Dest + 1, 7, B.Dest, 2); },
                  EFI_ACCESS_DENIED,
                  "InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1)"},
        CheckCase{"LongSourceShortLength",
                  [](Buffers &B) {
                    // Only 5 of the 15 letters are taken, and the result must still be terminated
                    // right after them.
                    EFI_STATUS Status = WideCopyNChecked(B.Dest, 8, B.Source, 5);
                    return std::u16string(B.Dest) == u"abcde" ? Status : EFI_LOAD_ERROR;
                  },
                  EFI_SUCCESS, nullptr},
        CheckCase{"StopsAtSourceTerminator",
                  [](Buffers &B) {
                    // The source ends before Length is used up, so the copy must stop at the
                    // terminator after 2 letters.
                    EFI_STATUS Status = WideCopyNChecked(B.Dest, 8, u"ab", 6);
                    return std::u16string(B.Dest) == u"ab" ? Status : EFI_LOAD_ERROR;
                  },
                  EFI_SUCCESS, nullptr}));

// For appends the room is what the existing text leaves. "##" uses 2 of 8 units, so 6 are left and
// the six letters of "jklmno" find no place for the terminator. With a size of 2 no terminator
// lies within the destination, nothing is left, and the status is EFI_BAD_BUFFER_SIZE instead of
// EFI_BUFFER_TOO_SMALL.
INSTANTIATE_TEST_SUITE_P(
    WideAppendChecked, SafeStringCheckOrder,
    ::testing::Values(
        CheckCase{"DestinationNull", [](Buffers &B) { return WideAppendChecked(nullptr, 0, nullptr); },
                  EFI_INVALID_PARAMETER, "(Destination != (" NULLP "))"},
        CheckCase{"SourceNull", [](Buffers &B) { return WideAppendChecked(B.Dest, kTooLarge, nullptr); },
                  EFI_INVALID_PARAMETER, "(Source != (" NULLP "))"},
        CheckCase{"DestMaxTooLarge",
                  [](Buffers &B) { return WideAppendChecked(B.Dest, kTooLarge, B.Source); },
                  EFI_INVALID_PARAMETER, "(DestMax <= PcdMaximumUnicodeStringLength)"},
        CheckCase{"DestMaxZero", [](Buffers &B) { return WideAppendChecked(B.Dest, 0, B.Source); },
                  EFI_INVALID_PARAMETER, "(DestMax != 0)"},
        CheckCase{"DestinationUnterminated",
                  [](Buffers &B) { return WideAppendChecked(B.Dest, 2, B.Source); }, EFI_BAD_BUFFER_SIZE,
                  "(CopyLen != 0)"},
        CheckCase{"NoRoom", [](Buffers &B) { return WideAppendChecked(B.Dest, 8, B.Source + 9); },
                  EFI_BUFFER_TOO_SMALL, "(CopyLen > SourceLen)"},
        CheckCase{"Overlap", [](Buffers &B) { return WideAppendChecked(B.Dest, 8, B.Dest + 1); },
                  EFI_ACCESS_DENIED,
                  "InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1)"},
        CheckCase{"Appends",
                  [](Buffers &B) {
                    // "##" plus the five letters of "klmno" and the terminator use all 8 units,
                    // the largest append that fits.
                    EFI_STATUS Status = WideAppendChecked(B.Dest, 8, B.Source + 10);
                    return std::u16string(B.Dest) == u"##klmno" ? Status : EFI_LOAD_ERROR;
                  },
                  EFI_SUCCESS, nullptr}));

// Length bounds the letters taken from the long source: with 6 units left, Length 6 fails and
// Length 5 fits. The overlap row reads one letter from Dest + 1, inside the destination's own
// range.
INSTANTIATE_TEST_SUITE_P(
    WideAppendNChecked, SafeStringCheckOrder,
    ::testing::Values(
        CheckCase{"DestinationNull",
                  [](Buffers &B) { return WideAppendNChecked(nullptr, 0, nullptr, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(Destination != (" NULLP "))"},
        CheckCase{"SourceNull",
                  [](Buffers &B) { return WideAppendNChecked(B.Dest, kTooLarge, nullptr, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(Source != (" NULLP "))"},
        CheckCase{"DestMaxTooLarge",
                  [](Buffers &B) { return WideAppendNChecked(B.Dest, kTooLarge, B.Source, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(DestMax <= PcdMaximumUnicodeStringLength)"},
        CheckCase{"LengthTooLarge",
                  [](Buffers &B) { return WideAppendNChecked(B.Dest, 0, B.Source, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(Length <= PcdMaximumUnicodeStringLength)"},
        CheckCase{"DestMaxZero", [](Buffers &B) { return WideAppendNChecked(B.Dest, 0, B.Source, 1); },
                  EFI_INVALID_PARAMETER, "(DestMax != 0)"},
        CheckCase{"DestinationUnterminated",
                  [](Buffers &B) { return WideAppendNChecked(B.Dest, 2, B.Source, 1); }, EFI_BAD_BUFFER_SIZE,
                  "(CopyLen != 0)"},
        CheckCase{"NoRoom", [](Buffers &B) { return WideAppendNChecked(B.Dest, 8, B.Source, 6); },
                  EFI_BUFFER_TOO_SMALL, "(CopyLen > SourceLen)"},
        CheckCase{"Overlap", [](Buffers &B) { return WideAppendNChecked(B.Dest, 8, B.Dest + 1, 1); },
                  EFI_ACCESS_DENIED,
                  "InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1)"},
        CheckCase{"LongSourceShortLength",
                  [](Buffers &B) {
                    // 2 + 5 letters and the terminator fill the destination exactly, although the
                    // source itself is 15 letters long.
                    EFI_STATUS Status = WideAppendNChecked(B.Dest, 8, B.Source, 5);
                    return std::u16string(B.Dest) == u"##abcde" ? Status : EFI_LOAD_ERROR;
                  },
                  EFI_SUCCESS, nullptr}));

// The argument order differs from the other routines: source first, then destination and size. The
// destination is still checked first, as the row with both pointers null shows.
INSTANTIATE_TEST_SUITE_P(
    AsciiToWideChecked, SafeStringCheckOrder,
    ::testing::Values(
        CheckCase{"DestinationNull", [](Buffers &B) { return AsciiToWideChecked(nullptr, nullptr, 0); },
                  EFI_INVALID_PARAMETER, "(Destination != (" NULLP "))"},
        CheckCase{"SourceNull", [](Buffers &B) { return AsciiToWideChecked(nullptr, B.Dest, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(Source != (" NULLP "))"},
        CheckCase{"DestMaxTooLarge",
                  [](Buffers &B) { return AsciiToWideChecked(B.AsciiSource, B.Dest, kTooLarge); },
                  EFI_INVALID_PARAMETER, "(DestMax <= PcdMaximumUnicodeStringLength)"},
        CheckCase{"DestMaxZero", [](Buffers &B) { return AsciiToWideChecked(B.AsciiSource, B.Dest, 0); },
                  EFI_INVALID_PARAMETER, "(DestMax != 0)"},
        CheckCase{"NoRoomForTerminator",
                  [](Buffers &B) { return AsciiToWideChecked(B.AsciiSource, B.Dest, 8); },
                  EFI_BUFFER_TOO_SMALL, "(DestMax > SourceLen)"},
        CheckCase{"Overlap",
                  [](Buffers &B) {
                    // An ASCII text inside the destination; its place is put back after.
                    CHAR16 Saved = B.Dest[4];
                    // Dest + 4 is byte 8 of the 16-byte destination. The letter and its terminator
                    // take 2 bytes, exactly the one unit saved above. Without putting it back, the
                    // test's comparison with the earlier copy would fail on this row's own setup.
                    CHAR8 *Inside = (CHAR8 *)(B.Dest + 4);
                    Inside[0] = 'a';
                    Inside[1] = 0;
                    EFI_STATUS Status = AsciiToWideChecked(Inside, B.Dest, 8);
                    B.Dest[4] = Saved;
                    return Status;
                  },
                  EFI_ACCESS_DENIED,
                  "!InternalSafeStringIsOverlap (Destination, DestMax * sizeof(CHAR16), (VOID *)Source, "
                  "SourceLen + "
                  "1)"},
        CheckCase{"Widens",
                  [](Buffers &B) {
                    // A byte above 0x7F must widen to the same value, 0x00E9. Sign extension would
                    // give 0xFFE9. This row goes through AsciiToWideCopy.
                    const CHAR8 High[] = {'a', (CHAR8)0xE9, 0};
                    EFI_STATUS Status = AsciiToWideCopy(High, B.Dest, 8);
                    return std::u16string(B.Dest) == u"a\u00E9" ? Status : EFI_LOAD_ERROR;
                  },
                  EFI_SUCCESS, nullptr}));

TEST(SafeStringOverlap, RangesThatTouchDoNotOverlap) {
  CHAR16 Text[8];
  // The NoStrOverlap form counts CHAR16 units and is true when the ranges are apart: units 0 to 3
  // and 4 to 7 only touch. With 5 units the first range reaches unit 4, which both then share.
  EXPECT_TRUE(InternalSafeStringNoStrOverlap(Text, 4, Text + 4, 4));
  EXPECT_FALSE(InternalSafeStringNoStrOverlap(Text, 5, Text + 4, 4));
  EXPECT_FALSE(InternalSafeStringNoStrOverlap(Text + 4, 1, Text, 5));
  // This form counts bytes and is true when the ranges meet. Nine bytes from the start include
  // byte 8; eight bytes end just before it.
  EXPECT_TRUE(InternalSafeStringIsOverlap(Text, 9, (CHAR8 *)Text + 8, 1));
  EXPECT_FALSE(InternalSafeStringIsOverlap(Text, 8, (CHAR8 *)Text + 8, 1));
  // An empty range overlaps nothing, even when both start at the same address.
  EXPECT_FALSE(InternalSafeStringIsOverlap(Text, 0, Text, 4));
  // Ranges at the very top of the address space do not wrap.
  EXPECT_FALSE(InternalSafeStringIsOverlap((VOID *)(UINTN)-16, 16, (VOID *)0, 16));
}

}  // namespace
