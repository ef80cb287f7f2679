/*
 * Turns a command line into a pool-allocated argument vector and later releases it. SplitArguments
 * trims a private copy of the line, then walks it twice with NextArgument: once to count, once to
 * copy each argument out through a shared buffer. NextArgument finds where an argument ends
 * through FindFirstUnescaped, so escapes count the same inside and outside quotes.
 */
#include "ShellArguments.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "ShellCoreText.h"

using namespace shell_core;

namespace {

BOOLEAN IsBlankOrTab(CHAR16 Character) {
  return Character == u' ' || Character == u'\t';
}

// Removes leading and trailing blanks and tabs in place.
VOID TrimLine(CHAR16 *Text) {
  // For " a b\t", Start becomes 1 and Length 4, so the terminator lands at index 3. Text of blanks
  // alone becomes empty.
  UINTN Length = TextLength(Text);
  UINTN Start = 0;
  while (Start < Length && IsBlankOrTab(Text[Start])) Start++;
  while (Length > Start && IsBlankOrTab(Text[Length - 1])) Length--;
  for (UINTN Index = Start; Index < Length; Index++) Text[Index - Start] = Text[Index];
  Text[Length - Start] = 0;
}

BOOLEAN InSet(CHAR16 Character, CONST CHAR16 *Set) {
  for (; *Set != 0; Set++) {
    if (*Set == Character) return TRUE;
  }
  return FALSE;
}

VOID FreeVector(CHAR16 **Argv, UINTN Argc) {
  if (Argv == nullptr) return;
  for (UINTN Index = 0; Index < Argc; Index++) FreeIfSet(Argv[Index]);
  PoolFree(Argv);
}

}  // namespace

CHAR16 *FindFirstUnescaped(CONST CHAR16 *String, CONST CHAR16 *Set, CHAR16 Escape) {
  UINTN Index = 0;
  while (String[Index] != 0) {
    if (String[Index] == Escape) {
      // The escape and the character after it; an escape at the very end stays there.
      if (String[Index + 1] == 0) {
        // Stops on the terminator; skipping two here would read beyond the string.
        Index++;
        break;
      }
      Index += 2;
      continue;
    }
    if (InSet(String[Index], Set)) break;
    Index++;
  }
  return (CHAR16 *)&String[Index];
}

EFI_STATUS NextArgument(CHAR16 **Walker, CHAR16 **Argument, UINTN ArgumentBufferSize, BOOLEAN StripQuotes) {
  if (Walker == nullptr || *Walker == nullptr || Argument == nullptr || *Argument == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Start = *Walker;
  while (*Start == u' ') Start++;
  if (*Start == 0) {
    *Walker = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *End = Start;
  // Each round passes one quoted run, so quotes may open in mid-argument: in a" b"c d the quotes
  // are at 1 and 4, and the argument ends at the blank at 6.
  for (;;) {
    End = FindFirstUnescaped(End, u" \"", u'^');
    if (*End == 0 || *End == u' ') break;
    CHAR16 *Closing = FindFirstUnescaped(End + 1, u"\"", u'^');
    if (*Closing == 0) {
      *Walker = nullptr;
      return EFI_NOT_FOUND;
    }
    End = Closing + 1;
  }
  UINTN Length = (UINTN)(End - Start);
  // Measures the raw text; the copy below only drops characters, so it cannot outgrow the buffer.
  // *Walker has not moved, so a caller can retry.
  if ((Length + 1) * sizeof(CHAR16) > ArgumentBufferSize) return EFI_BUFFER_TOO_SMALL;
  CHAR16 *Out = *Argument;
  UINTN Written = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    CHAR16 Character = Start[Index];
    if (Character == u'^') {
      // Copied without the quote test, so ^" yields a quote even when stripping. A caret ending
      // the line is dropped.
      if (Index + 1 < Length) Out[Written++] = Start[++Index];
      continue;
    }
    if (Character == u'"' && StripQuotes) continue;
    Out[Written++] = Character;
  }
  Out[Written] = 0;
  *Walker = End;
  return EFI_SUCCESS;
}

EFI_STATUS SplitArguments(CONST CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc) {
  ASSERT(Argv != nullptr);
  if (Argv == nullptr || Argc == nullptr) return EFI_INVALID_PARAMETER;
  *Argv = nullptr;
  *Argc = 0;
  if (Line == nullptr || Line[0] == 0) return EFI_SUCCESS;
  CHAR16 *Copy = CopyText(Line);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // A trailing blank would make the last NextArgument call find no argument and fail the whole
  // split.
  TrimLine(Copy);
  UINTN BufferSize = TextSize(Copy);
  auto *Buffer = (CHAR16 *)PoolAllocZeroed(BufferSize);
  if (Buffer == nullptr) {
    PoolFree(Copy);
    return EFI_OUT_OF_RESOURCES;
  }

  UINTN Count = 0;
  for (CHAR16 *Walker = Copy; Walker != nullptr && *Walker != 0; Count++) {
    // A malformed argument is not counted; the second pass meets the same error and reports it.
    // Stripping does not affect how far the walker moves, so TRUE suits both modes.
    if (EFI_ERROR(NextArgument(&Walker, &Buffer, BufferSize, TRUE))) break;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  // At least one slot, so a line of only blanks still succeeds with a non-null vector and a count
  // of 0.
  CHAR16 **Vector = (CHAR16 **)PoolAllocZeroed((Count == 0 ? 1 : Count) * sizeof(CHAR16 *));
  UINTN Made = 0;
  if (Vector == nullptr) Status = EFI_OUT_OF_RESOURCES;
  for (CHAR16 *Walker = Copy; !EFI_ERROR(Status) && Walker != nullptr && *Walker != 0;) {
    MemClear(Buffer, BufferSize);
    if (EFI_ERROR(NextArgument(&Walker, &Buffer, BufferSize, StripQuotes))) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    ASSERT(Made < Count);
    if (Made >= Count) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    Vector[Made] = CopyText(Buffer);
    if (Vector[Made] == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Made++;
  }
  PoolFree(Copy);
  PoolFree(Buffer);
  if (EFI_ERROR(Status)) {
    // Made covers just the strings already copied.
    FreeVector(Vector, Made);
    return Status;
  }
  *Argv = Vector;
  *Argc = Made;
  return EFI_SUCCESS;
}

VOID RestoreArguments(EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, CHAR16 ***SavedArgv, UINTN *SavedArgc) {
  ASSERT(Parameters != nullptr);
  if (Parameters == nullptr) return;
  FreeVector(Parameters->Argv, Parameters->Argc);
  Parameters->Argv = SavedArgv == nullptr ? nullptr : *SavedArgv;
  Parameters->Argc = SavedArgc == nullptr ? 0 : *SavedArgc;
  // Ownership has moved to Parameters; clearing the saved pointer prevents a second free through
  // it.
  if (SavedArgv != nullptr) *SavedArgv = nullptr;
  if (SavedArgc != nullptr) *SavedArgc = 0;
}
