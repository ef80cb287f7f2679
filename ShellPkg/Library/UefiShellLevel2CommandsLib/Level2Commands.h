// The Level2 command library's shared declarations: its HII handle, string ids and
// command handlers.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <Protocol/SimpleFileSystem.h>
#include <ShellBase.h>

#include "Level2Strings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mLevel2HiiHandle;

// The common first steps of a level-2 handler: re-attaches the shell library, selects
// the collation instance and parses the command line against Options (signed numbers
// count as flags). An argument that looks like a flag and is not in the table prints
// message 6 with CommandName and gives SHELL_INVALID_PARAMETER; no memory gives
// SHELL_OUT_OF_RESOURCES. On success *Arguments is the parsed list (release it with
// ReleaseArgumentList; it may be null when the command line is empty).
SHELL_STATUS EFIAPI Level2ParseCommandLine(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Options,
                                           ListLink **Arguments);

// Compares at most Count leading characters of First and Second without regard to case
// (collation StriColl): 0 when equal; -1 also when a working copy cannot be allocated.
INTN EFIAPI CompareLeadingIgnoringCase(CONST CHAR16 *First, CONST CHAR16 *Second, UINTN Count);
// Success when every directory above the last element of Path exists (a volume root
// always counts as existing); else the status of the first missing level's open.
EFI_STATUS EFIAPI CheckParentDirectories(CONST CHAR16 *Path);

// Walking an expanded file list: the first entry, and the entry after Node; null at the
// end (or for an empty or null list).
EFI_SHELL_FILE_INFO *EFIAPI FirstFileOfList(EFI_SHELL_FILE_INFO *List);
EFI_SHELL_FILE_INFO *EFIAPI NextFileOfList(EFI_SHELL_FILE_INFO *List, EFI_SHELL_FILE_INFO *Node);
UINTN EFIAPI CountFilesOfList(EFI_SHELL_FILE_INFO *List);
// TRUE for the directory entries "." and "..".
BOOLEAN EFIAPI IsDotEntryName(CONST CHAR16 *FileName);
// A new pool string: First, Second and Third (null pieces count as empty); null when
// memory runs out.
CHAR16 *EFIAPI JoinText(CONST CHAR16 *First, CONST CHAR16 *Second, CONST CHAR16 *Third);
// TRUE when an open entry's record carries the directory attribute.
BOOLEAN EFIAPI FileEntryIsDirectory(CONST EFI_SHELL_FILE_INFO *Entry);

SHELL_STATUS EFIAPI RunCommandAttrib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandCd(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandCp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandLoad(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandMap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandMkdir(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandMv(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandParse(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandReset(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandSet(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandLs(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandRm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandVol(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandDate(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandTime(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandTimezone(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
