// "if", "else" and "endif": conditions over strings, numbers, files and profiles, and
// the moves that skip the block of a FALSE condition or the "else" block of a TRUE one.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>

#include "Level1Commands.h"

using namespace level1;

namespace {

// Decides script conditions and moves the running script past the block that must not run.
// RunCommandIf reads the switches, refuses a joiner with nothing after it, then evaluates the
// statements from left to right, with "and" and "or" of equal rank, and stops once the outcome is
// settled. A statement is either a test such as "isint(5)" or a comparison of two operands.
// RunCommandElse moves on to the "endif", whereas RunCommandEndif only checks that an "if"
// precedes it.
enum class Joiner { None, And, Or, Then };

enum class Relation { Greater, Less, Equal, NotEqual, GreaterOrEqual, LessOrEqual };

struct OperatorRow {
  CONST CHAR16 *Keyword;
  Relation Kind;
  // TRUE compares the 64-bit values as unsigned, FALSE as signed: -1 is below 1 for "lt" but above
  // it for "ugt".
  BOOLEAN Unsigned;
};

// Tried in this order; the first keyword that the operator word begins with wins.
CONST OperatorRow kOperators[] = {
    {u"gt", Relation::Greater, FALSE},        {u"lt", Relation::Less, FALSE},
    {u"eq", Relation::Equal, FALSE},          {u"ne", Relation::NotEqual, FALSE},
    {u"ge", Relation::GreaterOrEqual, FALSE}, {u"le", Relation::LessOrEqual, FALSE},
    {u"==", Relation::Equal, FALSE},          {u"ugt", Relation::Greater, TRUE},
    {u"ult", Relation::Less, TRUE},           {u"uge", Relation::GreaterOrEqual, TRUE},
    {u"ule", Relation::LessOrEqual, TRUE},
};

struct ErrorCodeRow {
  CONST CHAR16 *Keyword;
  // These bits are ORed into the number in parentheses: "efierror(2)" stands for
  // 0x8000000000000002.
  UINT64 Mask;
};

CONST ErrorCodeRow kErrorCodes[] = {
    {u"efierror", 0x8000000000000000ull},
    {u"pierror", 0xA000000000000000ull},
    {u"oemerror", 0xC000000000000000ull},
};

// The command's arguments and switches.
struct IfLine {
  // Borrowed from the shell parameters, so nothing here frees it.
  CHAR16 **Argv;
  INTN Argc;
  BOOLEAN IgnoreCase;   // "/i"
  BOOLEAN ForceString;  // "/s"
};

VOID PrintMessage(EFI_STRING_ID Id, CONST CHAR16 *First = nullptr, CONST CHAR16 *Second = nullptr) {
  PrintHiiMessage(-1, -1, nullptr, Id, mLevel1HiiHandle, First, Second);
}

// Joiners are recognised wherever they stand, so an operand that is itself the word "and" ends its
// statement there.
Joiner JoinerOf(CONST CHAR16 *Word) {
  if (SameWord(Word, u"or")) return Joiner::Or;
  if (SameWord(Word, u"and")) return Joiner::And;
  if (SameWord(Word, u"then")) return Joiner::Then;
  return Joiner::None;
}

// On a match, Rest is left at the text after the keyword: "isint(5)" gives "(5)". An error from
// ConsumePrefix counts as no match, and callers must check Rest themselves, since only the
// beginning of the word was compared.
BOOLEAN BeginsWith(CONST CHAR16 *Word, CONST CHAR16 *Keyword, CONST CHAR16 **Rest) {
  BOOLEAN Matched = FALSE;
  *Rest = Word;
  if (EFI_ERROR(ConsumePrefix(Rest, Keyword, &Matched))) return FALSE;
  return Matched;
}

// The text between an opening "(" at Rest and the word's final ")"; null when Rest does
// not open with "(" or the word does not end with ")" after it. The caller frees it.
CHAR16 *TextInParentheses(CONST CHAR16 *Rest) {
  if (Rest[0] != u'(') return nullptr;
  UINTN Length = StrLen(Rest);
  // The closing parenthesis must be the last character: "(a)b" is refused, "(a(b))" gives "a(b)",
  // and "()" gives an empty text.
  if (Length < 2 || Rest[Length - 1] != u')') return nullptr;
  UINTN Inner = Length - 2;
  auto *Text = (CHAR16 *)PoolAlloc((Inner + 1) * sizeof(CHAR16));
  if (Text == nullptr) return nullptr;
  MemCopy(Text, Rest + 1, Inner * sizeof(CHAR16));
  Text[Inner] = 0;
  return Text;
}

// A name counts only with a semicolon on both sides: in ";ab;cd;" the name "cd" is found but "c"
// is not. An empty name or an unset variable gives FALSE.
BOOLEAN ProfileIsInList(CONST CHAR16 *Name) {
  CONST CHAR16 *Profiles = ReadShellVariable(u"profiles");
  if (Profiles == nullptr || Name[0] == 0) return FALSE;
  CONST CHAR16 *Found = StrStr(Profiles, Name);
  // A match at the very start has no character before it, so it is refused before Found[-1] is
  // read. Found[StrLen(Name)] is at worst the terminator.
  if (Found == nullptr || Found == Profiles) return FALSE;
  return Found[-1] == u';' && Found[StrLen(Name)] == u';';
}

// An operand: an error-code form becomes its text ("0x" and upper-case digits) in
// Buffer; any other word stands for itself. FALSE for a malformed error-code form
// (reported). *IsErrorCode tells which kind it was.
BOOLEAN ReadOperand(CONST CHAR16 *Word, CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 **Operand,
                    BOOLEAN *IsErrorCode) {
  *IsErrorCode = FALSE;
  *Operand = Word;
  for (CONST ErrorCodeRow &Row : kErrorCodes) {
    CONST CHAR16 *Rest = nullptr;
    if (!BeginsWith(Word, Row.Keyword, &Rest)) continue;
    *IsErrorCode = TRUE;
    CONST CHAR16 *Close = Rest[0] == u'(' ? StrStr(Rest, u")") : nullptr;
    CHAR16 *Number = nullptr;
    if (Close != nullptr) {
      // For "(14)" the distance from Rest to Close is 3, so Length is 2.
      UINTN Length = (UINTN)(Close - Rest) - 1;
      Number = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
      if (Number != nullptr) {
        MemCopy(Number, Rest + 1, Length * sizeof(CHAR16));
        Number[Length] = 0;
      }
    }
    // Number is null when a parenthesis is missing or memory ran out; both end as a malformed
    // operand.
    BOOLEAN Valid = Number != nullptr && IsNumberString(Number, FALSE);
    if (Valid) {
      WideFormat(Buffer, BufferSize, u"0x%lX", (UINT64)TextToUnsignedOrAllOnes(Number) | Row.Mask);
      *Operand = Buffer;
    } else {
      PrintMessage(STR_LEVEL1_SYNTAX_AFTER_ANALYZING, Row.Keyword);
    }
    if (Number != nullptr) PoolFree(Number);
    return Valid;
  }
  return TRUE;
}

// A minus sign is applied by unsigned wrap-around, so "-1" becomes 0xFFFFFFFFFFFFFFFF. Compare can
// then read the same bits as signed or unsigned.
UINT64 NumericValue(CONST CHAR16 *Text) {
  if (Text[0] == u'-') return (UINT64)0 - (UINT64)TextToUnsignedOrAllOnes(Text + 1);
  return TextToUnsignedOrAllOnes(Text);
}

// Only the sign of Order matters, so the numeric, exact and collation comparisons can share this
// method.
BOOLEAN RelationHolds(Relation Kind, INTN Order) {
  switch (Kind) {
    case Relation::Greater:
      return Order > 0;
    case Relation::Less:
      return Order < 0;
    case Relation::Equal:
      return Order == 0;
    case Relation::NotEqual:
      return Order != 0;
    case Relation::GreaterOrEqual:
      return Order >= 0;
    case Relation::LessOrEqual:
      return Order <= 0;
  }
  return FALSE;
}

// Numbers are compared by value only when both operands are numbers and "/s" is absent. "10 gt 9"
// is therefore TRUE, but with "/s" the texts are compared and "1" sorts before "9", which makes it
// FALSE.
BOOLEAN Compare(CONST IfLine &Line, CONST CHAR16 *First, CONST OperatorRow &Operator, CONST CHAR16 *Second) {
  if (!Line.ForceString && IsNumberString(First, FALSE) && IsNumberString(Second, FALSE)) {
    UINT64 Left = NumericValue(First);
    UINT64 Right = NumericValue(Second);
    INTN Order = 0;
    if (Operator.Unsigned) {
      Order = Left > Right ? 1 : (Left < Right ? -1 : 0);
    } else {
      Order = (INT64)Left > (INT64)Right ? 1 : ((INT64)Left < (INT64)Right ? -1 : 0);
    }
    return RelationHolds(Operator.Kind, Order);
  }
  // Without regard to case the relation may hold through the collation or, failing
  // that, through the exact comparison.
  if (Line.IgnoreCase &&
      RelationHolds(Operator.Kind, mCollation->StriColl(mCollation, (CHAR16 *)First, (CHAR16 *)Second))) {
    return TRUE;
  }
  return RelationHolds(Operator.Kind, WideCompare(First, Second));
}

// Evaluates the statement of arguments Start to End (End may be Start - 1 for an empty
// one). EFI_INVALID_PARAMETER for a syntax error, after its messages.
EFI_STATUS EvaluateStatement(CONST IfLine &Line, INTN Start, INTN End, BOOLEAN *Result) {
  *Result = FALSE;
  BOOLEAN Negate = FALSE;
  INTN K = Start;
  // Only the whole word "not" negates: "nothing" is an operand like any other.
  if (K <= End && SameWord(Line.Argv[K], u"not")) {
    Negate = TRUE;
    K++;
  }
  // The statement's joiner follows End, so Argv[K] exists even for an empty statement.
  CONST CHAR16 *Word = Line.Argv[K];
  CONST CHAR16 *Rest = nullptr;
  CHAR16 *Inner = nullptr;

  // The named tests come before the comparison and match by prefix, so a first word that begins
  // with "isint" ends in this branch and is not read as an operand.
  if (K <= End && BeginsWith(Word, u"isint", &Rest)) {
    Inner = TextInParentheses(Rest);
    if (Inner == nullptr) {
      PrintMessage(STR_LEVEL1_SYNTAX_AFTER_ANALYZING, u"isint");
      return EFI_INVALID_PARAMETER;
    }
    *Result = IsNumberString(Inner, FALSE);
  } else if (K <= End && (BeginsWith(Word, u"exists", &Rest) || BeginsWith(Word, u"exist", &Rest))) {
    // "exists" has to be tried before "exist"; otherwise "exists(x)" would leave "s(x)" in Rest
    // and be refused. The path may also be the next word, provided it is the last of the
    // statement.
    Inner = TextInParentheses(Rest);
    if (Inner != nullptr) {
      *Result = PathExistsCheck(Inner) == EFI_SUCCESS;
    } else if (Rest[0] == 0 && K + 1 == End) {
      *Result = PathExistsCheck(Line.Argv[End]) == EFI_SUCCESS;
    } else {
      PrintMessage(STR_LEVEL1_SYNTAX_AFTER_ANALYZING, u"exist(s)");
      return EFI_INVALID_PARAMETER;
    }
  } else if (K <= End && BeginsWith(Word, u"available", &Rest)) {
    Inner = TextInParentheses(Rest);
    if (Inner == nullptr) {
      PrintMessage(STR_LEVEL1_SYNTAX_AFTER_ANALYZING, u"available");
      return EFI_INVALID_PARAMETER;
    }
    *Result = PathIsRegularFile(Inner) == EFI_SUCCESS;
    // A name that is not a regular file as given is looked up on the path, and what is found there
    // must again be a regular file.
    if (!*Result) {
      CHAR16 *Found = LocateFileOnPath(Inner);
      if (Found != nullptr) {
        *Result = PathIsRegularFile(Found) == EFI_SUCCESS;
        PoolFree(Found);
      }
    }
  } else if (K <= End && BeginsWith(Word, u"profile", &Rest)) {
    Inner = TextInParentheses(Rest);
    if (Inner == nullptr) {
      PrintMessage(STR_LEVEL1_SYNTAX_AFTER_ANALYZING, u"profile");
      return EFI_INVALID_PARAMETER;
    }
    *Result = ProfileIsInList(Inner);
  } else {
    // Counts the words left after any "not": for "a eq b" with K 1 and End 3 this is 3. An empty
    // statement gives 0 and is refused here.
    if (End - K + 1 < 3) {
      PrintMessage(STR_LEVEL1_SYNTAX_AFTER_ANALYZING, Word);
      return EFI_INVALID_PARAMETER;
    }
    // Every part is read even after an error, so one statement may report three.
    BOOLEAN Syntax = FALSE;
    // Room for the longest error-code text: "0x", 16 digits and the terminator take 19 characters.
    CHAR16 FirstBuffer[24];
    CHAR16 SecondBuffer[24];
    CONST CHAR16 *First = nullptr;
    CONST CHAR16 *Second = nullptr;
    BOOLEAN IsErrorCode = FALSE;
    if (!ReadOperand(Line.Argv[K], FirstBuffer, sizeof(FirstBuffer), &First, &IsErrorCode)) {
      Syntax = TRUE;
    } else if (!IsErrorCode && End - K + 1 > 3) {
      PrintMessage(STR_LEVEL1_SYNTAX_AFTER, Line.Argv[K + 2]);
      Syntax = TRUE;
    }
    CONST OperatorRow *Operator = nullptr;
    for (CONST OperatorRow &Row : kOperators) {
      CONST CHAR16 *Unused = nullptr;
      if (BeginsWith(Line.Argv[K + 1], Row.Keyword, &Unused)) {
        Operator = &Row;
        break;
      }
    }
    if (Operator == nullptr) {
      PrintMessage(STR_LEVEL1_NO_OPERATOR, Line.Argv[K + 1]);
      Syntax = TRUE;
    }
    if (!ReadOperand(Line.Argv[K + 2], SecondBuffer, sizeof(SecondBuffer), &Second, &IsErrorCode))
      Syntax = TRUE;
    // Inner is still null in this branch, so returning here leaves nothing to free. Compare needs
    // Operator and both operands, and they are set only when Syntax is FALSE.
    if (Syntax) return EFI_INVALID_PARAMETER;
    *Result = Compare(Line, First, *Operator, Second);
  }
  if (Inner != nullptr) PoolFree(Inner);
  // Negation comes last and applies to the whole statement; syntax errors have already returned,
  // so "not" cannot turn one into TRUE.
  if (Negate) *Result = !*Result;
  return EFI_SUCCESS;
}

// Skips the block when Value is FALSE; reports a failure of the move.
SHELL_STATUS Decide(BOOLEAN Value, CONST CHAR16 *Word) {
  // SkipFalseBranch is told the outcome in both cases. Word serves only the error message.
  if (EFI_ERROR(SkipFalseBranch(Value))) {
    PrintMessage(STR_LEVEL1_SYNTAX_INCORRECT, u"if", Word);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

VOID PrintNoMatch(CONST CHAR16 *Wanted, CONST CHAR16 *Statement) {
  PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_NO_MATCHING, mLevel1HiiHandle, Wanted, Statement,
                  (INT32)ActiveLineNumber());
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandIf(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  if (!ScriptIsActive()) {
    PrintMessage(STR_LEVEL1_NOT_IN_SCRIPT, u"if");
    return SHELL_UNSUPPORTED;
  }
  // Argc is made signed because positions are subtracted from each other below, and an empty
  // statement has an End one less than its start.
  IfLine Line = {mShellParameters->Argv, (INTN)mShellParameters->Argc, FALSE, FALSE};
  if (Line.Argc < 3) {
    PrintMessage(STR_LEVEL1_TOO_FEW, u"if");
    return SHELL_INVALID_PARAMETER;
  }
  // Checked before the condition is evaluated, so a missing "endif" is reported whatever the
  // condition would give.
  if (!SeekScriptTag(SeekDirection::Next, u"endif", u"if", nullptr, RunningScript(), TRUE, TRUE, FALSE)) {
    PrintNoMatch(u"EndIf", u"If");
    return SHELL_DEVICE_ERROR;
  }

  // Switches are looked for in the first three words after "if". With Argc 3 the last valid index
  // is 2, so the scan stops there.
  INTN SwitchEnd = Line.Argc > 3 ? 3 : 2;
  for (INTN Index = 1; Index <= SwitchEnd; Index++) {
    if (SameWord(Line.Argv[Index], u"/i")) Line.IgnoreCase = TRUE;
    if (SameWord(Line.Argv[Index], u"/s")) Line.ForceString = TRUE;
  }
  // Each switch found moves the first statement one word on: "if /i /s a == b then" starts at 3.
  INTN Position = 1 + (Line.IgnoreCase ? 1 : 0) + (Line.ForceString ? 1 : 0);

  // A joiner with no statement after it is a syntax error: the condition is never
  // decided by the statements before it.
  for (INTN Index = Position; Index < Line.Argc && JoinerOf(Line.Argv[Index]) != Joiner::Then; Index++) {
    Joiner Kind = JoinerOf(Line.Argv[Index]);
    if ((Kind == Joiner::And || Kind == Joiner::Or) &&
        (Index + 1 == Line.Argc || JoinerOf(Line.Argv[Index + 1]) == Joiner::Then)) {
      PrintMessage(STR_LEVEL1_SYNTAX_INCORRECT, u"if", Line.Argv[Index]);
      return SHELL_INVALID_PARAMETER;
    }
  }

  BOOLEAN Value = FALSE;
  // None means that no statement has been evaluated yet, so the first result is taken as it is.
  Joiner Pending = Joiner::None;
  while (Position < Line.Argc) {
    if (JoinerOf(Line.Argv[Position]) == Joiner::Then) {
      // Position comes to rest on "then" after the last statement, when Value already holds the
      // joined result.
      if (Position != Line.Argc - 1) {
        PrintMessage(STR_LEVEL1_THEN_LAST, u"if");
        return SHELL_INVALID_PARAMETER;
      }
      return Decide(Value, Line.Argv[Position]);
    }
    INTN End = Position;
    while (End < Line.Argc && JoinerOf(Line.Argv[End]) == Joiner::None) End++;
    // The words ran out before a joiner, so there is no "then" to end the condition.
    if (End == Line.Argc) {
      PrintNoMatch(u"Then", u"If");
      return SHELL_INVALID_PARAMETER;
    }
    BOOLEAN Result = FALSE;
    // End is the joiner's index, so the statement stops one word earlier. EvaluateStatement has
    // already printed its messages when it fails.
    if (EFI_ERROR(EvaluateStatement(Line, Position, End - 1, &Result))) return SHELL_INVALID_PARAMETER;
    if (Pending == Joiner::None) {
      Value = Result;
    } else if (Pending == Joiner::And) {
      Value = Value && Result;
    } else {
      Value = Value || Result;
    }
    // A TRUE value before "or", or a FALSE one before "and", settles the whole condition, and
    // later statements are not evaluated. In "x and y or z", a FALSE x gives FALSE without looking
    // at z.
    Joiner Kind = JoinerOf(Line.Argv[End]);
    if ((Kind == Joiner::Or && Value) || (Kind == Joiner::And && !Value))
      return Decide(Value, Line.Argv[Position]);
    Pending = Kind;
    // "then" is kept as the next position so that the following round decides; "and" and "or" are
    // stepped over.
    Position = Kind == Joiner::Then ? End : End + 1;
  }
  // Only switches and no condition.
  PrintMessage(STR_LEVEL1_SYNTAX_INCORRECT, u"if", Line.Argv[Line.Argc - 1]);
  // "if /i /s" gets here: Argc is 3 and Position starts at 3, so the loop above never runs.
  return SHELL_INVALID_PARAMETER;
}

// A script that runs onto "else" has finished the block of a TRUE condition, so success here means
// jumping to the matching "endif".
extern "C" SHELL_STATUS EFIAPI RunCommandElse(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  if (mShellParameters->Argc > 1) {
    PrintMessage(STR_LEVEL1_TOO_MANY, u"Else");
    return SHELL_INVALID_PARAMETER;
  }
  if (!ScriptIsActive()) {
    PrintMessage(STR_LEVEL1_NOT_IN_SCRIPT, u"Else");
    return SHELL_UNSUPPORTED;
  }
  ShellScriptFile *Script = RunningScript();
  // Both backward searches must find an "if" before anything moves; one pairs it with "endif", the
  // other with "else".
  if (!SeekScriptTag(SeekDirection::Previous, u"if", u"endif", nullptr, Script, FALSE, TRUE, FALSE) ||
      !SeekScriptTag(SeekDirection::Previous, u"if", u"else", nullptr, Script, FALSE, TRUE, FALSE)) {
    PrintNoMatch(u"If", u"Else");
    return SHELL_DEVICE_ERROR;
  }
  // This is the search that moves the script; it passes FALSE where the two checks above pass
  // TRUE.
  if (!SeekScriptTag(SeekDirection::Next, u"endif", u"if", nullptr, Script, FALSE, FALSE, FALSE)) {
    PrintNoMatch(u"EndIf", u"Else");
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

extern "C" SHELL_STATUS EFIAPI RunCommandEndif(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  if (mShellParameters->Argc > 1) {
    PrintMessage(STR_LEVEL1_TOO_MANY, u"Endif");
    return SHELL_INVALID_PARAMETER;
  }
  if (!ScriptIsActive()) {
    PrintMessage(STR_LEVEL1_NOT_IN_SCRIPT, u"Endif");
    return SHELL_UNSUPPORTED;
  }
  // Only a check that an "if" comes before this line. The script is not moved, so it simply goes
  // on after "endif".
  if (!SeekScriptTag(SeekDirection::Previous, u"if", u"endif", nullptr, RunningScript(), FALSE, TRUE,
                     FALSE)) {
    PrintNoMatch(u"If", u"EndIf");
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}
