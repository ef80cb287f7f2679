// Measuring, comparing and searching.
#include <Library/BaseLib.h>
#include <gtest/gtest.h>

#include "FakeMachine.h"

namespace {

TEST(StringLength, BoundedAndPlain) {
  // Without a terminator only the bound can end the count, so StrnLenS must not look past unit 4.
  CHAR16 NoTerminator[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(StrnLenS(nullptr, 5), 0u);
  EXPECT_EQ(StrnLenS(u"abc", 0), 0u);
  EXPECT_EQ(StrnLenS(NoTerminator, 4), 4u);
  EXPECT_EQ(StrnLenS(u"abc", 10), 3u);
  EXPECT_EQ(AsciiStrnLenS(nullptr, 5), 0u);
  EXPECT_EQ(AsciiStrnLenS("abcd", 2), 2u);
  EXPECT_EQ(StrLen(u"hello"), 5u);
  // The size is in bytes and includes the terminator: (5 + 1) * 2 = 12. An empty string therefore
  // still takes 2.
  EXPECT_EQ(StrSize(u"hello"), 12u);
  EXPECT_EQ(StrSize(u""), 2u);
  EXPECT_EQ(AsciiLength("hello"), 5u);
}

TEST(StringLength, ViolatedPreconditionsAreReported) {
  zorn_test::FakeMachine Machine;
  EXPECT_EQ(StrLen(nullptr), 0u);
  // The alignment makes Bytes + 1 certain to be odd. The buffer is all zero, so the count ends at
  // once after the report.
  alignas(2) CHAR8 Bytes[8] = {};
  StrLen((CONST CHAR16 *)(Bytes + 1));
  std::u16string Long(PcdMaximumUnicodeStringLength + 1, u'x');
  EXPECT_EQ(StrLen(Long.c_str()), Long.size());  // reported, still the true length
  ASSERT_EQ(Machine.Assertions.size(), 4u);      // null (and its even-address check), odd, too long
  EXPECT_NE(Machine.Assertions[0].find("ZornPkg/Library/BaseLib/String.cpp("), std::string::npos);
  // Index 3 is the length report: the null call makes the first two and the odd address the third.
  EXPECT_NE(Machine.Assertions[3].find("Length <= PcdMaximumUnicodeStringLength"), std::string::npos);
}

TEST(StringCompare, DifferencesOfUnsignedUnits) {
  EXPECT_EQ(WideCompare(u"abc", u"abc"), 0);
  EXPECT_LT(WideCompare(u"abc", u"abd"), 0);
  // At the end of the shorter string the difference is taken against its terminator: 'c' - 0.
  EXPECT_EQ(WideCompare(u"abc", u"ab"), 'c');
  // 0xFFFF - 1 is 0xFFFE. Signed 16-bit units would give -1 - 1 = -2 and turn the order around.
  EXPECT_EQ(WideCompare(u"\xFFFF", u"\x0001"), 0xFFFE);  // unsigned 16-bit units
  EXPECT_EQ(WideCompareN(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(WideCompareN(u"abcX", u"abcY", 4), 'X' - 'Y');
  EXPECT_EQ(WideCompareN(u"a", u"b", 0), 0);
  EXPECT_EQ(WideCompareN(u"ab", u"ab", 10), 0);
  EXPECT_EQ(WideCompareNBody(u"ab", u"ac", 2), -1);
  // Bytes are taken as signed 8-bit values.
  EXPECT_EQ(AsciiCompareN("\x80", "\x01", 1), -129);
  EXPECT_EQ(AsciiCompareN("abc", "abd", 2), 0);
  EXPECT_EQ(AsciiCompareN("abc", "abd", 3), -1);
  // The unbounded comparison stops at the first difference or terminator, bytes unsigned.
  EXPECT_EQ(AsciiCompare("etc/e820", "etc/e820"), 0);
  EXPECT_EQ(AsciiCompare("etc/E820", "etc/e820"), 'E' - 'e');
  EXPECT_EQ(AsciiCompare("etc", "etc/e820"), -'/');
  // 0x80 - 1 is 0x7F with unsigned bytes. AsciiCompareN gives -128 - 1 = -129 for the same pair,
  // so the two can order bytes above 0x7F differently.
  EXPECT_EQ(AsciiCompare("\x80", "\x01"), 0x7F);
  EXPECT_EQ(AsciiCompare("", ""), 0);
}

TEST(StringSearch, FirstOccurrence) {
  const CHAR16 *Text = u"abcabc";
  EXPECT_EQ(StrStr(Text, u"ca"), Text + 2);
  EXPECT_EQ(StrStr(Text, u"abc"), Text);
  // An empty pattern matches at the start of the text.
  EXPECT_EQ(StrStr(Text, u""), Text);
  EXPECT_EQ(StrStr(Text, u"abd"), nullptr);
  // The pattern outlasts the text, so the search must stop at the text's terminator.
  EXPECT_EQ(StrStr(Text, u"abcabcd"), nullptr);
}

TEST(HexDigits, EveryClass) {
  for (CHAR16 C = 0; C < 0x80; C++) {
    bool IsHex = (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
    EXPECT_EQ(IsHexDigitChar(C), IsHex) << (int)C;
  }
  // U+FF10 is the full-width zero: only the ASCII digits count.
  EXPECT_FALSE(IsHexDigitChar(0xFF10));
  EXPECT_EQ(HexDigitValue(u'7'), 7u);
  EXPECT_EQ(HexDigitValue(u'a'), 10u);
  EXPECT_EQ(HexDigitValue(u'F'), 15u);
}

}  // namespace
