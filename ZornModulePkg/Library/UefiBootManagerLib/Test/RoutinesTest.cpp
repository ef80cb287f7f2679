// The small routines: number text, the task-priority lock, status codes and their data,
// console printing and the framed pop-up on two screen sizes.
#include <FakeMachine.h>
#include <Library/BootManagerRoutines.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/TplLock.h>

#include <cstring>

#include "BootManagerPlatform.h"

namespace {

using bm_test::BootManagerPlatform;
using bm_test::Bytes;

// Checks the small routines by their return values, by the text on the fake console and by the
// records gathered in Support->StatusCodes. Calls that break a precondition are made while a
// FakeMachine is alive, which collects failed assertions so that the test can count them. Records
// and assertions add up within a test, so the order of the calls matters to the counts. Most of
// the tests build a BootManagerPlatform; the one without a status-code interface sets gST and gBS
// by hand and restores them.
TEST(WideNumberToText, FlagsWidthAndRadix) {
  // The width includes the minus sign: -5 in width 4 gives one sign and three digits. Without the
  // zero flag the width changes nothing. Hexadecimal shows the 64-bit pattern, so -1 has sixteen
  // digits and no sign, and INT64_MIN checks a magnitude that does not fit INT64.
  struct Case {
    UINTN Flags;
    INT64 Value;
    UINTN Width;
    const char16_t *Text;
  } Cases[] = {
      {NUMBER_TEXT_PREFIX_ZERO, 5, 2, u"05"},
      {0, 5, 3, u"5"},
      {NUMBER_TEXT_LEFT_JUSTIFY, 5, 3, u"5"},
      {NUMBER_TEXT_PREFIX_ZERO, 5, 0, u"5"},  // width 0 cancels the zeros
      {NUMBER_TEXT_PREFIX_ZERO, 123456, 3, u"123456"},
      {0, -42, 0, u"-42"},
      {NUMBER_TEXT_PREFIX_ZERO, -5, 4, u"-005"},
      {NUMBER_TEXT_RADIX_HEX, 0xBEEF, 0, u"BEEF"},
      {NUMBER_TEXT_RADIX_HEX | NUMBER_TEXT_PREFIX_ZERO, 0xA, 4, u"000A"},
      {NUMBER_TEXT_RADIX_HEX, -1, 0, u"FFFFFFFFFFFFFFFF"},
      {0, INT64_MIN, 0, u"-9223372036854775808"},
  };
  for (const Case &C : Cases) {
    CHAR16 Buffer[40];
    ASSERT_EQ(WideNumberToText(Buffer, sizeof(Buffer), C.Flags, C.Value, C.Width), EFI_SUCCESS);
    EXPECT_EQ(std::u16string((const char16_t *)Buffer), C.Text) << C.Value;
  }
  zorn_test::FakeMachine Machine;
  CHAR16 Small[3];
  // Small holds 6 bytes. "100" needs 8 with its terminator, while "10" needs exactly 6.
  EXPECT_EQ(WideNumberToText(Small, sizeof(Small), 0, 100, 0), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(WideNumberToText(Small, sizeof(Small), 0, 10, 0), EFI_SUCCESS);
  EXPECT_EQ(WideNumberToText(nullptr, 8, 0, 1, 0), EFI_INVALID_PARAMETER);
  // One byte above the accepted maximum. The size is refused before anything is written, so the
  // real length of Small does not matter.
  EXPECT_EQ(WideNumberToText(Small, 2000002, 0, 1, 0), EFI_INVALID_PARAMETER);
  // One assertion each for the short buffer, the null buffer and the excessive size.
  EXPECT_EQ(Machine.Assertions.size(), 3u);
}

TEST(TplLock, RaisesWhileHeldAndRefusesMisuse) {
  BootManagerPlatform M;
  TplLock Lock = TplLockInit(TPL_NOTIFY);
  LockAcquire(&Lock);
  EXPECT_EQ(Lock.Lock, (UINT32)EfiLockAcquired);
  // RaiseTPL returns the level it replaces, so raising to the top and restoring at once reads the
  // current level.
  EFI_TPL Inside = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Inside);
  EXPECT_EQ(Inside, (EFI_TPL)TPL_NOTIFY);
  {
    zorn_test::FakeMachine Machine;
    // The refused call returns before RaiseTPL, so OwnerTpl still holds the application level that
    // the release below goes back to. Had it been overwritten with TPL_NOTIFY, the priority would
    // stay raised.
    LockAcquire(&Lock);  // taken twice
    EXPECT_EQ(Machine.Assertions.size(), 1u);
  }
  LockRelease(&Lock);
  EXPECT_EQ(Lock.Lock, (UINT32)EfiLockReleased);
  EFI_TPL After = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(After);
  EXPECT_EQ(After, (EFI_TPL)TPL_APPLICATION);
  zorn_test::FakeMachine Machine;
  LockRelease(&Lock);  // not held
  EXPECT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_EQ(Lock.Lock, (UINT32)EfiLockReleased);
}

TEST(StatusCodes, OnlyErrorCodesTravelWithData) {
  BootManagerPlatform M;
  const EFI_GUID Caller = FRONT_PAGE_CALLER_GUID;
  Bytes Small(12, 0x11), Large(500, 0x22);
  // Data on a progress code is refused, and no record is made.
  EXPECT_EQ(StatusCodeReportEx(EFI_PROGRESS_CODE, 0x03050007, nullptr, Small.data(), Small.size()),
            EFI_UNSUPPORTED);
  EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x1234, nullptr, Small.data(), Small.size()),
            EFI_SUCCESS);
  // 500 bytes need pool: fine at TPL_CALLBACK, refused above TPL_NOTIFY.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 0x5678, nullptr, Large.data(), Large.size()), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 0x5678, nullptr, Large.data(), Large.size()),
            EFI_OUT_OF_RESOURCES);
  gBS->RestoreTPL(Old);
  EXPECT_EQ(StatusCodeProgress(0x03050006), EFI_SUCCESS);

  const std::vector<host_boot::StatusCodeRecord> &Codes = M.Support->StatusCodes;
  // Five calls so far, but the progress code with data and the large report at TPL_HIGH_LEVEL left
  // no record.
  ASSERT_EQ(Codes.size(), 3u);
  EXPECT_EQ(Codes[0].Type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(Codes[0].Data, Small);
  EXPECT_EQ(memcmp(&Codes[0].Caller, &Caller, sizeof(EFI_GUID)), 0);
  // The calls passed null for the data GUID, which falls back to this one. The caller GUID is
  // filled in by the library as well.
  EXPECT_EQ(memcmp(&Codes[0].DataType, &gEfiStatusCodeSpecificDataGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Codes[1].Data, Large);
  EXPECT_EQ(Codes[2].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(Codes[2].Value, 0x03050006u);
  EXPECT_FALSE(Codes[2].HasData);

  zorn_test::FakeMachine Machine;
  // A data pointer with size 0 counts as misuse: it fails with an assertion.
  EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 1, nullptr, Small.data(), 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
}

TEST(StatusCodes, WithoutTheInterfaceNothingIsReported) {
  host::Platform P;
  // The tables are globals and P ends with this test, so the old pointers are kept and put back.
  EFI_SYSTEM_TABLE *SavedSt = gST;
  EFI_BOOT_SERVICES *SavedBs = gBS;
  gST = P.SystemTable();
  gBS = P.BootServices();
  // A pointer kept from an earlier test would hide the case tested here.
  mReportStatusCodeProtocol = nullptr;
  UINT8 Data[4] = {};
  EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 1, nullptr, Data, sizeof(Data)), EFI_UNSUPPORTED);
  EXPECT_EQ(StatusCodeProgress(1), EFI_UNSUPPORTED);
  gST = SavedSt;
  gBS = SavedBs;
}

TEST(StatusCodes, FailedWritesAndLoadsCarryTheirRecords) {
  host_boot::BootSupportOptions Options;
  // Writes of "Timeout" fail with this status, while other names still work.
  Options.VariableFaults.push_back({u"Timeout", EFI_WRITE_PROTECTED});
  BootManagerPlatform M(Options);
  const UINT16 Value = 5;
  EXPECT_EQ(BmSetVariableReport(u"Timeout", &bm_test::kGlobal, 7, sizeof(Value), &Value),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(BmSetVariableReport(u"Other", &bm_test::kGlobal, 7, sizeof(Value), &Value), EFI_SUCCESS);
  BmReportLoadFailure(0x1002, EFI_NOT_FOUND);
  const std::vector<host_boot::StatusCodeRecord> &Codes = M.Support->StatusCodes;
  // The successful write of "Other" adds no record.
  ASSERT_EQ(Codes.size(), 2u);
  EXPECT_EQ(Codes[0].Type, EFI_ERROR_CODE);
  EXPECT_EQ(Codes[0].Value, (UINT32)BM_CODE_SET_VARIABLE_FAILED);
  const EFI_GUID DataGuid = SET_VARIABLE_STATUS_DATA_GUID;
  EXPECT_EQ(memcmp(&Codes[0].DataType, &DataGuid, sizeof(EFI_GUID)), 0);
  // GUID at 0, NameSize at 16, DataSize at 24, status at 32, attributes at 40, the name
  // at 48 and the data after it.
  const Bytes &D = Codes[0].Data;
  // The name takes 16 bytes, seven characters and the terminator, and the UINT16 value 2 more: 66
  // bytes in all.
  ASSERT_EQ(D.size(), 48u + 16u + 2u);
  // Copies the bytes out, since a byte vector promises no alignment for a 64-bit read.
  auto U64 = [&](size_t At) {
    uint64_t V;
    memcpy(&V, &D[At], 8);
    return V;
  };
  EXPECT_EQ(memcmp(&D[0], &bm_test::kGlobal, 16), 0);
  EXPECT_EQ(U64(16), 16u);
  EXPECT_EQ(U64(24), 2u);
  EXPECT_EQ(U64(32), EFI_WRITE_PROTECTED);
  EXPECT_EQ(D[40], 7);
  EXPECT_EQ(std::u16string((const char16_t *)&D[48]), u"Timeout");
  // The data starts behind the name, at 48 + 16 = 64; this is the low byte of the value 5.
  EXPECT_EQ(D[64], 5);

  EXPECT_EQ(Codes[1].Type, EFI_ERROR_CODE | EFI_ERROR_MINOR);
  // The 0x1002 passed in forms the low 16 bits of the code.
  EXPECT_EQ(Codes[1].Value, 0x03051002u);
  Bytes Expected(12, 0);
  uint64_t Failing = EFI_NOT_FOUND;
  // The status follows a 4-byte field directly, without padding to 8 bytes.
  memcpy(&Expected[4], &Failing, 8);
  EXPECT_EQ(Codes[1].Data, Expected);
}

TEST(ConsolePrint, CutsAt320Characters) {
  BootManagerPlatform M;
  std::u16string Long(400, u'x');
  EXPECT_EQ(ConsolePrint(u"%s", Long.c_str()), 320u);
  EXPECT_EQ(M.P.Transcript(), std::string(320, 'x'));
  // "n=7" and the two line-end characters make 5.
  EXPECT_EQ(ConsolePrint(u"n=%d\r\n", 7), 5u);
}

// The rows of the screen from Top, Count of them.
std::vector<std::string> Rows(host::Platform &P, unsigned Top, unsigned Count) {
  std::vector<std::string> Lines = P.ScreenLines();
  // Filled up with empty lines to the full height, so the range below is valid as long as Top +
  // Count stays within Rows().
  Lines.resize(P.Rows());
  return std::vector<std::string>(Lines.begin() + Top, Lines.begin() + Top + Count);
}

// A frame character takes several bytes in UTF-8, so the std::string constructor that repeats a
// char cannot be used.
std::string Repeat(const std::string &Text, size_t Count) {
  std::string Out;
  for (size_t I = 0; I < Count; I++) Out += Text;
  return Out;
}

TEST(PopupMessageBox, CentredFramedAndCut) {
  struct Case {
    unsigned Columns, Rows;
  } Screens[] = {{80, 25}, {100, 31}};
  for (const Case &S : Screens) {
    host::PlatformConfig Config;
    Config.Columns = S.Columns;
    Config.Rows = S.Rows;
    BootManagerPlatform M({}, Config);
    // The key is queued first, because the pop-up returns only after reading one.
    M.P.FeedKeys("{Enter}");
    EFI_INPUT_KEY Key{};
    ASSERT_EQ(PopupMessageBox(0x17, &Key, u"Configuration changed.", u"Press ENTER", nullptr), EFI_SUCCESS);
    EXPECT_EQ(Key.UnicodeChar, u'\r');
    // Width 22: the box is 24 columns wide and 4 rows high in the middle of the screen.
    unsigned Left = (S.Columns - 24) / 2, Top = (S.Rows - 4) / 2;
    std::string Pad(Left, ' ');
    // With 80 by 25 the box starts at column 28 and row 10, with 100 by 31 at column 38 and row
    // 13. "Press ENTER" fills 11 of 22 columns; the odd blank goes to the right, 5 before and 6
    // behind.
    EXPECT_EQ(Rows(M.P, Top, 4), (std::vector<std::string>{
                                     Pad + "┌" + Repeat("─", 22) + "┐",
                                     Pad + "│Configuration changed.│",
                                     Pad + "│     Press ENTER      │",
                                     Pad + "└" + Repeat("─", 22) + "┘",
                                 }))
        << S.Columns;
    EXPECT_EQ(M.P.Cell(Left + 1, Top + 1).Attribute, 0x17);
    // The cursor and attribute are back.
    EXPECT_EQ(gST->ConOut->Mode->Attribute, 0x07);
  }
  // 100 characters on 80 columns: 75 of them and "..." in a box of 80 columns.
  BootManagerPlatform M;
  M.P.FeedKeys("x");
  std::u16string Wide(100, u'w');
  EFI_INPUT_KEY Key{};
  ASSERT_EQ(PopupMessageBox(0x17, &Key, Wide.c_str(), nullptr), EFI_SUCCESS);
  // Top row (25 - 1 - 2) / 2 = 11.
  EXPECT_EQ(Rows(M.P, 11, 1)[0], "┌" + Repeat("─", 78) + "┐");
  // 75 characters and three dots fill 78 columns, and the two borders make 80.
  EXPECT_EQ(Rows(M.P, 12, 1)[0], "│" + std::string(75, 'w') + "...│");
}

TEST(PopupMessageBox, ShowsOnlyTheLinesThatFit) {
  host::PlatformConfig Config;
  Config.Columns = 40;
  Config.Rows = 6;
  BootManagerPlatform M({}, Config);
  M.P.FeedKeys("x");
  EFI_INPUT_KEY Key{};
  const char16_t *L = u"line";
  ASSERT_EQ(PopupMessageBox(0x17, &Key, L, L, L, L, L, L, L, L, nullptr), EFI_SUCCESS);
  // Three lines fit (rows - 3) between the borders on rows 0 and 4.
  std::vector<std::string> Screen = Rows(M.P, 0, 6);
  // Three lines and two borders on six rows: (6 - 3 - 2) / 2 = 0, so the frame starts on the first
  // row.
  EXPECT_NE(Screen[0].find("┌"), std::string::npos);
  EXPECT_NE(Screen[3].find("│line│"), std::string::npos);
  EXPECT_NE(Screen[4].find("└"), std::string::npos);

  zorn_test::FakeMachine Machine;
  // An empty line leaves the box without a width. No further key was queued, so the call has to
  // fail before waiting for one.
  EXPECT_EQ(PopupMessageBox(0x17, &Key, u"", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
}

}  // namespace
