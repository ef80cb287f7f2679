// The value of "-opt" as the user typed it. The parameters interface hands bcfg its
// words with the double quotes removed, but quoted text after the option index is data
// where a bare word names a file: the value is read again from the running command line.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/ShellCommandLib.h>

#include "BcfgInternal.h"

namespace {

BOOLEAN IsBlank(CHAR16 Char) {
  return Char == u' ' || Char == u'\t';
}

// Copies the word at *At into Word (room for the whole rest of the line) and moves *At
// past it. Double quotes stay, blanks inside them belong to the word, and "^" before a
// quote makes it a plain character, as the runner's split does.
VOID TakeWord(CONST CHAR16 **At, CHAR16 *Word, CHAR16 *Bare) {
  BOOLEAN Quoted = FALSE;
  UINTN Length = 0, BareLength = 0;
  CONST CHAR16 *Walker = *At;
  for (; *Walker != 0 && (Quoted || !IsBlank(*Walker)); Walker++) {
    if (Walker[0] == u'^' && Walker[1] == u'"') {
      Word[Length++] = u'"';
      Bare[BareLength++] = u'"';
      Walker++;
      continue;
    }
    Word[Length++] = *Walker;
    if (*Walker == u'"') {
      Quoted = !Quoted;
    } else {
      Bare[BareLength++] = *Walker;
    }
  }
  Word[Length] = 0;
  Bare[BareLength] = 0;
  *At = Walker;
}

}  // namespace

CHAR16 *BcfgOptValueAsTyped() {
  CONST CHAR16 *Line = RunningCommandLine();
  if (Line == nullptr) return nullptr;
  // No part of the value is longer than the line.
  UINTN Room = StrLen(Line) + 1;
  zorn::PoolString Word = zorn::PoolAllocArray<CHAR16>(Room);
  zorn::PoolString Bare = zorn::PoolAllocArray<CHAR16>(Room);
  zorn::PoolString Value = zorn::PoolAllocArray<CHAR16>(Room);
  if (!Word || !Bare || !Value) return nullptr;
  UINTN Length = 0;
  BOOLEAN AfterOpt = FALSE, Taken = FALSE;
  for (CONST CHAR16 *At = Line;;) {
    while (IsBlank(*At)) At++;
    if (*At == 0) break;
    TakeWord(&At, Word.get(), Bare.get());
    if (!AfterOpt) {
      AfterOpt = mCollation->StriColl(mCollation, Bare.get(), (CHAR16 *)u"-opt") == 0;
      continue;
    }
    // The option's value ends at the next flag, as in the parsed argument list.
    if (ArgumentIsFlag(Bare.get(), FALSE, FALSE)) break;
    if (Taken) Value[Length++] = u' ';
    for (CONST CHAR16 *C = Word.get(); *C != 0; C++) Value[Length++] = *C;
    Taken = TRUE;
  }
  if (!Taken) return nullptr;
  Value[Length] = 0;
  return Value.release();
}
