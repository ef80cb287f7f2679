// The value text of a question as the value column shows it (not selected).
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>

#include "Vintrel.h"

namespace {

// Turns a question's current value into the text of the value column, and corrects values that
// match no option. QuestionValueText filters out opcodes without a text, allocates the buffer and
// formats by opcode; one-of and ordered-list questions look up their options and append the names
// through AppendOption. With SkipErrors a mismatch is only worked around in the text. Without it
// the user must confirm a dialog, a corrected value goes into gUserInput, gRestoreHighlight is
// raised and EFI_NOT_FOUND is returned in place of a text. The statement's own value is not
// changed.
QuestionOption *FirstOption(FormDisplayStatement *Statement) {
  LIST_ENTRY *Link = Statement->Options.ForwardLink;
  if (Link == NULL || Link == &Statement->Options) return NULL;
  return BASE_CR(Link, QuestionOption, Link);
}

// "<" + the option's text + ">", each a marked piece.
VOID AppendOption(CHAR16 *Text, UINTN Size, QuestionOption *Option, EFI_HII_HANDLE HiiHandle) {
  // Name owns the fetched string and frees it on return; an option without a text is shown as
  // "<!>".
  zorn::PoolString Name(FetchText(Option->OptionOpCode->Option, HiiHandle));
  AppendMarked(Text, Size, u"<");
  AppendMarked(Text, Size, Name ? Name.get() : u"!");
  AppendMarked(Text, Size, u">");
}

// The value kind of an option (byte 5 of its opcode).
UINT8 OptionKind(QuestionOption *Option) {
  return reinterpret_cast<CONST UINT8 *>(Option->OptionOpCode)[5];
}

// Bytes per value of a kind. Kinds not listed count as 1, so the result is never 0 and can be used
// as a divisor.
UINTN KindWidth(UINT8 Kind) {
  return Kind == EFI_IFR_TYPE_NUM_SIZE_16   ? 2
         : Kind == EFI_IFR_TYPE_NUM_SIZE_32 ? 4
         : Kind == EFI_IFR_TYPE_NUM_SIZE_64 ? 8
                                            : 1;
}

// Tells the user the value matches no option and hands the first option's value back.
EFI_STATUS OneOfMismatch(FormDisplayStatement *Statement, QuestionOption *First) {
  CONST CHAR16 *Empty = EngineText(STR_ENGINE_EMPTY_LINE);
  EFI_INPUT_KEY Key = {};
  do {
    ShowDialog(&Key, Empty, EngineText(STR_ENGINE_OPTION_MISMATCH), EngineText(STR_ENGINE_PRESS_ENTER), Empty,
               NULL);
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
  // Without a user input there is nowhere to put the value, but the dialog and the highlight flag
  // still apply.
  if (gUserInput != NULL) {
    CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(First->OptionOpCode);
    UINT8 Kind = Op[5];
    // The value follows six bytes of opcode; a shorter opcode gives 0 here instead of wrapping
    // around.
    UINTN Length = First->OptionOpCode->Header.Length > 6 ? First->OptionOpCode->Header.Length - 6u : 0;
    UINTN Width = KindWidth(Kind);
    gUserInput->NewValue = {};
    gUserInput->NewValue.Kind = Kind;
    // Copies no more than the opcode holds or the kind needs. A 7-byte option of a one-byte kind
    // gives min(1, 1) = 1 byte; the rest of the scalar stays 0 from the reset above.
    MemCopy(&gUserInput->NewValue.Scalar, Op + 6, Length < Width ? Length : Width);
    gUserInput->Chosen = Statement;
  }
  gRestoreHighlight = TRUE;
  return EFI_NOT_FOUND;
}

// Reads one little-endian element byte by byte, so the array needs no alignment. With Width 2 and
// Index 1, bytes 2 and 3 holding 0x34 0x12 give 0x1234.
UINT64 ElementAt(CONST UINT8 *Array, UINTN Index, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN I = 0; I < Width; I++) Value |= (UINT64)Array[Index * Width + I] << (8 * I);
  return Value;
}

// The inverse of ElementAt; bits above Width bytes are dropped. The caller keeps Index below the
// capacity.
VOID SetElement(UINT8 *Array, UINTN Index, UINTN Width, UINT64 Value) {
  for (UINTN I = 0; I < Width; I++) Array[Index * Width + I] = (UINT8)(Value >> (8 * I));
}

// The option's value cut to the array's element width, so that it compares directly with
// ElementAt. Bytes the opcode does not hold count as 0.
UINT64 OptionValue(QuestionOption *Option, UINTN Width) {
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(Option->OptionOpCode);
  UINTN Length = Option->OptionOpCode->Header.Length > 6 ? Option->OptionOpCode->Header.Length - 6u : 0;
  UINT64 Value = 0;
  for (UINTN I = 0; I < Width && I < Length; I++) Value |= (UINT64)Op[6 + I] << (8 * I);
  return Value;
}

// Shows the same message as OneOfMismatch but changes no state; the ordered-list code calls
// HandBack once its array is ready.
VOID MismatchDialog() {
  CONST CHAR16 *Empty = EngineText(STR_ENGINE_EMPTY_LINE);
  EFI_INPUT_KEY Key = {};
  do {
    ShowDialog(&Key, Empty, EngineText(STR_ENGINE_OPTION_MISMATCH), EngineText(STR_ENGINE_PRESS_ENTER), Empty,
               NULL);
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
}

// Hands a corrected array back: Array (DataSize bytes, now the caller's) becomes the
// user input's new value.
VOID HandBack(FormDisplayStatement *Statement, UINT8 *Array) {
  gRestoreHighlight = TRUE;
  if (gUserInput == NULL) {
    // The array was passed with its ownership, so it is freed when nobody can take it.
    PoolFree(Array);
    return;
  }
  gUserInput->Chosen = Statement;
  gUserInput->NewValue = {};
  gUserInput->NewValue.Kind = Statement->Value.Kind;
  gUserInput->NewValue.Data = Array;
  // The corrected array was allocated with the size of the original, so that size is still right.
  gUserInput->NewValue.DataSize = Statement->Value.DataSize;
}

// The elements with an option, each "<text>" and CR, until a 0 element or the array's
// capacity (its maximum containers, and never more than its bytes hold). Without
// SkipErrors an element without option, or an option missing from an array that ends
// early, is corrected and handed back (EFI_NOT_FOUND); a missing value is appended only
// while the array has room.
EFI_STATUS OrderedListText(FormDisplayStatement *Statement, EFI_HII_HANDLE HiiHandle, CHAR16 *Text,
                           UINTN Size, BOOLEAN SkipErrors) {
  const QuestionValue &V = Statement->Value;
  // Not NULL here: QuestionValueText returns earlier for a list without options.
  QuestionOption *First = FirstOption(Statement);
  UINT8 Kind = OptionKind(First);
  // The first option's kind sets the element width for the whole array.
  UINTN Width = KindWidth(Kind);
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(Statement->OpCode);
  // Whole elements only: 10 bytes of a four-byte kind hold 2 elements, and the last 2 bytes are
  // ignored.
  UINTN Capacity = V.Data != NULL ? V.DataSize / Width : 0;
  // The limit byte is read only if the opcode is long enough to contain it, and it can only lower
  // the capacity. 0 sets no limit.
  if (Statement->OpCode->Length > 13 && Op[13] != 0 && Op[13] < Capacity) Capacity = Op[13];
  UINTN Count = 0;
  BOOLEAN Orphan = FALSE;
  for (; Count < Capacity; Count++) {
    QuestionValue Element = {};
    Element.Kind = Kind;
    UINT64 Value = ElementAt(V.Data, Count, Width);
    if (Value == 0) break;
    MemCopy(&Element.Scalar, &Value, Width);
    QuestionOption *Option = FindOptionForValue(Statement, &Element, HiiHandle);
    if (Option == NULL) {
      Orphan = TRUE;
      // The element still counts, so Count covers the whole used part of the array, unmatched
      // elements included.
      continue;
    }
    AppendOption(Text, Size, Option, HiiHandle);
    AppendMarked(Text, Size, u"\r");
  }
  if (Orphan && !SkipErrors) {
    MismatchDialog();
    // Zeroed, so places beyond the last option end the list. The array is rebuilt from the options
    // alone, which gives up the order the user had.
    UINT8 *Array = static_cast<UINT8 *>(PoolAllocZeroed(V.DataSize));
    if (Array == NULL) return EFI_OUT_OF_RESOURCES;
    UINTN Index = 0;
    for (LIST_ENTRY *Link = Statement->Options.ForwardLink; Link != &Statement->Options && Index < Capacity;
         Link = Link->ForwardLink)
      SetElement(Array, Index++, Width, OptionValue(BASE_CR(Link, QuestionOption, Link), Width));
    HandBack(Statement, Array);
    return EFI_NOT_FOUND;
  }
  // A full array has no room for a missing option, so none is looked for, not even for the text.
  if (Count >= Capacity) return EFI_SUCCESS;
  UINT8 *Array = NULL;
  // Length moves on with each appended value while Count stays, so options are compared with the
  // original elements only.
  UINTN Length = Count;
  for (LIST_ENTRY *Link = Statement->Options.ForwardLink; Link != &Statement->Options;
       Link = Link->ForwardLink) {
    QuestionOption *Option = BASE_CR(Link, QuestionOption, Link);
    UINT64 Value = OptionValue(Option, Width);
    BOOLEAN Present = FALSE;
    for (UINTN I = 0; I < Count && !Present; I++) Present = ElementAt(V.Data, I, Width) == Value;
    if (Present) continue;
    // The text lists missing options after the present ones. With options 1 and 2, the array {2,
    // 0, 0} gives the row of 2, then the row of 1.
    if (SkipErrors) {
      AppendOption(Text, Size, Option, HiiHandle);
      AppendMarked(Text, Size, u"\r");
      continue;
    }
    // Done at the first missing option only, so the dialog appears once and a complete list costs
    // no allocation.
    if (Array == NULL) {
      MismatchDialog();
      Array = static_cast<UINT8 *>(PoolAllocateCopy(V.DataSize, V.Data));
      if (Array == NULL) return EFI_OUT_OF_RESOURCES;
    }
    if (Length < Capacity) SetElement(Array, Length++, Width, Value);
  }
  if (Array == NULL) return EFI_SUCCESS;
  HandBack(Statement, Array);
  return EFI_NOT_FOUND;
}

}  // namespace

// Raised when a mismatch is handed back. The code here does not lower it again, so whoever acts on
// it has to reset it.
BOOLEAN gRestoreHighlight = FALSE;

// Size counts characters, terminator included. Field picks the part of a date or time: 0, 1, and
// anything else for the last. On success *Text is a pool string for the caller to free, or NULL if
// the question has no value text; on an error it stays NULL.
EFI_STATUS QuestionValueText(FormDisplayStatement *Statement, UINTN Field, EFI_HII_HANDLE HiiHandle,
                             UINTN Size, BOOLEAN SkipErrors, CHAR16 **Text) {
  *Text = NULL;
  if (Statement == NULL || Statement->OpCode == NULL || Size < 2) return EFI_INVALID_PARAMETER;
  UINT8 Code = Statement->OpCode->OpCode;
  const QuestionValue &V = Statement->Value;
  if (Code == EFI_IFR_PASSWORD_OP ||
      (Code != EFI_IFR_CHECKBOX_OP && Code != EFI_IFR_NUMERIC_OP && Code != EFI_IFR_DATE_OP &&
       Code != EFI_IFR_TIME_OP && Code != EFI_IFR_STRING_OP && Code != EFI_IFR_ONE_OF_OP &&
       Code != EFI_IFR_ORDERED_LIST_OP))
    return EFI_SUCCESS;
  // Also a precondition for the code below, which reads the first option without checking it.
  if ((Code == EFI_IFR_ONE_OF_OP || Code == EFI_IFR_ORDERED_LIST_OP) && FirstOption(Statement) == NULL)
    return EFI_SUCCESS;
  // Out frees the buffer on each early return; only the release at the end passes it to the
  // caller.
  zorn::PoolString Out = zorn::PoolAllocArray<CHAR16>(Size);
  if (!Out) return EFI_OUT_OF_RESOURCES;
  // WideFormat takes its limit in bytes, while Size and AppendMarked's callers count characters.
  UINTN Bytes = Size * sizeof(CHAR16);
  switch (Code) {
    case EFI_IFR_CHECKBOX_OP:
      WideFormat(Out.get(), Bytes, u"[%c]", V.Scalar.b ? u'X' : u' ');
      break;
    case EFI_IFR_NUMERIC_OP: {
      CHAR16 Number[NumberTextBytes / 2] = {};
      FormatNumber(Statement, Number);
      WideFormat(Out.get(), Bytes, u"[%s]", Number);
      break;
    }
    case EFI_IFR_DATE_OP: {
      EFI_HII_DATE Date;
      MemCopy(&Date, &V.Scalar, sizeof(Date));
      CHAR16 Part[8];
      if (Field == 0) {
        Date.Month == 0xFF ? WideFormat(Part, sizeof(Part), u"??")
                           : WideFormat(Part, sizeof(Part), u"%02d", Date.Month);
        WideFormat(Out.get(), Bytes, u"[%s/", Part);
      } else if (Field == 1) {
        Date.Day == 0xFF ? WideFormat(Part, sizeof(Part), u"??")
                         : WideFormat(Part, sizeof(Part), u"%02d", Date.Day);
        // The blanks align the parts when they are drawn separately: "[02/" fills four columns,
        // and the day with its slash three more, so the year starts after seven.
        WideFormat(Out.get(), Bytes, u"    %s/", Part);
      } else {
        Date.Year == 0x00FF ? WideFormat(Part, sizeof(Part), u"????")
                            : WideFormat(Part, sizeof(Part), u"%04d", Date.Year);
        WideFormat(Out.get(), Bytes, u"       %s]", Part);
      }
      break;
    }
    case EFI_IFR_TIME_OP: {
      EFI_HII_TIME Time;
      MemCopy(&Time, &V.Scalar, sizeof(Time));
      // Hour, minute and second share one path, as 0xFF means unknown for each of them.
      UINT8 Value = Field == 0 ? Time.Hour : Field == 1 ? Time.Minute : Time.Second;
      CHAR16 Part[8];
      Value == 0xFF ? WideFormat(Part, sizeof(Part), u"??") : WideFormat(Part, sizeof(Part), u"%02d", Value);
      WideFormat(Out.get(), Bytes, Field == 0 ? u"[%s:" : Field == 1 ? u"    %s:" : u"       %s]", Part);
      break;
    }
    case EFI_IFR_STRING_OP: {
      // The string's characters, never past its DataSize or the text buffer.
      UINTN Characters = V.Data != NULL ? V.DataSize / sizeof(CHAR16) : 0;
      CONST CHAR16 *Source = reinterpret_cast<CONST CHAR16 *>(V.Data);
      UINTN Length = 0;
      // Length + 1 < Size keeps a place for the terminator. With no data Characters is 0, so
      // Source is not read.
      while (Length < Characters && Length + 1 < Size && Source[Length] != 0) {
        Out[Length] = Source[Length];
        Length++;
      }
      Out[Length] = 0;
      if (Length == 0) WideFormat(Out.get(), Bytes, u"_");
      break;
    }
    case EFI_IFR_ONE_OF_OP: {
      QuestionOption *Option = FindOptionForValue(Statement, &V, HiiHandle);
      if (Option == NULL) {
        // Returns before any text is handed out. When only measuring, the first option stands in,
        // which is also the value a correction would pick.
        if (!SkipErrors) return OneOfMismatch(Statement, FirstOption(Statement));
        Option = FirstOption(Statement);
      }
      AppendOption(Out.get(), Size, Option, HiiHandle);
      break;
    }
    // Only ordered lists get here, as the check at the top lets no other opcode through.
    default: {
      EFI_STATUS Status = OrderedListText(Statement, HiiHandle, Out.get(), Size, SkipErrors);
      // Rows already appended are discarded with the buffer, so a corrected list yields no partial
      // text.
      if (EFI_ERROR(Status)) return Status;
      break;
    }
  }
  *Text = Out.release();
  return EFI_SUCCESS;
}
