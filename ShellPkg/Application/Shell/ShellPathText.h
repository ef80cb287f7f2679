// Shell-path text helpers private to the shell core: tidying a path, the map name of a
// path, joining and growing texts, and reading file information.
#pragma once

#include <Guid/FileInfo.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

namespace shell_core {

// "/" becomes "\\", doubled separators become one, "." elements go and ".." elements
// remove the element before them (never the map name). Changes Path in place.
CHAR16 *TidyPath(CHAR16 *Path);
// New pool text of First followed by Second (either may be null).
CHAR16 *JoinText(CONST CHAR16 *First, CONST CHAR16 *Second, CONST CHAR16 *Third = nullptr);
// Length of the map name at the start of Path, its ":" included; 0 without ":".
UINTN MapNameLength(CONST CHAR16 *Path);

// New pool copy of the handle's file information, or null.
EFI_FILE_INFO *FileInfoOf(EFI_FILE_PROTOCOL *File);
BOOLEAN FileIsDirectory(EFI_FILE_PROTOCOL *File);
// Reads the next directory entry into *Buffer (grown as needed, *Size its byte size);
// EFI_NOT_FOUND at the end.
EFI_STATUS ReadDirectoryEntry(EFI_FILE_PROTOCOL *Directory, EFI_FILE_INFO **Buffer, UINTN *Size);

}  // namespace shell_core
