// Running one command line: comments, alias and variable expansion, "-?", pipes, the
// kind of the first word, redirection around the dispatch, and "lasterror".
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <ShellBase.h>
#include <Uefi.h>

// Kinds of the first word of a line.
enum ShellCommandKind : UINTN {
  KindCommand = 0,
  KindScript = 1,
  KindImage = 2,
  KindMapping = 3,
  KindUnknown = 4
};

// Runs Line (not NULL). The result tells whether the line could be run; the command's
// own status goes to *CommandStatus when given.
EFI_STATUS ExecuteCommandLine(CONST CHAR16 *Line, EFI_STATUS *CommandStatus);
// Replaces *Line (pool) by its expanded form; on EFI_OUT_OF_RESOURCES *Line is NULL.
EFI_STATUS ExpandCommandLine(CHAR16 **Line);
ShellCommandKind ClassifyFirstWord(CONST CHAR16 *Word);
VOID StoreLastError(UINT64 Value);
// Value as "0x%Lx" text with lower-case digits into a 19-character buffer.
VOID FormatLastError(CHAR16 *Text, UINT64 Value);
BOOLEAN IsSameCommandName(CONST CHAR16 *Word, CONST CHAR16 *Name);
BOOLEAN IsScriptControlCommand(CONST CHAR16 *Word);
VOID TrimBlanks(CHAR16 **String);
CHAR16 *FindUnescapedText(CONST CHAR16 *Source, CONST CHAR16 *Text);
// The first "|" that is not escaped with "^" and not between a pair of unescaped
// double quotes, or NULL.
CHAR16 *FindPipe(CONST CHAR16 *Line);
BOOLEAN LineHasPipe(CONST CHAR16 *Line);
EFI_STATUS RunPipedCommandLine(CONST CHAR16 *Line, SHELL_FILE_HANDLE StdIn, SHELL_FILE_HANDLE StdOut);
// A new pool string: Source with every occurrence of Search replaced (with CaretCheck,
// an occurrence directly after "^" stays). NULL when memory runs out.
CHAR16 *ReplaceAllNew(CONST CHAR16 *Source, CONST CHAR16 *Search, CONST CHAR16 *Replacement,
                      BOOLEAN CaretCheck);

// Releases what a command was handed (the deferred-free list) and puts back the list
// saved before the command ran.
VOID FreeCommandBuffers(ListLink *Saved);
// Copies the deferred-free list head aside and empties the list.
VOID SaveCommandBuffers(ListLink *Saved);
