/*
 * Checks a console logger that replaces the system table's ConOut, passes output on to the real
 * screen and keeps a history of several screens to scroll through. Most tests build a
 * ConsoleFixture, print through gST->ConOut and then compare the fake screen, the raw written text
 * and the logger's row counters. Keys have to be queued before the print that needs them, because
 * the page-break prompt and the pause read the keyboard inside the output call. Page break, pause
 * and the option flags are globals in gShellInfoObject, which the fixture resets for each test.
 * The first two tests install the logger by hand, to see the table before and after.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConsoleFixture.h"

using shell_test::ConsoleFixture;
using shell_test::Narrow;

namespace {

// Widens character by character, which is right for ASCII text only.
std::u16string Numbered(const char *Prefix, int Number) {
  std::string Text = Prefix + std::to_string(Number);
  return std::u16string(Text.begin(), Text.end());
}

// Prints lines "line 0" to "line Count-1", each followed by CR LF.
void PrintLines(ConsoleFixture &F, int Count, const char *Prefix = "line ") {
  for (int Index = 0; Index < Count; Index++) F.Print(Numbered(Prefix, Index) + u"\r\n");
}

TEST(ConsoleLogger, InstallsOverTheConsoleAndPutsItBack) {
  zorn_test::FakeBootServices Services;
  shell_test::KeyScriptConsole Console(Services, 80, 25);
  ConsoleLoggerRecord *Log = nullptr;
  ASSERT_EQ(InstallConsoleLogger(3, &Log), EFI_SUCCESS);
  EXPECT_EQ(Log->Signature, (UINTN)SIGNATURE_32('c', 'o', 'P', 'D'));
  EXPECT_EQ(gST->ConOut, &Log->LoggerConOut);
  // The logger's interface shares the Mode record of the real console, so callers see the true
  // cursor and attribute.
  EXPECT_EQ(gST->ConOut->Mode, &Console.Mode);
  // Three screens of 25 rows with 80 + 2 characters of two bytes: 75 x 82 x 2 = 12300. The
  // attributes take 75 x 80 x 4 = 24000, without the two extra places per row.
  EXPECT_EQ(Log->BufferSize, 12300u);
  EXPECT_EQ(Log->AttribSize, 24000u);
  UINT32 Stored = gST->Hdr.CRC32;
  UINT32 Computed = 0;
  // The checksum of a UEFI table is computed with its own field at zero, so the stored value is
  // set aside and put back afterwards.
  gST->Hdr.CRC32 = 0;
  Services.BootServices.CalculateCrc32(gST, gST->Hdr.HeaderSize, &Computed);
  gST->Hdr.CRC32 = Stored;
  EXPECT_EQ(Stored, Computed);
  ASSERT_EQ(Console.InstalledInterfaces.size(), 1u);

  ASSERT_EQ(RemoveConsoleLogger(Log), EFI_SUCCESS);
  EXPECT_EQ(gST->ConOut, &Console.Out);
  EXPECT_EQ(gST->ConsoleOutHandle, &Console.Out);
  EXPECT_TRUE(Console.InstalledInterfaces.empty());
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(ConsoleLogger, AllocationFailureLeavesTheTableAlone) {
  zorn_test::FakeBootServices Services;
  shell_test::KeyScriptConsole Console(Services, 80, 25);
  Services.FailAllocationsAfter = 2;  // record and text history, not the attributes
  ConsoleLoggerRecord *Log = nullptr;
  EXPECT_EQ(InstallConsoleLogger(3, &Log), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gST->ConOut, &Console.Out);
  // The two allocations that succeeded must be released again when the third one fails.
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(ConsoleLogger, PageUpAndDownMoveHalfScreensWithinTheHistory) {
  ConsoleFixture F;
  PrintLines(F, 60);
  // 60 lines and the empty cursor row: the live screen shows lines 36 to 59.
  EXPECT_EQ(F.Log->OriginalStartRow, 36u);
  EXPECT_EQ(Narrow(F.Console.Row(0)), "line 36");

  ASSERT_EQ(ScrollLogView(FALSE, F.Log), EFI_SUCCESS);
  EXPECT_EQ(F.Log->CurrentStartRow, 24u);
  EXPECT_EQ(Narrow(F.Console.Row(0)), "line 24");
  EXPECT_EQ(Narrow(F.Console.Row(24)), "line 48");
  // The cursor is in history row 60, outside the rows 24 to 48 now shown.
  EXPECT_FALSE(F.Console.Mode.CursorVisible);

  for (int Step = 0; Step < 5; Step++) ScrollLogView(FALSE, F.Log);
  EXPECT_EQ(F.Log->CurrentStartRow, 0u);  // never before history row 0
  EXPECT_EQ(Narrow(F.Console.Row(0)), "line 0");

  for (int Step = 0; Step < 5; Step++) ScrollLogView(TRUE, F.Log);
  EXPECT_EQ(F.Log->CurrentStartRow, 36u);  // never past the live view
  EXPECT_EQ(Narrow(F.Console.Row(0)), "line 36");
  EXPECT_EQ(Narrow(F.Console.Row(23)), "line 59");
  // History row 60 minus start row 36.
  EXPECT_EQ(F.Console.Mode.CursorRow, 24);
  EXPECT_TRUE(F.Console.Mode.CursorVisible);
}

TEST(ConsoleLogger, FullHistoryMovesUpAndKeepsTheLiveStartRow) {
  ConsoleFixture F;
  PrintLines(F, 200);
  EXPECT_EQ(F.Log->OriginalStartRow, 50u);  // (3 - 1) x 25
  // Five steps of 12 already cover the 50 rows above the live view; the others check the stop at
  // the top.
  for (int Step = 0; Step < 10; Step++) ScrollLogView(FALSE, F.Log);
  // 75 rows kept: the oldest is line 126 (rows 126..199 and the cursor row).
  EXPECT_EQ(Narrow(F.Console.Row(0)), "line 126");
}

TEST(ConsoleLogger, RedrawKeepsAttributesAndTheTextAfterAClearScreen) {
  ConsoleFixture F;
  PrintLines(F, 40);
  ASSERT_EQ(gST->ConOut->ClearScreen(gST->ConOut), EFI_SUCCESS);
  gST->ConOut->SetAttribute(gST->ConOut, 0x1E);
  F.Print(u"top");
  gST->ConOut->SetAttribute(gST->ConOut, 0x07);
  F.Print(u" plain\r\n");
  ScrollLogView(FALSE, F.Log);
  // Clearing starts a new live view but keeps the older rows, so a half-screen step moves the new
  // text down by 12 rows.
  EXPECT_EQ(Narrow(F.Console.Row(12)), "top plain");
  ASSERT_EQ(StopLogScrolling(F.Log), EFI_SUCCESS);
  EXPECT_EQ(Narrow(F.Console.Row(0)), "top plain");
  EXPECT_EQ(F.Console.AttributeAt(0, 0), 0x1Eu);
  // "top" fills columns 0 to 2, so column 4 belongs to the second print.
  EXPECT_EQ(F.Console.AttributeAt(4, 0), 0x07u);
  EXPECT_EQ(F.Console.Mode.CursorRow, 1);
}

TEST(ConsoleLogger, FailingConsoleLeavesTheHistoryUnchanged) {
  ConsoleFixture F;
  F.Console.FailOutput = EFI_DEVICE_ERROR;
  EXPECT_EQ(F.Print(u"lost\r\n"), EFI_DEVICE_ERROR);
  F.Console.FailOutput = EFI_SUCCESS;
  // Text that the console refused must not enter the history, or a later redraw would show a line
  // that never appeared.
  EXPECT_EQ(F.Log->HistoryMode.CursorRow, 0);
  EXPECT_EQ(F.Log->TextHistory[0], 0);
}

TEST(ConsoleLogger, NoConsoleOutRefusesOutput) {
  ConsoleFixture F;
  gShellInfoObject.ShellInitSettings.OptionFlags = SHELL_OPTION_NO_CONSOLE_OUT;
  EXPECT_EQ(F.Print(u"x"), EFI_UNSUPPORTED);
  EXPECT_EQ(gST->ConOut->ClearScreen(gST->ConOut), EFI_UNSUPPORTED);
  EXPECT_EQ(gST->ConOut->SetCursorPosition(gST->ConOut, 1, 1), EFI_UNSUPPORTED);
  gShellInfoObject.ShellInitSettings.OptionFlags = 0;
  EXPECT_TRUE(F.Console.Written.empty());
}

// The number of "line N" rows written before the first page-break prompt.
size_t LinesBeforePrompt(const std::u16string &Written) {
  // Without a prompt the result is the length of the whole text, which is larger than the line
  // counts expected here and so fails the comparison.
  size_t Prompt = Written.find(u"Press ENTER to continue or 'Q' break:");
  if (Prompt == std::u16string::npos) return Written.size();
  size_t Count = 0;
  // Counts line ends, not screen rows: a wrapped line counts once.
  for (size_t At = Written.find(u"\r\n"); At != std::u16string::npos && At < Prompt;
       At = Written.find(u"\r\n", At + 2)) {
    Count++;
  }
  return Count;
}

TEST(ConsoleLogger, PageBreakPromptContinuesOnEnter) {
  ConsoleFixture F;
  gShellInfoObject.PageBreakEnabled = TRUE;
  // One Enter is enough: the prompt comes after 24 lines, and the 6 left don't fill another
  // screen.
  F.Console.Type(u"\r");
  PrintLines(F, 30);
  EXPECT_EQ(LinesBeforePrompt(F.Console.Written), 24u);
  EXPECT_EQ(F.Console.KeysLeft(), 0u);
  EXPECT_NE(F.Console.Written.find(u"line 29\r\n"), std::u16string::npos);
  EXPECT_TRUE(gShellInfoObject.PageBreakEnabled);
  EXPECT_TRUE(F.Console.Signalled.empty());
  size_t Prompt = F.Console.Written.find(u"Press ENTER");
  EXPECT_LT(Prompt, F.Console.Written.find(u"line 24"));
  EXPECT_GT(Prompt, F.Console.Written.find(u"line 23"));
}

TEST(ConsoleLogger, PageBreakPromptStopsOnQ) {
  ConsoleFixture F;
  gShellInfoObject.PageBreakEnabled = TRUE;
  F.Console.Type(u"Q");
  EFI_STATUS Status = EFI_SUCCESS;
  for (int Index = 0; Index < 30 && !EFI_ERROR(Status); Index++)
    Status = F.Print(Numbered("line ", Index) + u"\r\n");
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(F.Console.Written.find(u"line 24"), std::u16string::npos);
  ASSERT_EQ(F.Console.Signalled.size(), 1u);
  // The fixture uses the address of its shell interface as the event, so only the pointer is
  // compared.
  EXPECT_EQ(F.Console.Signalled[0], F.Shell.ExecutionBreak);
  EXPECT_EQ(F.Print(u"later"), EFI_DEVICE_ERROR);  // refused until the next prompt
  ConsoleLoggerStartPrompt(F.Log);
  EXPECT_EQ(F.Print(u"later"), EFI_SUCCESS);
}

// A row of exactly the width minus one and its line feed is one screen row; a full-width
// row wraps, so its line feed starts a second one.
struct RowCase {
  UINTN Width;
  size_t LinesBeforePrompt;
};
class PageBreakRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(PageBreakRows, CountsScreenRows) {
  ConsoleFixture F;
  gShellInfoObject.PageBreakEnabled = TRUE;
  // At two rows per line, 30 lines take 60 rows and need more than one prompt; the spare keys do
  // no harm, as only the first prompt is measured.
  F.Console.Type(u"\r\r\r\r");
  std::u16string Line(GetParam().Width, u'x');
  for (int Index = 0; Index < 30; Index++) F.Print(Line + u"\r\n");
  EXPECT_EQ(LinesBeforePrompt(F.Console.Written), GetParam().LinesBeforePrompt);
}

// Up to 79 characters a line takes one row, so 24 fit. With 80 or 100 it takes two, so 12 lines
// fill the same 24 rows.
INSTANTIATE_TEST_SUITE_P(Widths, PageBreakRows,
                         ::testing::Values(RowCase{78, 24}, RowCase{79, 24}, RowCase{80, 12},
                                           RowCase{100, 12}));

TEST(ConsoleLogger, ControlSPausesUntilAnotherKey) {
  ConsoleFixture F;
  gShellInfoObject.OutputPaused = TRUE;
  F.Console.ControlKey(u's');  // keeps the pause
  // The same key as a bare control character: S is the 19th letter, 0x13.
  F.Console.Key(SCAN_NULL, 0x13);
  F.Console.Type(u"a");  // resumes, used up
  F.Console.Type(u"b");
  EXPECT_EQ(F.Print(u"after"), EFI_SUCCESS);
  // The key that ends the pause is swallowed, but the one after it must stay for the next reader.
  EXPECT_EQ(F.Console.KeysLeft(), 1u);
  EXPECT_FALSE(gShellInfoObject.OutputPaused);
  EXPECT_EQ(Narrow(F.Console.Row(0)), "after");
}

TEST(ConsoleLogger, ModeChangeReallocatesAndClears) {
  ConsoleFixture F;
  PrintLines(F, 30);
  ASSERT_EQ(gST->ConOut->SetMode(gST->ConOut, 0), EFI_SUCCESS);
  // 30 lines and the cursor row had moved the live view to row 6, so zero shows that the mode
  // change started the history afresh.
  EXPECT_EQ(F.Log->OriginalStartRow, 0u);
  EXPECT_EQ(F.Log->CurrentStartRow, 0u);
  EXPECT_EQ(F.Console.Row(0), u"");
  F.Print(u"fresh\r\n");
  ScrollLogView(FALSE, F.Log);  // nothing to scroll back to
  EXPECT_EQ(Narrow(F.Console.Row(0)), "fresh");
}

}  // namespace
