// The shell library over the older shell interfaces (the shell environment 2 and the
// shell interface), for a command started by a shell that offers no shell protocol.
#pragma once

#include <Library/ShellLib.h>

// Finds both older interfaces for the image; EFI_SUCCESS when both are there.
EFI_STATUS AttachOlderShell(EFI_HANDLE ImageHandle);
// Closes what AttachOlderShell opened and clears the pointers.
VOID DetachOlderShell(EFI_HANDLE ImageHandle);
// TRUE when the library works through the older interfaces.
BOOLEAN UsingOlderShell();

// OpenByPathName without the shell protocol: the environment turns the name into a
// device path, which is opened node by node from its file system.
EFI_STATUS OpenThroughOlderShell(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                                 UINT64 Attributes);
// The environment's expansion of a file argument, copied into shell file records that
// are appended to *ListHead (created when null).
EFI_STATUS ExpandThroughOlderShell(CONST CHAR16 *Argument, EFI_SHELL_FILE_INFO **ListHead);
// Closes and frees a list that ExpandThroughOlderShell made.
EFI_STATUS ReleaseOlderShellList(EFI_SHELL_FILE_INFO **ListHead);
