// Value texts of questions that are not selected, and the one-of mismatch that hands
// the first option back.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Vintrel.h"

namespace {

// The tests build a two-option question by hand, ask QuestionValueText for its text and compare
// the characters shown and any value handed back. The fixture sets up a simulated machine, the
// display library and the engine strings, then links the options "Y (y)" = 1 and "N (n)" = 2 into
// one Statement. A test fills Statement.Value and calls the Text helper, which supplies the opcode
// and returns the text without marks. The mismatch tests also point gUserInput at a local Input
// and feed the keys that close the dialog before they call Text.
EFI_GUID gListGuid = {0x21A2B3C4, 0xD5E6, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF9}};

// The statement points into Options and Records, so all three are members and live as long as each
// other.
class ValueTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    ASSERT_EQ(CustomizedDisplayLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
    // Text passes this same handle for the option names, because the options borrow strings of the
    // engine's own package.
    gEngineHiiHandle = HiiPackagesAdd(&gListGuid, P.FirmwareHandle(), EngineHiiStrings, NULL);
    ASSERT_EQ(LoadEngineStrings(), EFI_SUCCESS);
    ListInit(&Statement.Options);
    for (int I = 0; I < 2; I++) {
      // Options "Y (y)" = 1 and "N (n)" = 2, one byte each.
      Options[I][0] = 0x09;
      Options[I][1] = 7;
      // Only the low byte of the string id is written; the high byte stays 0 from the initializer.
      // Byte 5, the value kind, also stays 0, which is the one-byte numeric kind.
      Options[I][2] = (UINT8)(STR_ENGINE_KEY_YES + I);
      Options[I][6] = (UINT8)(I + 1);
      Records[I].OptionOpCode = reinterpret_cast<EFI_IFR_ONE_OF_OPTION *>(Options[I]);
      ListAppend(&Statement.Options, &Records[I].Link);
    }
  }
  // Undoes SetUp in reverse order: strings, then their package list, then the display library.
  void TearDown() override {
    FreeEngineStrings();
    HiiPackagesRemove(gEngineHiiHandle);
    CustomizedDisplayLibDestructor(P.FirmwareHandle(), P.SystemTable());
  }

  // The text with its marks left out, or "(none)".
  std::string Text(UINT8 OpCode, UINTN Field, BOOLEAN SkipErrors = TRUE, EFI_STATUS *Status = nullptr) {
    // The opcode lives only for this call, so Statement.OpCode must be set anew each time. Bytes
    // after the length are 0, so an ordered list has no container limit in Op[13] and is bounded
    // by its data alone.
    UINT8 Op[17] = {OpCode, 17};
    Statement.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Op);
    CHAR16 *Out = nullptr;
    EFI_STATUS S = QuestionValueText(&Statement, Field, gEngineHiiHandle, 64, SkipErrors, &Out);
    if (Status != nullptr) *Status = S;
    if (Out == nullptr) return "(none)";
    std::u16string Shown;
    // Each CR that ends an ordered-list row becomes "|", so that row breaks can be compared in one
    // line.
    for (CHAR16 *C = Out; *C != 0; C++)
      if (*C != NARROW_CHAR) Shown += *C == u'\r' ? u'|' : *C;
    PoolFree(Out);
    return host::Utf8FromUcs2(Shown);
  }
  // Writes all eight bytes, so nothing of an earlier, wider value remains. Data and DataSize are
  // left as they were.
  void SetScalar(UINT8 Kind, UINT64 Value) {
    Statement.Value.Kind = Kind;
    std::memcpy(&Statement.Value.Scalar, &Value, 8);
  }

  host::Platform P;
  host_devices::MachineDevices Devices;
  FormDisplayStatement Statement = {};
  UINT8 Options[2][7] = {};
  QuestionOption Records[2] = {};
};

TEST_F(ValueTextTest, TextsByOpCode) {
  SetScalar(EFI_IFR_TYPE_BOOLEAN, 1);
  EXPECT_EQ(Text(EFI_IFR_CHECKBOX_OP, 0), "[X]");
  SetScalar(EFI_IFR_TYPE_BOOLEAN, 0);
  EXPECT_EQ(Text(EFI_IFR_CHECKBOX_OP, 0), "[ ]");
  SetScalar(EFI_IFR_TYPE_NUM_SIZE_8, 0xFF);
  EXPECT_EQ(Text(EFI_IFR_NUMERIC_OP, 0), "[-1]");
  // Year 2026, month 2, day 0xFF (unknown).
  EFI_HII_DATE Date = {2026, 2, 0xFF};
  std::memcpy(&Statement.Value.Scalar, &Date, sizeof(Date));
  EXPECT_EQ(Text(EFI_IFR_DATE_OP, 0), "[02/");
  EXPECT_EQ(Text(EFI_IFR_DATE_OP, 1), "    ?\?/");
  EXPECT_EQ(Text(EFI_IFR_DATE_OP, 2), "       2026]");
  // An unknown year is 0x00FF, not 0xFFFF, although the field has 16 bits.
  Date = {0x00FF, 0xFF, 1};
  std::memcpy(&Statement.Value.Scalar, &Date, sizeof(Date));
  EXPECT_EQ(Text(EFI_IFR_DATE_OP, 0), "[?\?/");
  EXPECT_EQ(Text(EFI_IFR_DATE_OP, 2), "       ????]");
  EFI_HII_TIME Time = {9, 0xFF, 5};
  std::memcpy(&Statement.Value.Scalar, &Time, sizeof(Time));
  EXPECT_EQ(Text(EFI_IFR_TIME_OP, 0), "[09:");
  EXPECT_EQ(Text(EFI_IFR_TIME_OP, 1), "    ??:");
  EXPECT_EQ(Text(EFI_IFR_TIME_OP, 2), "       05]");

  CHAR16 Name[4] = {u'a', u'b', u'c', u'd'};  // no terminator: DataSize bounds it
  Statement.Value.Data = reinterpret_cast<UINT8 *>(Name);
  // Six bytes are three characters, so the "d" must not appear.
  Statement.Value.DataSize = 6;
  EXPECT_EQ(Text(EFI_IFR_STRING_OP, 0), "abc");
  Statement.Value.DataSize = 0;
  EXPECT_EQ(Text(EFI_IFR_STRING_OP, 0), "_");
  EXPECT_EQ(Text(EFI_IFR_PASSWORD_OP, 0), "(none)");

  SetScalar(EFI_IFR_TYPE_NUM_SIZE_8, 2);
  EXPECT_EQ(Text(EFI_IFR_ONE_OF_OP, 0, FALSE), "<N (n)>");
  // An ordered list: elements with options, up to the 0 element; one without is left out.
  UINT8 Array[5] = {2, 7, 1, 0, 2};
  Statement.Value.Data = Array;
  Statement.Value.DataSize = 5;
  // The loop stops at the 0 in the fourth place, so the last 2 is not shown again. Both options
  // occur before it, so none is appended as missing.
  EXPECT_EQ(Text(EFI_IFR_ORDERED_LIST_OP, 0), "<N (n)>|<Y (y)>|");
  ListInit(&Statement.Options);
  EXPECT_EQ(Text(EFI_IFR_ONE_OF_OP, 0), "(none)");
}

TEST_F(ValueTextTest, OneOfMismatchHandsTheFirstOptionBack) {
  FormDisplayUserInput Input = {};
  gUserInput = &Input;
  gRestoreHighlight = FALSE;
  SetScalar(EFI_IFR_TYPE_NUM_SIZE_8, 9);
  EXPECT_EQ(Text(EFI_IFR_ONE_OF_OP, 0, TRUE), "<Y (y)>");  // measuring: no dialog
  EXPECT_FALSE(gRestoreHighlight);
  // The "x" checks that another key does not close the dialog; only ENTER ends its loop.
  P.FeedKeys("x{Enter}");
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Text(EFI_IFR_ONE_OF_OP, 0, FALSE, &Status), "(none)");
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_TRUE(gRestoreHighlight);
  EXPECT_EQ(Input.Chosen, &Statement);
  EXPECT_EQ(Input.NewValue.Kind, EFI_IFR_TYPE_NUM_SIZE_8);
  // The first option's value is 1, and it replaces the unmatched 9.
  EXPECT_EQ(Input.NewValue.Scalar.u8, 1);
  bool Shown = false;
  for (const std::string &Line : P.ScreenLines())
    Shown = Shown || Line.find("Question value mismatch with Option value!") != std::string::npos;
  EXPECT_TRUE(Shown) << P.ScreenText();
  // Input is local to the test, so the global must not keep pointing at it.
  gUserInput = nullptr;
}

TEST_F(ValueTextTest, OrderedListMismatchesAreCorrectedWithinTheArray) {
  FormDisplayUserInput Input = {};
  gUserInput = &Input;
  struct Case {
    std::vector<uint8_t> Array;
    std::vector<uint8_t> HandedBack;  // empty: nothing to correct
  };
  const Case Cases[] = {
      {{2, 1, 0}, {}},
      {{2, 7, 1, 0, 0}, {1, 2, 0, 0, 0}},  // 7 has no option: the options in their order
      {{2, 0, 0}, {2, 1, 0}},              // 1 is missing: appended after the last element
      {{0, 0}, {1, 2}},
      {{0}, {1}},  // no room for 2: dropped, never written past the array
      {{2}, {}},   // full: nothing can be missing
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Array = C.Array;
    // Clears the pointer and size of the previous case, whose array no longer exists.
    Statement.Value = {};
    Statement.Value.Kind = EFI_IFR_TYPE_BUFFER;
    Statement.Value.Data = Array.data();
    Statement.Value.DataSize = (UINT16)Array.size();
    Input = {};
    gRestoreHighlight = FALSE;
    P.FeedKeys("{Enter}");
    EFI_STATUS Status = EFI_SUCCESS;
    Text(EFI_IFR_ORDERED_LIST_OP, 0, FALSE, &Status);
    if (C.HandedBack.empty()) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      // Input was reset above, so a null Data shows that no correction was handed over.
      EXPECT_EQ(Input.NewValue.Data, nullptr);
      continue;
    }
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    EXPECT_TRUE(gRestoreHighlight);
    EXPECT_EQ(Input.Chosen, &Statement);
    // Stops the test before the vector below is built from a null pointer.
    ASSERT_NE(Input.NewValue.Data, nullptr);
    EXPECT_EQ(Input.NewValue.DataSize, Array.size());
    EXPECT_EQ(std::vector<uint8_t>(Input.NewValue.Data, Input.NewValue.Data + Input.NewValue.DataSize),
              C.HandedBack);
    EXPECT_EQ(Array, C.Array);  // the browser's value is left alone
    // The handed-back array is a pool buffer that now belongs to the receiver, here the test.
    PoolFree(Input.NewValue.Data);
  }
  gUserInput = nullptr;
}

}  // namespace
