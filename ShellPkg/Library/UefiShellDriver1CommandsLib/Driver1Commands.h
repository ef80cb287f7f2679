// The Driver1 command library's shared declarations: its HII handle, string ids and
// command handlers.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <ShellBase.h>

#include "Driver1Strings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mDriver1HiiHandle;
// Lists the entry points of the shell commands, which share one signature: image handle and system
// table in, SHELL_STATUS out. The typed words are not parameters, so a handler such as
// RunCommandDrivers parses them itself after attaching to the shell. C linkage keeps the names
// unmangled. The handlers fetch their messages through the shared HII handle, which must therefore
// be set before one of them runs.
SHELL_STATUS EFIAPI RunCommandConnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDevices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandOpeninfo(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDisconnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandReconnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDrvdiag(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDh(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDrivers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDevtree(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDrvcfg(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
