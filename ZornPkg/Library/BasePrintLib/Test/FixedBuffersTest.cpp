// The fixed-size builds of the print engine: output is cut at the fixed size, terminator
// kept, whatever the caller's buffer.
#include <Library/PrintLib.h>
#include <gtest/gtest.h>

#include <string>

#include "FakeMachine.h"

namespace {

// Calls the two fixed-size formatters with buffers larger than their limits, prefilled with X so
// that a write past the limit shows as a lost X. Each gets one text that fits and one that must be
// cut, and both the stored text and the returned length, which leaves out the terminator, are
// checked.
TEST(FixedBuffers, ValueBufferHoldsAGuidAndCutsAtThirtyEight) {
  zorn_test::FakeMachine Machine;
  CHAR8 Buffer[64];
  memset(Buffer, 'X', sizeof(Buffer));
  EXPECT_EQ(FormatIntoValueBuffer(Buffer, 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", 0x3C7D193Cu,
                                  0x682C, 0x4C14, 0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E),
            36u);
  EXPECT_STREQ(Buffer, "3C7D193C-682C-4C14-A68F-552DEA4F437E");
  memset(Buffer, 'X', sizeof(Buffer));
  // Forty digits are cut to 37, since the terminator takes index 37; index 38 must still be X.
  EXPECT_EQ(FormatIntoValueBuffer(Buffer, 0, "%a", "0123456789012345678901234567890123456789"), 37u);
  EXPECT_EQ(std::string(Buffer), "0123456789012345678901234567890123456");
  EXPECT_EQ(Buffer[38], 'X') << "nothing written past the fixed size";
}

TEST(FixedBuffers, WideFromAsciiCutsAtSixteenCharacters) {
  zorn_test::FakeMachine Machine;
  CHAR16 Buffer[24];
  for (CHAR16 &C : Buffer) C = u'X';
  EXPECT_EQ(WideFormatFromAscii(Buffer, "%d:%a", 42, "abc"), 6u);
  EXPECT_EQ(std::u16string(Buffer), u"42:abc");
  for (CHAR16 &C : Buffer) C = u'X';
  // Of twenty characters, 15 are kept and the terminator takes index 15.
  EXPECT_EQ(WideFormatFromAscii(Buffer, "%a", "0123456789abcdefghij"), 15u);
  EXPECT_EQ(std::u16string(Buffer), u"0123456789abcde");
  EXPECT_EQ(Buffer[16], u'X');
  EXPECT_TRUE(Machine.Assertions.empty());
}

}  // namespace
