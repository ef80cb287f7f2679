// The Debug1 command library's shared declarations: its HII handle, string ids and
// command handlers.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <ShellBase.h>

#include "Debug1Strings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mDebug1HiiHandle;
SHELL_STATUS EFIAPI RunCommandSetsize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandComp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandMode(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandMemmap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEficompress(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEfidecompress(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDmem(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandLoadpcirom(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandMm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandSetvar(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandSermode(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandPci(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandSmbiosview(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDmpstore(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDblk(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEdit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandHexedit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

// The common start of a Debug1 handler: unless SkipReattach, binds the shell library and
// the collation to the running shell (a failure is an internal error); then parses the
// command line against Table. An argument the table does not know is reported with
// message 530 and gives SHELL_INVALID_PARAMETER; on success *List holds the parsed
// arguments, which the caller releases with ReleaseArgumentList.
SHELL_STATUS Debug1ParseCommandLine(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table,
                                    BOOLEAN SkipReattach, ListLink **List);

// setvar's data elements: the bytes of one element's text (the part after "="). With
// no buffer, or one smaller than the element needs, EFI_BUFFER_TOO_SMALL and the size
// needed; otherwise the bytes and their count. EFI_INVALID_PARAMETER for a bad element.
EFI_STATUS ConvertSetvarElement(CONST CHAR16 *Text, UINT8 *Buffer, UINTN *Size);
// TRUE when every character is a hexadecimal digit (also for empty text).
BOOLEAN IsHexDigitsOnly(CONST CHAR16 *Text);
