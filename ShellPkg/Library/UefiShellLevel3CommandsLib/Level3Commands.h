// The Level3 command library's shared declarations: its HII handle, string ids,
// command handlers and the common handler steps.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <ShellBase.h>

#include "Level3Strings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mLevel3HiiHandle;
SHELL_STATUS EFIAPI RunCommandType(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandTouch(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandVer(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandAlias(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandCls(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEcho(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandPause(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandGetmtc(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandHelp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace level3 {

// The common first steps of a level-3 handler: attach the shell library, pick the
// collation instance and parse the command line against Table. An unknown flag is
// reported with message 5 and gives SHELL_INVALID_PARAMETER; on success *Arguments is
// the parsed list, which the caller releases.
SHELL_STATUS ParseArguments(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table,
                            BOOLEAN AllowSignedNumbers, ListLink **Arguments);

}  // namespace level3
