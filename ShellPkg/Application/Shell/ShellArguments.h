// Splitting a command line into arguments: blanks separate arguments, double quotes
// group text (blanks inside stay), and "^" makes the character after it ordinary.
#pragma once

#include <Protocol/ShellParameters.h>
#include <Uefi.h>

// The first character of String that occurs in Set and is not escaped by Escape (an
// escape skips itself and the character after it); the terminator when there is none.
CHAR16 *FindFirstUnescaped(CONST CHAR16 *String, CONST CHAR16 *Set, CHAR16 Escape);

// Copies the next argument from *Walker into *Argument (ArgumentBufferSize bytes) and
// moves *Walker behind it. EFI_INVALID_PARAMETER (and *Walker NULL) when no argument is
// left; EFI_NOT_FOUND (and *Walker NULL) for an unbalanced double quote;
// EFI_BUFFER_TOO_SMALL when the argument does not fit.
EFI_STATUS NextArgument(CHAR16 **Walker, CHAR16 **Argument, UINTN ArgumentBufferSize, BOOLEAN StripQuotes);

// Splits Line into a new argument vector (each string and the array are pool memory).
EFI_STATUS SplitArguments(CONST CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc);

// Frees the interface's arguments and puts the saved ones back, clearing the saved.
VOID RestoreArguments(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CHAR16 ***SavedArgv, UINTN *SavedArgc);
