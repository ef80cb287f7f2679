// The Level1 command library's shared declarations: its HII handle, string ids and
// command handlers.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <ShellBase.h>

#include "Level1Strings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mLevel1HiiHandle;
SHELL_STATUS EFIAPI RunCommandStall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandFor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandGoto(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandIf(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandShift(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandExit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandElse(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEndif(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEndfor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
