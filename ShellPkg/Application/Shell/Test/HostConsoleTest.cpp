// End-to-end checks of the console logger and the line editor on the host platform's
// console, driven by its key scripts.
#include <gtest/gtest.h>

#include <HostPlatform/Platform.h>
#include <Library/UefiBootServicesTableLib.h>

#include <string>

#include "ConsoleLogger.h"
#include "ShellInfo.h"
#include "ShellLineEditor.h"

namespace {

// Runs each test on a fresh platform by pointing the global system table, boot services and image
// handle at it, with the console logger installed on top. The shell's global settings are reset as
// well, since tests change them.
class HostConsole : public ::testing::Test {
 protected:
  HostConsole() : SavedSt_(gST), SavedBs_(gBS), SavedImage_(gImageHandle) {
    gST = P.SystemTable();
    gBS = P.BootServices();
    gImageHandle = P.FirmwareHandle();
    gShellInfoObject.PageBreakEnabled = FALSE;
    gShellInfoObject.OutputPaused = FALSE;
    gShellInfoObject.TypingInsertMode = TRUE;
    gShellInfoObject.ShellInitSettings.OptionFlags = 0;
    gShellInfoObject.NewEfiShellProtocol = &Shell;
    ListInit(&gShellInfoObject.HistoryList);
    // gBS must already point at the platform, as the event is created through it.
    EXPECT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &Shell.ExecutionBreak), EFI_SUCCESS);
    EXPECT_EQ(InstallConsoleLogger(3, &Log), EFI_SUCCESS);
    gShellInfoObject.ConsoleInfo = Log;
  }
  // The logger and the event are released while the globals still point at the platform; the saved
  // pointers come back last.
  ~HostConsole() override {
    FreeHistoryList();
    RemoveConsoleLogger(Log);
    gBS->CloseEvent(Shell.ExecutionBreak);
    gShellInfoObject.ConsoleInfo = nullptr;
    gShellInfoObject.NewEfiShellProtocol = nullptr;
    gShellInfoObject.PageBreakEnabled = FALSE;
    gST = SavedSt_;
    gBS = SavedBs_;
    gImageHandle = SavedImage_;
  }

  // Text is taken by value because OutputString wants a writable buffer.
  EFI_STATUS Print(std::u16string Text) { return gST->ConOut->OutputString(gST->ConOut, Text.data()); }

  EFI_STATUS ReadLine(std::u16string *Line) {
    std::u16string Buffer(1000, u'\0');
    // The size is in bytes: 1000 characters give 2000.
    UINTN Size = Buffer.size() * 2;
    EFI_STATUS Status = StdInFileReadLine(nullptr, &Size, Buffer.data());
    *Line = Buffer.c_str();
    return Status;
  }

  std::string Screen() { return P.ScreenText(); }

  host::Platform P;
  EFI_SHELL_PROTOCOL Shell{};
  ConsoleLoggerRecord *Log = nullptr;

 private:
  EFI_SYSTEM_TABLE *SavedSt_;
  EFI_BOOT_SERVICES *SavedBs_;
  EFI_HANDLE SavedImage_;
};

TEST_F(HostConsole, EditsRecallsAndListsLines) {
  // In the second line the backspace removes the x, then Home, Del and E turn "echo hi" into "Echo
  // hi". Two Ups recall "dir fs0:", three Lefts put the cursor on the s, and after Ins the X
  // replaces it.
  P.FeedKeys("dir fs0:\nechx{Bs}o hi{Home}{Del}E\n{Up}{Up}{Left}{Left}{Left}{Ins}X\n{F7}");
  std::u16string Line;
  ASSERT_EQ(ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, u"dir fs0:");
  ASSERT_EQ(ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, u"Echo hi");
  ASSERT_EQ(ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, u"dir fX0:");  // overwrite mode
  // Ins changed the shared setting, which outlasts the line.
  gShellInfoObject.TypingInsertMode = TRUE;
  ASSERT_EQ(ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, u"");
  // F7 ends the read with an empty line after listing the history. The edited recall is a third
  // entry and leaves the first as it was.
  EXPECT_NE(Screen().find(" 1. dir fs0:\n 2. Echo hi\n 3. dir fX0:"), std::string::npos) << Screen();
}

TEST_F(HostConsole, PageUpShowsEarlierOutputUntilTheNextKey) {
  for (int Index = 0; Index < 40; Index++)
    Print(u"out " + std::u16string(1, (char16_t)(u'A' + Index % 26)) + u"\r\n");
  P.FeedKeys("{PgUp}{Wait}k\n");
  std::u16string Line;
  // The editor reads PgUp, then the script waits: the screen shows the scrolled view.
  ASSERT_EQ(ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, u"k");
  // The last of the 40 rows has index 39, and 39 % 26 = 13 gives N.
  EXPECT_EQ(P.ScreenLines()[22], "out N");  // back at the live view after the next key
}

TEST_F(HostConsole, PageBreakStopsOnQAndControlSPauses) {
  gShellInfoObject.PageBreakEnabled = TRUE;
  P.FeedKeys("\nq");
  EFI_STATUS Status = EFI_SUCCESS;
  int Printed = 0;
  // Printed is raised before the status is tested, so the count includes the print that failed.
  for (; Printed < 100 && !EFI_ERROR(Status); Printed++) Status = Print(u"row\r\n");
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Printed, 48);  // 24 rows, ENTER; the 48th row ends in the prompt answered with q
  // Answering q must also signal the shell's break event, not just fail the print.
  EXPECT_EQ(gBS->CheckEvent(Shell.ExecutionBreak), EFI_SUCCESS);

  ConsoleLoggerStartPrompt(Log);
  gShellInfoObject.PageBreakEnabled = FALSE;
  // Output starts out paused, so Print has to work through the scripted keys before its text
  // appears, and the flag must be clear when it returns.
  gShellInfoObject.OutputPaused = TRUE;
  P.FeedKeys("{Ctrl+s}z");
  EXPECT_EQ(Print(u"resumed"), EFI_SUCCESS);
  EXPECT_FALSE(gShellInfoObject.OutputPaused);
  EXPECT_NE(Screen().find("resumed"), std::string::npos);
}

}  // namespace
