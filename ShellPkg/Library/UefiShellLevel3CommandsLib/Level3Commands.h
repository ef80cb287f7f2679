// The Level3 command library's shared declarations: its HII handle, string ids and
// command handlers.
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
