// The network command library's shared declarations: its HII handle, string ids and
// command handlers.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <ShellBase.h>

#include "Network1Strings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mNetwork1HiiHandle;
SHELL_STATUS EFIAPI RunCommandPing(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandIfconfig(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace network1 {

// The common first steps of a handler: attach the shell library, pick the collation
// instance and parse the command line against Table. An unknown flag is reported with
// message 4 and gives SHELL_INVALID_PARAMETER; on success *Arguments is the parsed list,
// which the caller releases.
SHELL_STATUS ParseArguments(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table, ListLink **Arguments);

}  // namespace network1
