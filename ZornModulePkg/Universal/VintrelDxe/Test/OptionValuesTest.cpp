// Question values: numbers as text, comparison by order and by bytes, strings by their
// texts, the option that holds a value, marked pieces.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Vintrel.h"

namespace {

// All eight bytes of Value go over the start of Scalar whatever the Kind, so bytes beyond the
// kind's own width stay set; tests use this to show that such bytes are ignored. The same call
// makes string values, whose number is the string id, and dates.
QuestionValue Number(UINT8 Kind, UINT64 Value) {
  QuestionValue V = {};
  V.Kind = Kind;
  std::memcpy(&V.Scalar, &Value, 8);
  return V;
}

TEST(OptionValues, FormatNumberByDisplayBits) {
  host::Platform P;
  // The library constructors are called by hand, with the tables of the Platform this test has
  // just made.
  UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
  struct Case {
    UINT8 Flags, Kind;
    UINT64 Value;
    EFI_STATUS Status;
    const char16_t *Text;
  };
  const Case Cases[] = {
      {0x00, 0, 0xFF, EFI_SUCCESS, u"-1"},
      {0x10, 0, 0xFF, EFI_SUCCESS, u"255"},
      {0x20, 0, 0xFF, EFI_SUCCESS, u"FF"},
      {0x01, 1, 0x8000, EFI_SUCCESS, u"-32768"},
      {0x02, 2, 0x7FFFFFFF, EFI_SUCCESS, u"2147483647"},
      {0x03, 3, 0x8000000000000000, EFI_SUCCESS, u"-9223372036854775808"},
      {0x13, 3, ~0ull, EFI_SUCCESS, u"18446744073709551615"},
      // Bytes beyond the value's own width do not count.
      {0x10, 0, 0x1234, EFI_SUCCESS, u"52"},
      {0x30, 0, 1, EFI_UNSUPPORTED, u""},
  };
  for (const Case &C : Cases) {
    // 17 bytes hold 13 of header, the flags at offset 13 and a minimum, maximum and step of one
    // byte each.
    UINT8 Op[17] = {0x07, 17};
    Op[13] = C.Flags;
    FormDisplayStatement Statement = {};
    Statement.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Op);
    Statement.Value = Number(C.Kind, C.Value);
    // NumberTextBytes counts bytes, hence the halving. The text starts zeroed in each round, so
    // the unsupported case can be compared with an empty string.
    CHAR16 Text[NumberTextBytes / 2] = {};
    EXPECT_EQ(FormatNumber(&Statement, Text), C.Status) << host::Utf8FromUcs2(C.Text);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Text)), C.Text);
  }
  // Size bits 0x01 mean two-byte fields: minimum at 14, maximum at 16, step at 18, so the bytes 5,
  // 0 read as 5. A length of 19 leaves the step's second byte outside the opcode, and the result
  // is 0.
  UINT8 Step[] = {0x07, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 5, 0};
  EXPECT_EQ(NumericStep(reinterpret_cast<EFI_IFR_OP_HEADER *>(Step)), 5u);
  Step[1] = 19;  // too short for its step
  EXPECT_EQ(NumericStep(reinterpret_cast<EFI_IFR_OP_HEADER *>(Step)), 0u);
}

TEST(OptionValues, CompareAndFindOptions) {
  host::Platform P;
  host_devices::MachineDevices Devices;
  ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
  UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
  UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
  UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
  EFI_GUID ListGuid = {0x11A2B3C4, 0xD5E6, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
  EFI_HII_HANDLE Hii = HiiPackagesAdd(&ListGuid, P.FirmwareHandle(), EngineHiiStrings, NULL);
  ASSERT_NE(Hii, nullptr);

  // A start value none of the comparisons should produce, so one that succeeds without writing
  // Result fails the check after it.
  INTN Result = 7;
  // 0 against 0x8000000000000001: smaller, though the difference's sign says otherwise.
  QuestionValue Zero = Number(3, 0);
  // 0 minus this is 0x7FFFFFFFFFFFFFFF in 64 bits, which is positive when read as signed.
  QuestionValue Big = Number(3, 0x8000000000000001);
  ASSERT_EQ(CompareQuestionValues(&Zero, &Big, &Result, Hii), EFI_SUCCESS);
  EXPECT_LT(Result, 0);
  QuestionValue Small = Number(0, 0x101);  // only the low byte: 1
  QuestionValue One = Number(2, 1);
  ASSERT_EQ(CompareQuestionValues(&Small, &One, &Result, Hii), EFI_SUCCESS);
  EXPECT_EQ(Result, 0);

  QuestionValue Yes = Number(EFI_IFR_TYPE_STRING, STR_ENGINE_KEY_YES);
  QuestionValue No = Number(EFI_IFR_TYPE_STRING, STR_ENGINE_KEY_NO);
  // Id 0 and an id without a string fail differently below: the first is an invalid parameter, the
  // second is not found.
  QuestionValue None = Number(EFI_IFR_TYPE_STRING, 0);
  QuestionValue Missing = Number(EFI_IFR_TYPE_STRING, 999);
  ASSERT_EQ(CompareQuestionValues(&Yes, &No, &Result, Hii), EFI_SUCCESS);
  EXPECT_GT(Result, 0);  // "Y (y)" after "N (n)"
  EXPECT_EQ(CompareQuestionValues(&Yes, &None, &Result, Hii), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CompareQuestionValues(&Yes, &Missing, &Result, Hii), EFI_NOT_FOUND);
  EXPECT_EQ(CompareQuestionValues(&Yes, &One, &Result, Hii), EFI_UNSUPPORTED);

  // Bytes: a date against a buffer of its first four bytes and one more.
  QuestionValue Date = Number(EFI_IFR_TYPE_DATE, 0x01020304);
  // 0x01020304 lies in memory as 4, 3, 2, 1, so the first four bytes are equal and the longer side
  // has to come out greater in both argument orders.
  UINT8 Bytes[5] = {4, 3, 2, 1, 0};
  QuestionValue Buffer = {};
  Buffer.Kind = EFI_IFR_TYPE_BUFFER;
  Buffer.Data = Bytes;
  Buffer.DataSize = 5;
  ASSERT_EQ(CompareQuestionValues(&Date, &Buffer, &Result, Hii), EFI_SUCCESS);
  EXPECT_EQ(Result, -1);
  ASSERT_EQ(CompareQuestionValues(&Buffer, &Date, &Result, Hii), EFI_SUCCESS);
  EXPECT_EQ(Result, 1);
  EXPECT_EQ(CompareQuestionValues(&Date, &One, &Result, Hii), EFI_UNSUPPORTED);

  // Options 1 and 2 (one byte each), and one too short to hold a value.
  UINT8 Options[3][7] = {{0x09, 7, 0, 0, 0, 0, 1}, {0x09, 7, 0, 0, 0, 0, 2}, {0x09, 5, 0, 0, 0, 0, 2}};
  FormDisplayStatement Statement = {};
  ListInit(&Statement.Options);
  QuestionOption Records[3] = {};
  for (int I = 0; I < 3; I++) {
    Records[I].OptionOpCode = reinterpret_cast<EFI_IFR_ONE_OF_OPTION *>(Options[I]);
    ListAppend(&Statement.Options, &Records[I].Link);
  }
  QuestionValue Two = Number(0, 2);
  QuestionValue Three = Number(0, 3);
  EXPECT_EQ(FindOptionForValue(&Statement, &Two, Hii), &Records[1]);
  EXPECT_EQ(FindOptionForValue(&Statement, &Three, Hii), nullptr);
  HiiPackagesRemove(Hii);

  // Eight elements hold seven characters and the terminator. Each piece is preceded by a 0xFFF0
  // mark: "<" takes two places, and the second mark with "Firs" takes the other five, so the "t"
  // is cut.
  CHAR16 Text[8] = {};
  AppendMarked(Text, 8, u"<");
  AppendMarked(Text, 8, u"First");
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Text)),
            u"\xFFF0<\xFFF0"
            u"Firs");
  AppendMarked(Text, 8, u">");  // no room left: unchanged
  EXPECT_EQ(StrLen(Text), 7u);
}

}  // namespace
