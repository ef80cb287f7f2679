// Replacing a file's content without ever losing the old content: the new bytes go to
// a fresh file beside the target, and only once they are all written and flushed does
// the new file take the target's name. A failure at any step leaves the old file as it
// was and removes the partial new one.
#pragma once

#include "../Debug1Commands.h"

struct SafeFileWriter {
  CHAR16 *Name;      // the target, as given
  CHAR16 *TempName;  // the new content's file while it is written
  SHELL_FILE_HANDLE Handle;
};

// Starts writing a new content for Name, created with Attributes (read-only dropped so
// that it can be written). EFI_ACCESS_DENIED when Name is a directory.
EFI_STATUS SafeFileWriterOpen(SafeFileWriter *Writer, CONST CHAR16 *Name, UINT64 Attributes);
EFI_STATUS SafeFileWriterWrite(SafeFileWriter *Writer, CONST VOID *Bytes, UINTN Size);
// Puts the new content in place of the old. On failure the old file is intact.
EFI_STATUS SafeFileWriterCommit(SafeFileWriter *Writer);
// Drops the new content; the old file is untouched.
VOID SafeFileWriterAbort(SafeFileWriter *Writer);
