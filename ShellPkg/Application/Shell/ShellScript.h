// Running script files: the record of a running script with its lines and arguments,
// the script stack's active entry, and the runner that executes a script line by line.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/ShellParameters.h>
#include <ShellBase.h>
#include <Uefi.h>

// One line of a script file.
struct ShellScriptLine {
  ListLink Link;
  UINTN LineNumber;   // 1-based line of the file
  CHAR16 *LineText;   // owned
  VOID *ControlData;  // owned; kept by the script-control commands
  BOOLEAN Rearmed;    // set whenever the runner advances onto the line
};

// A text substituted into every line while the script runs (the layout of an alias).
struct ScriptVariable {
  ListLink Link;
  CHAR16 *CommandString;  // the replacement
  CHAR16 *Alias;          // the text replaced
};

struct ShellScriptFile {
  CHAR16 *ScriptName;  // owned
  CHAR16 **Argv;       // owned; entries past the ninth stay NULL
  UINTN Argc;
  ListLink LineList;  // ShellScriptLine, file order
  ShellScriptLine *ActiveLine;
  ListLink VariableList;  // ScriptVariable
};

// One node of the script stack (newest first).
struct ScriptStackNode {
  ListLink Link;
  ShellScriptFile *Script;
};

// The line buffers of the runner: 8,000 characters with the terminator.
#define SCRIPT_LINE_BUFFER_SIZE 16000u

ShellScriptFile *ActiveScriptFile();
// Pushes Script (non-NULL) or pops and releases the newest record (NULL).
ShellScriptFile *SetActiveScript(ShellScriptFile *Script);
VOID ReleaseScriptFile(ShellScriptFile *Script);
BOOLEAN OpenFileAtEnd(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS ExecuteScriptFile(CONST CHAR16 *ScriptPath, CONST CHAR16 *CommandLine,
                             EFI_SHELL_PARAMETERS_PROTOCOL *Parameters);
