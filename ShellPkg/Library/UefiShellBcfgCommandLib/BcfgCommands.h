// The Bcfg command library's shared declarations: its HII handle, string ids and
// command handlers.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <ShellBase.h>

#include "BcfgStrings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mBcfgHiiHandle;
SHELL_STATUS EFIAPI RunCommandBcfg(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
