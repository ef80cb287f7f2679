/*
 * Checks how text is read as a number, and which arguments count as numbers or as flags. A table
 * drives ParseNumberText through prefixes, forced hexadecimal, blanks, signs and the 64-bit limit.
 * The plain tests after it cover the helpers that return a value or a yes or no, including how
 * they treat input that ParseNumberText refuses.
 */
#include <Library/ShellLib.h>
#include <gtest/gtest.h>

#include <FakeMachine.h>

namespace {

// ForceHex reads digits as hexadecimal without a prefix, and StopAtBlank accepts text after the
// first blank. Value counts only when Status is EFI_SUCCESS.
struct NumberCase {
  const char16_t *Text;
  bool ForceHex;
  bool StopAtBlank;
  EFI_STATUS Status;
  UINT64 Value;
};

class ParseNumberTextTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTextTest, ReadsOrRefuses) {
  const NumberCase &Case = GetParam();
  // The start value differs from every expected one in the table, so a success that stores nothing
  // is noticed.
  UINT64 Value = 0xDEAD;
  EXPECT_EQ(ParseNumberText((CONST CHAR16 *)Case.Text, &Value, Case.ForceHex, Case.StopAtBlank), Case.Status);
  if (Case.Status == EFI_SUCCESS) EXPECT_EQ(Value, Case.Value);
}

// The rows at the limit separate two kinds of failure: 18446744073709551615 is the largest 64-bit
// value and is read, one more gives EFI_DEVICE_ERROR, and malformed text gives
// EFI_INVALID_PARAMETER. A bare 0x reads as 0, but 0x followed by a blank is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseNumberTextTest,
    ::testing::Values(NumberCase{u"10", false, false, EFI_SUCCESS, 10},
                      NumberCase{u"0x10", false, false, EFI_SUCCESS, 16},
                      NumberCase{u"0X1f", false, false, EFI_SUCCESS, 31},
                      NumberCase{u"1F", false, false, EFI_SUCCESS, 31},  // retried as hexadecimal
                      NumberCase{u"10", true, false, EFI_SUCCESS, 16},
                      NumberCase{u"007", false, false, EFI_SUCCESS, 7},
                      NumberCase{u"0x", false, false, EFI_SUCCESS, 0},
                      NumberCase{u"18446744073709551615", false, false, EFI_SUCCESS, MAX_UINT64},
                      NumberCase{u"18446744073709551616", false, false, EFI_DEVICE_ERROR, 0},
                      NumberCase{u"0x10000000000000000", false, false, EFI_DEVICE_ERROR, 0},
                      NumberCase{u"FFFFFFFFFFFFFFFF", true, false, EFI_SUCCESS, MAX_UINT64},
                      NumberCase{u"5 more", false, true, EFI_SUCCESS, 5},
                      // A zero before the blank is a number, also when hexadecimal is forced.
                      NumberCase{u"0 more", true, true, EFI_SUCCESS, 0},
                      NumberCase{u"00 more", false, true, EFI_SUCCESS, 0},
                      NumberCase{u"0x more", true, true, EFI_INVALID_PARAMETER, 0},
                      NumberCase{u"5 more", false, false, EFI_INVALID_PARAMETER, 0},
                      NumberCase{u"g1", false, false, EFI_INVALID_PARAMETER, 0},
                      NumberCase{u"x1", false, false, EFI_INVALID_PARAMETER, 0},
                      NumberCase{u"", false, false, EFI_INVALID_PARAMETER, 0},
                      NumberCase{u"-", false, false, EFI_INVALID_PARAMETER, 0},
                      // A sign the readers cannot carry is refused rather than read as 0.
                      NumberCase{u"-5", false, false, EFI_INVALID_PARAMETER, 0},
                      NumberCase{u"-0x5", false, false, EFI_INVALID_PARAMETER, 0}));

// MAX_UINTN is the failure result, so a caller cannot tell it from text that really holds that
// value. Text after a blank is ignored, as in the row that gives 5.
TEST(NumberReaders, TextToUnsignedOrAllOnes) {
  EXPECT_EQ(TextToUnsignedOrAllOnes(u"0x10"), 16u);
  EXPECT_EQ(TextToUnsignedOrAllOnes(u"10"), 10u);
  EXPECT_EQ(TextToUnsignedOrAllOnes(u"1F"), 31u);
  EXPECT_EQ(TextToUnsignedOrAllOnes(u"5 and more"), 5u);
  EXPECT_EQ(TextToUnsignedOrAllOnes(u"g1"), MAX_UINTN);
  EXPECT_EQ(TextToUnsignedOrAllOnes(u"-5"), MAX_UINTN);
  EXPECT_EQ(TextToUnsignedOrAllOnes(nullptr), MAX_UINTN);
}

TEST(NumberReaders, IsNumberStringAndNoValuePlace) {
  EXPECT_TRUE(IsNumberString(u"0x", FALSE));
  EXPECT_FALSE(IsNumberString(u"x1", FALSE));
  EXPECT_TRUE(IsNumberString(u"abc", FALSE));  // hexadecimal digits only
  EXPECT_FALSE(IsNumberString(u"abz", FALSE));
  EXPECT_TRUE(IsNumberString(u"-5", FALSE));  // a signed number; its value is the caller's to take
  // Without a place for the value, a good number gives EFI_NOT_FOUND, but one that is too large is
  // still reported as EFI_DEVICE_ERROR.
  EXPECT_EQ(ParseNumberText(u"12", nullptr, FALSE, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(ParseNumberText(u"99999999999999999999", nullptr, FALSE, FALSE), EFI_DEVICE_ERROR);
}

TEST(NumberReaders, LooksLikeNumberAndFlags) {
  // Of the three switches, the first allows hexadecimal digits, the second stops at a blank and
  // the third allows a colon as in a time.
  EXPECT_TRUE(LooksLikeNumber(u"5:30", FALSE, FALSE, TRUE));
  EXPECT_FALSE(LooksLikeNumber(u"5:30", FALSE, FALSE, FALSE));
  EXPECT_TRUE(LooksLikeNumber(u"12 x", FALSE, TRUE, FALSE));
  EXPECT_FALSE(LooksLikeNumber(u"ab", FALSE, FALSE, FALSE));
  EXPECT_TRUE(LooksLikeNumber(u"ab", TRUE, FALSE, FALSE));
  // With the first switch on, a signed number is an argument and not a flag. A time such as -5:30
  // needs the second switch as well, and /x stays a flag.
  EXPECT_FALSE(ArgumentIsFlag(u"-5", TRUE, FALSE));
  EXPECT_TRUE(ArgumentIsFlag(u"-5", FALSE, FALSE));
  EXPECT_FALSE(ArgumentIsFlag(u"+3", TRUE, FALSE));
  EXPECT_TRUE(ArgumentIsFlag(u"-5:30", TRUE, FALSE));
  EXPECT_FALSE(ArgumentIsFlag(u"-5:30", TRUE, TRUE));
  EXPECT_TRUE(ArgumentIsFlag(u"/x", TRUE, FALSE));
  EXPECT_FALSE(ArgumentIsFlag(u"abc", FALSE, FALSE));
  EXPECT_TRUE(CharIsHexDigit(u'f'));
  EXPECT_FALSE(CharIsHexDigit(u'g'));
}

}  // namespace
