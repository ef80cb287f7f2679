// The life of the shell: start-up with its options, banner and variables, the key
// hooks, the countdown and start-up script, the prompt loop, and the teardown.
#pragma once

#include <Protocol/SimpleTextInEx.h>
#include <Protocol/UnicodeCollation.h>
#include <Uefi.h>

#include "ShellInfo.h"

// The package-list GUID of the shell core's strings.
inline EFI_GUID gShellCoreStringPackageGuid = {
    0x7C04A583, 0x9E3E, 0x4F1C, {0xAD, 0x65, 0xE0, 0x52, 0x68, 0xD0, 0xB4, 0xD1}};

// The console logger and line editor are reached through these; each may stay unset,
// and the shell then writes straight to the firmware console.
struct ShellConsoleHooks {
  EFI_STATUS (*InstallConsoleLogger)(UINTN ScreenCount, ConsoleLoggerRecord **ConsoleInfo);
  EFI_STATUS (*RemoveConsoleLogger)(ConsoleLoggerRecord *ConsoleInfo);
  // A new prompt begins: output enabled, row counter 0.
  VOID (*BeginPrompt)(ConsoleLoggerRecord *ConsoleInfo);
};
extern ShellConsoleHooks gShellConsoleHooks;

EFI_STATUS EFIAPI ShellMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI BreakKeyNotify(EFI_KEY_DATA *KeyData);

// Reads the start-up options from Argv into ShellInitSettings.
EFI_STATUS ParseShellOptions(EFI_UNICODE_COLLATION_PROTOCOL *Collation, CHAR16 **Argv, UINTN Argc);
// Builds the text that the shell's arguments are split from: the load options when
// there are any, else the stored "ShellOpt" text. NULL (status EFI_SUCCESS) when
// there is neither.
EFI_STATUS ReadShellOptionText(CONST VOID *LoadOptions, UINT32 LoadOptionsSize, CHAR16 **Text);
