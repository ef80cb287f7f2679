// Wrappers of the file protocol's members with null checks, and whole-record
// routines over them. The ShellMember* routines have the signatures of the shell
// protocol's members of the same name (ReadFile, WriteFile...), which the shell
// installs them as; the handle is an EFI_FILE_PROTOCOL pointer.
#pragma once

#include <Protocol/SimpleFileSystem.h>
#include <ShellBase.h>

// Directory entries are read into pool buffers of this size: the fixed part of
// EFI_FILE_INFO and a name of 260 characters with its terminator.
#define FILE_HANDLE_DIRECTORY_ENTRY_SIZE (SIZE_OF_EFI_FILE_INFO + 261 * sizeof(CHAR16))

extern "C" {
// EFI_INVALID_PARAMETER for a null handle (or a null required argument), else the
// member's result.
EFI_STATUS EFIAPI ShellMemberReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer);
EFI_STATUS EFIAPI ShellMemberWriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI CloseFileHandle(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI ShellMemberDeleteFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI ShellMemberGetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position);
EFI_STATUS EFIAPI ShellMemberSetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position);
EFI_STATUS EFIAPI ShellMemberFlushFile(SHELL_FILE_HANDLE FileHandle);
// SetInfo with the file-info GUID and the record's own Size.
EFI_STATUS EFIAPI ShellMemberSetFileInfo(SHELL_FILE_HANDLE FileHandle, CONST EFI_FILE_INFO *FileInfo);

// New zeroed pool record of the exact size, or null.
EFI_FILE_INFO *EFIAPI ShellMemberGetFileInfo(SHELL_FILE_HANDLE FileHandle);
// EFI_SUCCESS with FileSize; EFI_DEVICE_ERROR when the information cannot be read.
EFI_STATUS EFIAPI ShellMemberGetFileSize(SHELL_FILE_HANDLE FileHandle, UINT64 *Size);
// EFI_SUCCESS for a directory, EFI_NOT_FOUND for another file, EFI_INVALID_PARAMETER
// for a null handle or unreadable information.
EFI_STATUS EFIAPI HandleIsDirectoryTest(SHELL_FILE_HANDLE DirHandle);

// EFI_SUCCESS with a new entry buffer (FILE_HANDLE_DIRECTORY_ENTRY_SIZE bytes)
// holding the first entry; EFI_NOT_FOUND with a null buffer for an empty directory.
EFI_STATUS EFIAPI ReadFirstDirectoryEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO **Buffer);
// EFI_SUCCESS with the next entry in the buffer, or with *NoFile TRUE and the buffer
// freed after the last one.
EFI_STATUS EFIAPI ReadNextDirectoryEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO *Buffer, BOOLEAN *NoFile);

// Puts Source in front of the pool string *Destination (whose buffer holds
// *CurrentSize bytes), growing the buffer; returns the string, or null when memory
// ran out (the old string then stays in place).
CHAR16 *EFIAPI PrependGrowString(CHAR16 **Destination, UINTN *CurrentSize, CONST CHAR16 *Source);
}
