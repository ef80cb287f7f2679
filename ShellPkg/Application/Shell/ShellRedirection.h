// Redirection of a command's standard input, output and error: the 20 operators of a
// command line, their checks, the opening of their targets, and the patching of the
// shell parameters interface and of the system table's consoles (and their undoing).
#pragma once

#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi.h>

// What a set-up replaced, for the undo.
struct RedirectionSaved {
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ErrOut;
  EFI_HANDLE StandardErrorHandle;
};

// Finds and removes the redirection operators of Line (the line ends before the first
// one afterwards), opens their targets and installs them. EFI_NOT_FOUND: an operator
// occurs twice; EFI_INVALID_PARAMETER: a refused combination or an unusable target.
// Whatever the outcome, the caller undoes it with UndoRedirection.
EFI_STATUS SetUpRedirection(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CHAR16 *Line, RedirectionSaved *Saved);
// Closes what the set-up opened and puts back what it saved.
EFI_STATUS UndoRedirection(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CONST RedirectionSaved *Saved);

// The file name of a target: a quoted name up to its closing quote, else the text up
// to the next blank. NULL for an empty name. Terminates the name in place.
CHAR16 *TrimTargetName(CHAR16 *Text);
// A variable target, optionally enclosed in "%" characters.
CHAR16 *TrimVariableTarget(CHAR16 *Text);

EFI_STATUS WriteUnicodeTag(SHELL_FILE_HANDLE FileHandle);
// EFI_SUCCESS when the named file starts with the UCS-2 tag, EFI_BUFFER_TOO_SMALL when
// it does not, the open failure when it cannot be opened.
EFI_STATUS FileHasUnicodeTag(CONST CHAR16 *FileName);
VOID RecomputeTableCrc(EFI_SYSTEM_TABLE *Table);
