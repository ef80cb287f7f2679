// A shell console for tests: fake boot services, a fake screen and keyboard, the
// console logger installed over it and a clean shell state record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "ConsoleLogger.h"
#include "FakeHii.h"
#include "KeyScriptConsole.h"
#include "ShellCoreStrings.h"
#include "ShellInfo.h"
#include "ShellLineEditor.h"
#include "ShellMain.h"

namespace shell_test {

class ConsoleFixture {
 public:
  explicit ConsoleFixture(UINTN Columns = 80, UINTN Rows = 25) : Console(Services, Columns, Rows) {
    // The shell core's own string package, where the prompts come from.
    gHiiDatabase = &Hii.Database;
    gHiiString = &Hii.String;
    gShellInfoObject.HiiHandle =
        HiiPackagesAdd(&gShellCoreStringPackageGuid, nullptr, ShellCoreHiiStrings, nullptr);
    EXPECT_NE(gShellInfoObject.HiiHandle, nullptr);
    gShellInfoObject.PageBreakEnabled = FALSE;
    gShellInfoObject.OutputPaused = FALSE;
    gShellInfoObject.TypingInsertMode = TRUE;
    gShellInfoObject.ShellInitSettings.OptionFlags = 0;
    gShellInfoObject.NewEfiShellProtocol = &Shell;
    ListInit(&gShellInfoObject.HistoryList);
    Shell.ExecutionBreak = &Shell;
    EXPECT_EQ(InstallConsoleLogger(3, &Log), EFI_SUCCESS);
    gShellInfoObject.ConsoleInfo = Log;
  }
  ~ConsoleFixture() {
    FreeHistoryList();
    if (Log != nullptr) RemoveConsoleLogger(Log);
    gShellInfoObject.ConsoleInfo = nullptr;
    gShellInfoObject.NewEfiShellProtocol = nullptr;
    gShellInfoObject.PageBreakEnabled = FALSE;
    if (gShellInfoObject.HiiHandle != nullptr) HiiPackagesRemove(gShellInfoObject.HiiHandle);
    gShellInfoObject.HiiHandle = nullptr;
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
  }

  EFI_STATUS Print(const std::u16string &Text) {
    std::u16string Copy = Text;
    return gST->ConOut->OutputString(gST->ConOut, Copy.data());
  }

  // Reads one line with the editor from the scripted keys.
  EFI_STATUS ReadLine(std::u16string *Line, UINTN BufferBytes = 2000) {
    std::u16string Buffer(BufferBytes / 2, u'\0');
    UINTN Size = BufferBytes;
    EFI_STATUS Status = StdInFileReadLine(nullptr, &Size, Buffer.data());
    *Line = std::u16string(Buffer.data());
    EXPECT_EQ(Size, Line->size() * 2);
    return Status;
  }

  zorn_test::FakeBootServices Services;
  zorn_test::FakeHii Hii;
  KeyScriptConsole Console;
  EFI_SHELL_PROTOCOL Shell{};
  ConsoleLoggerRecord *Log = nullptr;
};

inline std::string Narrow(const std::u16string &Text) {
  return std::string(Text.begin(), Text.end());
}

}  // namespace shell_test
