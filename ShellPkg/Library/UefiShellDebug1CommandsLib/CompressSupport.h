// What eficompress and efidecompress share: the common start of both handlers (two file
// names, the input found along the path, neither a directory) and the file helpers.
#pragma once

#include <Protocol/SimpleFileSystem.h>

#include "Debug1Commands.h"

struct FileCommandArguments {
  ListLink *Arguments;
  CONST CHAR16 *InputAsTyped;
  CONST CHAR16 *OutputAsTyped;
  CHAR16 *InputPath;  // found along "path"; owned
};

// Parses the command line and checks the two names. SHELL_SUCCESS leaves Arguments and
// InputPath for the caller to release (ReleaseFileCommandArguments).
SHELL_STATUS StartFileCommand(CONST CHAR16 *CommandName, FileCommandArguments *Files);
VOID ReleaseFileCommandArguments(FileCommandArguments *Files);
// Cuts an open file to length 0 and rewinds it.
EFI_STATUS TruncateOpenFile(SHELL_FILE_HANDLE File);
// Reads a whole open file into a new zero-filled pool buffer.
EFI_STATUS ReadWholeFile(SHELL_FILE_HANDLE File, VOID **Buffer, UINTN *Size);
