// Console printing and appending formatted text to pool strings.
#include <Library/BaseLib.h>
#include <Library/UefiLib.h>
#include <gtest/gtest.h>

#include <string>

#include "FakeBootServices.h"
#include "FakeConsole.h"
#include "FakeMachine.h"

namespace {

class UefiLibPrint : public ::testing::Test {
 protected:
  // The check runs here because the fake frees leftover buffers in its own destructor, after which
  // a leak could no longer be seen.
  void TearDown() override { EXPECT_TRUE(Boot.LivePool.empty()) << "pool leaked"; }
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Boot;
  zorn_test::FakeConsole Console;
};

TEST_F(UefiLibPrint, PrintsFormattedTextOnce) {
  // The count includes the carriage return put before the newline: x, =, 5, \r and \n make 5.
  EXPECT_EQ(PrintToConsole(u"%s=%d\n", u"x", 5), 5u);
  EXPECT_EQ(Console.Written, u"x=5\r\n");
  EXPECT_EQ(Console.OutputStringCalls, 1u);
  EXPECT_EQ(PrintToConsole(u""), 0u);
  EXPECT_EQ(Console.OutputStringCalls, 1u);  // nothing formatted, nothing passed on
}

TEST_F(UefiLibPrint, LongTextIsCutTo8000) {
  std::u16string Long(9000, u'z');
  // The 9000 characters exceed the print buffer, so both the count and the output stop at 8000.
  EXPECT_EQ(PrintToConsole(u"%s", Long.c_str()), 8000u);
  EXPECT_EQ(Console.Written, Long.substr(0, 8000));
}

TEST_F(UefiLibPrint, FailingConsoleGivesZero) {
  Console.OutputStringStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(PrintToConsole(u"abc"), 0u);
  // The text was formatted and offered once, and the error status then replaced its length of 3
  // with 0.
  EXPECT_EQ(Console.OutputStringCalls, 1u);
}

TEST_F(UefiLibPrint, FailedBufferAllocationIsReported) {
  // No allocation may succeed from here on, so PrintToConsole asserts on its null buffer and
  // returns before it reaches the console.
  Boot.FailAllocationsAfter = 0;
  EXPECT_EQ(PrintToConsole(u"abc"), 0u);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_EQ(Console.OutputStringCalls, 0u);
}

TEST_F(UefiLibPrint, AppendBuildsNewStrings) {
  CHAR16 *First = AppendFormatted(nullptr, u"%d-%a", 12, "ab");
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(std::u16string(First), u"12-ab");
  CHAR16 *Second = AppendFormatted(First, u"/%x", 255u);
  ASSERT_NE(Second, nullptr);
  // 255 prints as two uppercase digits, so the 5 old characters grow by 3 to 8.
  EXPECT_EQ(std::u16string(Second), u"12-ab/FF");
  EXPECT_EQ(std::u16string(First), u"12-ab");  // still the caller's, unchanged
  CHAR16 *Same = AppendFormatted(First, u"");
  EXPECT_EQ(std::u16string(Same), u"12-ab");
  // An append neither frees nor reuses its input, so even the empty one adds a third buffer that
  // must be freed below.
  EXPECT_EQ(Boot.LivePool.size(), 3u);
  for (CHAR16 *Buffer : {First, Second, Same}) Boot.BootServices.FreePool(Buffer);
  EXPECT_TRUE(Machine.Assertions.empty());
}

TEST_F(UefiLibPrint, AppendWithoutPoolGivesNull) {
  Boot.FailAllocationsAfter = 0;
  EXPECT_EQ(AppendFormatted(nullptr, u"abc"), nullptr);
}

}  // namespace
