// Running script files: the record of a running script with its lines and arguments,
// the script stack's active entry, and the runner that executes a script line by line.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/ShellParameters.h>
#include <ShellBase.h>
#include <ShellScriptRecord.h>
#include <Uefi.h>

// The line buffers of the runner: 8,000 characters with the terminator.
#define SCRIPT_LINE_BUFFER_SIZE 16000u

// A script line that failed because memory ran out stops its script and every script
// below it on the stack. The failure is reported once: by the first level whose report
// could be printed (memory comes back as the levels unwind).
extern BOOLEAN mScriptMemoryFailureReported;

ShellScriptFile *ActiveScriptFile();
// Pushes Script (non-NULL) or pops and releases the newest record (NULL).
ShellScriptFile *SetActiveScript(ShellScriptFile *Script);
VOID ReleaseScriptFile(ShellScriptFile *Script);
BOOLEAN OpenFileAtEnd(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS ExecuteScriptFile(CONST CHAR16 *ScriptPath, CONST CHAR16 *CommandLine,
                             EFI_SHELL_PARAMETERS_PROTOCOL *Parameters);
