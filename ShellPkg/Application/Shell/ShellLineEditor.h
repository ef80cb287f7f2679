// The interactive line editor: the Read member of the shell's console standard input.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

// Lines kept in ShellInfoObject::HistoryList, oldest first.
#define SHELL_HISTORY_LIMIT 32u

struct HistoryEntry {
  ListLink Link;
  CHAR16 *Buffer;
};

// Reads and edits one line on the console. *BufferSize is in bytes; on success the
// buffer holds the NUL-terminated line and *BufferSize its byte length without the NUL.
EFI_STATUS EFIAPI StdInFileReadLine(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);

// Frees every entry of ShellInfoObject::HistoryList.
VOID FreeHistoryList();
