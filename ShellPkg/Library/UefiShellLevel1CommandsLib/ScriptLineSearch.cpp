// The line search of the script-control commands: first words of script lines, nesting
// counts and the moves of the running script's ActiveLine.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level1Commands.h"

namespace level1 {

namespace {

// A copy of the line's first word: leading blanks and tabs skipped, cut at the first
// blank after it (a tab does not end the word). Null when the copy fails.
CHAR16 *FirstWordOf(CONST ShellScriptLine *Line) {
  if (Line == nullptr || Line->LineText == nullptr) return nullptr;
  CONST CHAR16 *Start = Line->LineText;
  while (*Start == u' ' || *Start == u'\t') Start++;
  UINTN Length = 0;
  while (Start[Length] != 0 && Start[Length] != u' ') Length++;
  auto *Word = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  if (Word == nullptr) return nullptr;
  MemCopy(Word, Start, Length * sizeof(CHAR16));
  Word[Length] = 0;
  return Word;
}

// The walks step the line list's links directly (see ShellScriptRecord.h).
ShellScriptLine *Step(ShellScriptFile *Script, ShellScriptLine *Line, SeekDirection Direction) {
  return Direction == SeekDirection::Next ? ScriptLineAfter(Script, Line) : ScriptLineBefore(Script, Line);
}

// The control words the walks count by. Whether a line's first word is one of them is
// found once per line and kept with it (the text of a script line never changes): a
// search runs from every "if" and "endif", so nested blocks would otherwise compare the
// same words again and again.
CONST CHAR16 *CONST kControlWords[] = {u"if", u"else", u"endif", u"for", u"endfor"};
constexpr UINT8 kTagsKnown = 0x80;

// The bit of Tag among the control words; 0 for another word (a label).
UINT8 ControlWordBit(CONST CHAR16 *Tag) {
  if (Tag == nullptr) return 0;
  for (UINTN Index = 0; Index < ARRAY_SIZE(kControlWords); Index++) {
    if (WideCompare(Tag, kControlWords[Index]) == 0) return (UINT8)(1u << Index);
  }
  return 0;
}

// The control-word bits of the line's first word; kTagsKnown unset when they could not
// be found (no memory for the word, or no collation yet).
UINT8 FirstWordTags(ShellScriptLine *Line) {
  if ((Line->FirstWordTags & kTagsKnown) != 0 || mCollation == nullptr) return Line->FirstWordTags;
  CHAR16 *Word = FirstWordOf(Line);
  if (Word == nullptr) return 0;
  UINT8 Tags = kTagsKnown;
  for (UINTN Index = 0; Index < ARRAY_SIZE(kControlWords); Index++) {
    if (SameWord(Word, kControlWords[Index])) Tags |= (UINT8)(1u << Index);
  }
  PoolFree(Word);
  Line->FirstWordTags = Tags;
  return Tags;
}

// TRUE when the line's first word is Tag, compared as SameWord compares.
BOOLEAN FirstWordIs(ShellScriptLine *Line, CONST CHAR16 *Tag, UINT8 Tags) {
  UINT8 Bit = ControlWordBit(Tag);
  if (Bit != 0 && (Tags & kTagsKnown) != 0) return (Tags & Bit) != 0;
  CHAR16 *Word = FirstWordOf(Line);
  if (Word == nullptr) return FALSE;
  BOOLEAN Same = SameWord(Word, Tag);
  PoolFree(Word);
  return Same;
}

// One line of the walk: adjusts the counter by the line's first word; TRUE when the
// line is the one sought.
BOOLEAN LineIsSought(ShellScriptLine *Line, CONST CHAR16 *DecrementTag, CONST CHAR16 *IncrementTag,
                     CONST CHAR16 *Label, UINTN *Counter) {
  if (Line == nullptr || Line->LineText == nullptr) return FALSE;
  UINT8 Tags = FirstWordTags(Line);
  if (FirstWordIs(Line, IncrementTag, Tags)) {
    (*Counter)++;
  } else if (FirstWordIs(Line, DecrementTag, Tags)) {
    if (*Counter > 0) (*Counter)--;
  }
  return *Counter == 0 && (Label == nullptr || FirstWordIs(Line, Label, Tags));
}

}  // namespace

BOOLEAN PrepareCommand() {
  EFI_STATUS Status = ReattachShellProtocols();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return FALSE;
  Status = PickUnicodeCollation();
  ASSERT_EFI_ERROR(Status);
  return !EFI_ERROR(Status) && mCollation != nullptr;
}

BOOLEAN ScriptIsActive() {
  return mShellProtocol != nullptr && mShellProtocol->BatchIsActive();
}

ShellScriptFile *RunningScript() {
  if (IsListEmpty(&mScriptStack)) return nullptr;
  return BASE_CR(GetFirstNode(&mScriptStack), ScriptStackNode, Link)->Script;
}

UINTN ActiveLineNumber() {
  ShellScriptFile *Script = RunningScript();
  return (Script == nullptr || Script->ActiveLine == nullptr) ? 0 : Script->ActiveLine->LineNumber;
}

BOOLEAN SameWord(CONST CHAR16 *First, CONST CHAR16 *Second) {
  if (First == nullptr || Second == nullptr || mCollation == nullptr) return FALSE;
  return mCollation->StriColl(mCollation, (CHAR16 *)First, (CHAR16 *)Second) == 0;
}

BOOLEAN SeekScriptTag(SeekDirection Direction, CONST CHAR16 *DecrementTag, CONST CHAR16 *IncrementTag,
                      CONST CHAR16 *Label, ShellScriptFile *Script, BOOLEAN MovePast, BOOLEAN FindOnly,
                      BOOLEAN WrapAround) {
  if (Script == nullptr || Script->ActiveLine == nullptr) return FALSE;
  UINTN Counter = Label == nullptr ? 1 : 0;
  ShellScriptLine *Found = nullptr;
  // Each walk ends at the list head, so neither can go round the ring twice.
  for (ShellScriptLine *Line = Step(Script, Script->ActiveLine, Direction);
       Found == nullptr && Line != nullptr; Line = Step(Script, Line, Direction)) {
    if (LineIsSought(Line, DecrementTag, IncrementTag, Label, &Counter)) Found = Line;
  }
  if (Found == nullptr && WrapAround) {
    for (ShellScriptLine *Line = FirstScriptLine(Script);
         Found == nullptr && Line != nullptr && Line != Script->ActiveLine;
         Line = ScriptLineAfter(Script, Line)) {
      if (LineIsSought(Line, DecrementTag, IncrementTag, Label, &Counter)) Found = Line;
    }
  }
  if (Found == nullptr) return FALSE;
  if (!FindOnly) Script->ActiveLine = MovePast ? Step(Script, Found, Direction) : Found;
  return TRUE;
}

EFI_STATUS ConsumePrefix(CONST CHAR16 **Text, CONST CHAR16 *Prefix, BOOLEAN *Matched) {
  *Matched = FALSE;
  UINTN Length = StrLen(Prefix);
  if (StrnLenS(*Text, Length) < Length) return EFI_SUCCESS;
  auto *Head = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  if (Head == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Head, *Text, Length * sizeof(CHAR16));
  Head[Length] = 0;
  *Matched = SameWord(Head, Prefix);
  PoolFree(Head);
  if (*Matched) {
    *Text += Length;
    while (**Text == u' ') (*Text)++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SkipFalseBranch(BOOLEAN Result) {
  if (Result) return EFI_SUCCESS;
  ShellScriptFile *Script = RunningScript();
  if (Script == nullptr || Script->ActiveLine == nullptr) return EFI_NOT_FOUND;
  UINTN Counter = 1;
  for (ShellScriptLine *Line = ScriptLineAfter(Script, Script->ActiveLine); Line != nullptr;
       Line = ScriptLineAfter(Script, Line)) {
    if (Line->LineText == nullptr) continue;
    UINT8 Tags = FirstWordTags(Line);
    BOOLEAN Ends = FALSE;
    if (FirstWordIs(Line, u"if", Tags)) {
      Counter++;
    } else if (Counter == 1 && FirstWordIs(Line, u"else", Tags)) {
      Ends = TRUE;
    } else if (FirstWordIs(Line, u"endif", Tags)) {
      Counter--;
    }
    if (Ends || Counter == 0) {
      Script->ActiveLine = ScriptLineAfter(Script, Line);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace level1
