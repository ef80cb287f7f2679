// "for" and "endfor": loops over a set of items (file wildcards expanded) or over a
// range of numbers, with the loop's state kept on its "for" line and the current item
// published as a script variable.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "Level1Commands.h"

using namespace level1;

namespace {

constexpr UINT32 kForLoopSignature = 0x73494653;  // "SFIs"

// One running loop; its texts follow the record in the same allocation.
struct ForLoopRecord {
  UINT32 Signature;
  INTN Current;  // range loops
  INTN End;
  INTN Step;  // 0 marks a set loop
  CHAR16 *VariableName;
  CHAR16 *NextItem;  // set loops: where the next item starts
  BOOLEAN RemoveVariableAtEnd;
};

CHAR16 *TextOf(ForLoopRecord *Record) {
  return (CHAR16 *)(Record + 1);
}

VOID PrintMessage(EFI_STRING_ID Id, CONST CHAR16 *Text = nullptr) {
  PrintHiiMessage(-1, -1, nullptr, Id, mLevel1HiiHandle, Text);
}

VOID PrintBadArgument(CONST CHAR16 *Text) {
  PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_BAD_ARGUMENT_LINE, mLevel1HiiHandle, Text,
                  (INT32)ActiveLineNumber());
}

VOID PrintNoMatch(CONST CHAR16 *Wanted, CONST CHAR16 *Statement) {
  PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_NO_MATCHING, mLevel1HiiHandle, Wanted, Statement,
                  (INT32)ActiveLineNumber());
}

BOOLEAN IsDigit(CHAR16 Char) {
  return Char >= u'0' && Char <= u'9';
}

// A loop number has at most 6 characters (sign not counted) and is followed by a
// blank or the end; only its first character is checked to be a digit.
BOOLEAN IsLoopNumberText(CONST CHAR16 *Text) {
  if (Text == nullptr || *Text == 0) return FALSE;
  if (*Text == u'-') Text++;
  if (*Text == 0) return FALSE;
  if (StrnLenS(Text, 7) > 6) {
    BOOLEAN Blank = FALSE;
    for (UINTN Index = 0; Index < 7 && !Blank; Index++) Blank = Text[Index] == u' ';
    if (!Blank) return FALSE;
  }
  return IsDigit(*Text);
}

// Reads a loop number; FALSE when the word is not a whole number (such as "1x"), which
// would otherwise pass for -1.
BOOLEAN ReadLoopNumber(CONST CHAR16 *Text, INTN *Value) {
  if (!IsLoopNumberText(Text)) return FALSE;
  BOOLEAN Negative = *Text == u'-';
  if (Negative) Text++;
  UINT64 Number = 0;
  if (EFI_ERROR(ParseNumberText(Text, &Number, FALSE, TRUE))) return FALSE;
  *Value = Negative ? -(INTN)Number : (INTN)Number;
  return TRUE;
}

CONST CHAR16 *SkipBlanks(CONST CHAR16 *Text) {
  while (*Text == u' ') Text++;
  return Text;
}

CONST CHAR16 *SkipWord(CONST CHAR16 *Text) {
  while (*Text != 0 && *Text != u' ') Text++;
  return Text;
}

BOOLEAN HasWildcard(CONST CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    if (*Text == u'*' || *Text == u'?' || *Text == u'[' || *Text == u']') return TRUE;
  }
  return FALSE;
}

BOOLEAN AppendQuoted(CHAR16 **Text, UINTN *Size, CONST CHAR16 *Item) {
  return AppendGrowString(Text, Size, u" \"", 0) != nullptr &&
         AppendGrowString(Text, Size, Item, 0) != nullptr &&
         AppendGrowString(Text, Size, u"\"", 0) != nullptr;
}

// The set text: each item as a blank and the item in double quotes; wildcards become
// the files they match. Null when memory runs out.
CHAR16 *BuildSetText(CHAR16 **Argv, UINTN Argc) {
  CHAR16 *Text = nullptr;
  UINTN Size = 0;
  for (UINTN Index = 3; Index < Argc; Index++) {
    CONST CHAR16 *Argument = Argv[Index];
    UINTN Length = StrLen(Argument);
    BOOLEAN Added = FALSE;
    BOOLEAN Ok = TRUE;
    if (HasWildcard(Argument)) {
      EFI_SHELL_FILE_INFO *List = nullptr;
      if (!EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ, &List)) && List != nullptr) {
        for (ListLink *Link = GetFirstNode(&List->Link); Ok && !ListIsHead(&List->Link, Link);
             Link = ListNext(&List->Link, Link)) {
          Ok = AppendQuoted(&Text, &Size, BASE_CR(Link, EFI_SHELL_FILE_INFO, Link)->FullName);
          Added = TRUE;
        }
      }
      if (List != nullptr) ReleaseFileList(&List);
    }
    if (Ok && !Added) {
      if (Length >= 2 && Argument[0] == u'"' && Argument[Length - 1] == u'"') {
        Ok =
            AppendGrowString(&Text, &Size, u" ", 0) != nullptr && AppendGrowString(&Text, &Size, Argument, 0);
      } else {
        Ok = AppendQuoted(&Text, &Size, Argument);
      }
    }
    if (!Ok) {
      if (Text != nullptr) PoolFree(Text);
      return nullptr;
    }
  }
  if (Text == nullptr) Text = (CHAR16 *)PoolAllocZeroed(sizeof(CHAR16));
  return Text;
}

// A new record with room for Body (may be null) and the variable name after it.
ForLoopRecord *NewRecord(CONST CHAR16 *Body, CONST CHAR16 *Name) {
  UINTN BodySize = Body != nullptr ? StrSize(Body) : 0;
  auto *Record = (ForLoopRecord *)PoolAllocZeroed(sizeof(ForLoopRecord) + BodySize + StrSize(Name));
  if (Record == nullptr) return nullptr;
  Record->Signature = kForLoopSignature;
  if (Body != nullptr) MemCopy(TextOf(Record), Body, BodySize);
  Record->VariableName = (CHAR16 *)((UINT8 *)TextOf(Record) + BodySize);
  MemCopy(Record->VariableName, Name, StrSize(Name));
  return Record;
}

// Reads "(start end [step])" into the record; FALSE for a malformed range.
BOOLEAN ReadRange(CONST CHAR16 *RangeText, ForLoopRecord *Record) {
  if (RangeText[0] != u'(') return FALSE;
  CHAR16 *Close = StrStr(RangeText, u")");
  if (Close == nullptr || *SkipBlanks(Close + 1) != 0) return FALSE;
  *Close = 0;
  CONST CHAR16 *Walker = SkipBlanks(RangeText + 1);
  if (!ReadLoopNumber(Walker, &Record->Current)) return FALSE;
  Walker = SkipBlanks(SkipWord(Walker));
  if (!ReadLoopNumber(Walker, &Record->End)) return FALSE;
  Record->Step = Record->Current < Record->End ? 1 : -1;
  Walker = SkipWord(Walker);
  if (*Walker == u' ') {
    Walker = SkipBlanks(Walker);
    if (*Walker != 0) {
      if (!ReadLoopNumber(Walker, &Record->Step)) return FALSE;
      if (*SkipWord(Walker) == u' ') return FALSE;
    }
  }
  // A step of 0 would never reach the end.
  return Record->Step != 0;
}

// The loop's first pass: checks the line, builds the record and attaches it.
SHELL_STATUS BuildLoop(ShellScriptFile *Script, CHAR16 **Argv, UINTN Argc) {
  if (!SeekScriptTag(SeekDirection::Next, u"endfor", u"for", nullptr, Script, TRUE, TRUE, FALSE)) {
    PrintNoMatch(u"EndFor", u"For");
    return SHELL_DEVICE_ERROR;
  }
  CONST CHAR16 *Name = Argv[1];
  BOOLEAN Letter = StrnLenS(Name, 3) == 2 &&
                   ((Name[1] >= u'A' && Name[1] <= u'Z') || (Name[1] >= u'a' && Name[1] <= u'z'));
  if (!Letter || Name[0] != u'%') {
    PrintMessage(STR_LEVEL1_BAD_INDEXVAR, Name);
    return SHELL_INVALID_PARAMETER;
  }

  ForLoopRecord *Record = nullptr;
  if (SameWord(Argv[2], u"in")) {
    CHAR16 *SetText = BuildSetText(Argv, Argc);
    if (SetText == nullptr) return SHELL_OUT_OF_RESOURCES;
    Record = NewRecord(SetText, Name);
    PoolFree(SetText);
    if (Record == nullptr) return SHELL_OUT_OF_RESOURCES;
    Record->NextItem = TextOf(Record);
  } else if (SameWord(Argv[2], u"run")) {
    CHAR16 *RangeText = nullptr;
    UINTN Size = 0;
    for (UINTN Index = 3; Index < Argc; Index++) {
      if (StrStr(Argv[Index], u")") != nullptr && Index + 1 < Argc) {
        if (RangeText != nullptr) PoolFree(RangeText);
        return SHELL_INVALID_PARAMETER;
      }
      if ((Index > 3 && AppendGrowString(&RangeText, &Size, u" ", 0) == nullptr) ||
          AppendGrowString(&RangeText, &Size, Argv[Index], 0) == nullptr) {
        if (RangeText != nullptr) PoolFree(RangeText);
        return SHELL_OUT_OF_RESOURCES;
      }
    }
    Record = NewRecord(nullptr, Name);
    CHAR16 *Work = RangeText != nullptr ? (CHAR16 *)PoolAllocateCopy(StrSize(RangeText), RangeText) : nullptr;
    if (Record == nullptr || Work == nullptr) {
      if (Record != nullptr) PoolFree(Record);
      if (RangeText != nullptr) PoolFree(RangeText);
      if (Work != nullptr) PoolFree(Work);
      return SHELL_OUT_OF_RESOURCES;
    }
    BOOLEAN Valid = ReadRange(Work, Record);
    PoolFree(Work);
    if (!Valid) {
      PrintBadArgument(RangeText);
      PoolFree(RangeText);
      PoolFree(Record);
      return SHELL_INVALID_PARAMETER;
    }
    PoolFree(RangeText);
  } else {
    PrintBadArgument(nullptr);
    return SHELL_INVALID_PARAMETER;
  }
  Record->RemoveVariableAtEnd = !ScriptVariableExists(Name, &Script->VariableList);
  Script->ActiveLine->ControlData = Record;
  return SHELL_SUCCESS;
}

// Frees a loop's record, and its variable when the loop made it.
VOID ReleaseLoop(ShellScriptFile *Script, ForLoopRecord *Record) {
  if (Record->RemoveVariableAtEnd) RemoveScriptVariable(Record->VariableName, &Script->VariableList);
  PoolFree(Record);
}

// The loop is done: the record leaves the line and the script goes on after "endfor".
SHELL_STATUS EndLoop(ShellScriptFile *Script, ForLoopRecord *Record) {
  Script->ActiveLine->ControlData = nullptr;
  SHELL_STATUS Status = SHELL_SUCCESS;
  if (!SeekScriptTag(SeekDirection::Next, u"endfor", u"for", nullptr, Script, TRUE, FALSE, FALSE)) {
    PrintNoMatch(u"EndFor", u"For");
    Status = SHELL_DEVICE_ERROR;
  }
  ReleaseLoop(Script, Record);
  return Status;
}

// The next item of a set loop, from NextItem on: one blank and one double quote are
// passed over, the item ends before the next quote-blank-quote, trailing quotes go.
SHELL_STATUS NextSetItem(ShellScriptFile *Script, ForLoopRecord *Record) {
  CHAR16 *Walker = Record->NextItem;
  if (*Walker == u' ') Walker++;
  if (*Walker == u'"') Walker++;
  CHAR16 *Item = (CHAR16 *)PoolAllocateCopy(StrSize(Walker), Walker);
  if (Item == nullptr) return SHELL_OUT_OF_RESOURCES;
  CHAR16 *Separator = StrStr(Item, u"\" \"");
  if (Separator != nullptr) *Separator = 0;
  UINTN Length = StrLen(Item);
  while (Length > 0 && Item[Length - 1] == u'"') Item[--Length] = 0;
  EFI_STATUS Status = SetScriptVariable(Record->VariableName, Item, &Script->VariableList);
  PoolFree(Item);
  if (EFI_ERROR(Status)) return SHELL_OUT_OF_RESOURCES;
  Walker += Length;
  if (*Walker == u'"') Walker++;
  Record->NextItem = Walker;
  return SHELL_SUCCESS;
}

}  // namespace

namespace level1 {

VOID ReleaseLoopsLeftBy(ShellScriptFile *Script, CONST ShellScriptLine *Target) {
  if (Script == nullptr) return;
  ShellScriptLine *Active = Script->ActiveLine;
  for (ListLink *Link = GetFirstNode(&Script->LineList); !ListIsHead(&Script->LineList, Link);
       Link = ListNext(&Script->LineList, Link)) {
    ShellScriptLine *Line = BASE_CR(Link, ShellScriptLine, Link);
    auto *Record = (ForLoopRecord *)Line->ControlData;
    if (Record == nullptr || Record->Signature != kForLoopSignature) continue;
    // The loop's lines run from its "for" to its "endfor".
    Script->ActiveLine = Line;
    UINTN Last = SeekScriptTag(SeekDirection::Next, u"endfor", u"for", nullptr, Script, FALSE, FALSE, FALSE)
                     ? Script->ActiveLine->LineNumber
                     : MAX_UINTN;
    Script->ActiveLine = Active;
    if (Target != nullptr && Target->LineNumber > Line->LineNumber && Target->LineNumber <= Last) continue;
    Line->ControlData = nullptr;
    ReleaseLoop(Script, Record);
  }
}

}  // namespace level1

extern "C" SHELL_STATUS EFIAPI RunCommandFor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  ShellScriptFile *Script = RunningScript();
  if (!ScriptIsActive() || Script == nullptr || Script->ActiveLine == nullptr) {
    PrintMessage(STR_LEVEL1_NOT_IN_SCRIPT, u"for");
    return SHELL_UNSUPPORTED;
  }
  if (mShellParameters->Argc <= 3) {
    PrintMessage(STR_LEVEL1_TOO_FEW, u"for");
    return SHELL_INVALID_PARAMETER;
  }
  ShellScriptLine *Line = Script->ActiveLine;
  BOOLEAN FirstPass = FALSE;
  if (Line->ControlData == nullptr) {
    SHELL_STATUS Status = BuildLoop(Script, mShellParameters->Argv, mShellParameters->Argc);
    if (Status != SHELL_SUCCESS) return Status;
    FirstPass = TRUE;
  }
  auto *Record = (ForLoopRecord *)Line->ControlData;
  if (Record->Signature != kForLoopSignature) return SHELL_DEVICE_ERROR;
  if (Line->Rearmed) {
    // Reached again by running onto the line: a set loop starts over.
    if (Record->Step == 0) Record->NextItem = TextOf(Record);
    Line->Rearmed = FALSE;
    FirstPass = TRUE;
  }

  if (Record->Step != 0) {
    if (!FirstPass) Record->Current += Record->Step;
    CHAR16 Number[50];
    WideFormat(Number, sizeof(Number), u"%ld", (INT64)Record->Current);
    if (EFI_ERROR(SetScriptVariable(Record->VariableName, Number, &Script->VariableList))) {
      return SHELL_OUT_OF_RESOURCES;
    }
    if ((Record->Step > 0 && Record->Current > Record->End) ||
        (Record->Step < 0 && Record->Current < Record->End)) {
      return EndLoop(Script, Record);
    }
    return SHELL_SUCCESS;
  }
  if (Record->NextItem == nullptr || *Record->NextItem == 0) return EndLoop(Script, Record);
  return NextSetItem(Script, Record);
}

extern "C" SHELL_STATUS EFIAPI RunCommandEndfor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  if (!ScriptIsActive()) {
    PrintMessage(STR_LEVEL1_NOT_IN_SCRIPT, u"endfor");
    return SHELL_UNSUPPORTED;
  }
  if (mShellParameters->Argc > 1) {
    PrintMessage(STR_LEVEL1_TOO_MANY, u"endfor");
    return SHELL_INVALID_PARAMETER;
  }
  if (!SeekScriptTag(SeekDirection::Previous, u"for", u"endfor", nullptr, RunningScript(), FALSE, FALSE,
                     FALSE)) {
    PrintNoMatch(u"For", u"EndFor");
    return SHELL_NOT_FOUND;
  }
  return SHELL_SUCCESS;
}
