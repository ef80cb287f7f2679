// Numeric, date and time input. Typing builds the value digit by digit in an empty
// field, refusing a digit that would leave the range; '+' and '-' step the value,
// wrapping at the limits. All arithmetic is checked before it is done, so that no
// digit or step can wrap a 64-bit value into the range.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "QuestionInput.h"
#include "Vintrel.h"

namespace {

constexpr UINT8 DisplayMask = 0x30;
constexpr UINT8 DisplaySigned = 0x00;
constexpr UINT8 DisplayHex = 0x20;
constexpr UINT8 DigitsBySize[4] = {3, 5, 10, 20};
constexpr UINTN MostDigits = 21;
constexpr UINTN InputAttribute = 0x07;

// Where the value may go.
struct Bounds {
  UINT64 Minimum;
  UINT64 Maximum;
  UINT64 Step;
  UINTN Width;  // bytes of a numeric's value
  UINTN Digits;
  UINTN EraseWidth;
  BOOLEAN Signed;  // signed decimal display: values compare as signed
  BOOLEAN Hex;
  BOOLEAN Numeric;
};

UINT64 WidthMask(UINTN Width) {
  return Width >= 8 ? ~(UINT64)0 : ((UINT64)1 << (8 * Width)) - 1;
}

UINT64 SignExtend(UINT64 Value, UINTN Width) {
  if (Width >= 8) return Value;
  UINT64 Sign = (UINT64)1 << (8 * Width - 1);
  Value &= WidthMask(Width);
  return (Value & Sign) != 0 ? Value | ~WidthMask(Width) : Value;
}

UINT64 ReadLittle(CONST UINT8 *Bytes, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN I = 0; I < Width; I++) Value |= (UINT64)Bytes[I] << (8 * I);
  return Value;
}

BOOLEAN Below(const Bounds &B, UINT64 A, UINT64 C) {
  return B.Signed ? (INT64)A < (INT64)C : A < C;
}

BOOLEAN LeapYear(UINT16 Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

UINT8 DaysInMonth(UINT16 Year, UINT8 Month) {
  switch (Month) {
    case 2:
      return LeapYear(Year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

// The limits of the record's numeric or field and its current value.
EFI_STATUS BoundsOf(const MenuOption *Option, Bounds *B, UINT64 *Value) {
  const FormDisplayStatement *S = Option->Statement;
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(S->OpCode);
  *B = {};
  B->Step = 1;
  B->Width = 1;
  B->Digits = 2;
  switch (S->OpCode->OpCode) {
    case EFI_IFR_DATE_OP: {
      EFI_HII_DATE Date;
      MemCopy(&Date, &S->Value.Scalar, sizeof(Date));
      if (Option->Field == 0) {
        *B = {1, 12, 1, 1, 2, 4, FALSE, FALSE, FALSE};
        *Value = Date.Month;
      } else if (Option->Field == 1) {
        *B = {1, DaysInMonth(Date.Year, Date.Month), 1, 1, 2, 3, FALSE, FALSE, FALSE};
        *Value = Date.Day;
      } else {
        *B = {1, 0xFFFF, 1, 2, 4, 5, FALSE, FALSE, FALSE};
        *Value = Date.Year;
      }
      return EFI_SUCCESS;
    }
    case EFI_IFR_TIME_OP: {
      EFI_HII_TIME Time;
      MemCopy(&Time, &S->Value.Scalar, sizeof(Time));
      UINTN Field = Option->Field < 3 ? Option->Field : 2;
      *B = {0, Field == 0 ? 23u : 59u, 1, 1, 2, Field == 0 ? 4u : 3u, FALSE, FALSE, FALSE};
      *Value = Field == 0 ? Time.Hour : Field == 1 ? Time.Minute : Time.Second;
      return EFI_SUCCESS;
    }
    case EFI_IFR_NUMERIC_OP:
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  constexpr UINTN DataOffset = OFFSET_OF(EFI_IFR_NUMERIC, data);
  if (S->OpCode->Length < DataOffset) return EFI_INVALID_PARAMETER;
  UINT8 Flags = Op[DataOffset - 1];
  UINTN SizeIndex = Flags & EFI_IFR_NUMERIC_SIZE;
  UINTN Width = (UINTN)1 << SizeIndex;
  if (S->OpCode->Length < DataOffset + 3 * Width) return EFI_INVALID_PARAMETER;
  UINT8 Display = Flags & DisplayMask;
  if (Display == DisplayMask) return EFI_UNSUPPORTED;
  B->Numeric = TRUE;
  B->Width = Width;
  B->Signed = Display == DisplaySigned;
  B->Hex = Display == DisplayHex;
  B->Minimum = ReadLittle(Op + DataOffset, Width);
  B->Maximum = ReadLittle(Op + DataOffset + Width, Width);
  B->Step = ReadLittle(Op + DataOffset + 2 * Width, Width);
  *Value = ReadLittle(reinterpret_cast<CONST UINT8 *>(&S->Value.Scalar), Width);
  if (B->Signed) {
    B->Minimum = SignExtend(B->Minimum, Width);
    B->Maximum = SignExtend(B->Maximum, Width);
    *Value = SignExtend(*Value, Width);
  }
  // No maximum: the largest value the question's size holds.
  if (B->Maximum == 0) B->Maximum = B->Signed ? WidthMask(Width) >> 1 : WidthMask(Width);
  B->Digits = B->Hex ? 2 * Width : DigitsBySize[SizeIndex] + (B->Signed ? 1u : 0u);
  if (B->Digits > MostDigits) B->Digits = MostDigits;
  B->EraseWidth = gLayout.ValueSpan;
  return EFI_SUCCESS;
}

// One step up or down; past a limit the value goes to that limit, or, when it is
// already there, to the other one. Differences are taken in 64 bits without sign,
// which is exact once the order of the two values is known.
UINT64 Stepped(const Bounds &B, UINT64 Value, BOOLEAN Up) {
  if (Up) {
    BOOLEAN Passes = Below(B, B.Maximum, Value) || B.Maximum - Value < B.Step;
    if (!Passes) return Value + B.Step;
    return Below(B, Value, B.Maximum) ? B.Maximum : B.Minimum;
  }
  BOOLEAN Stays = !Below(B, Value, B.Minimum) && Value - B.Minimum >= B.Step;
  if (Stays) return Value - B.Step;
  return Below(B, B.Minimum, Value) ? B.Minimum : B.Maximum;
}

// Whether a typed magnitude (negated when Negative) keeps within the limit typing
// checks: the maximum, or for a negative value the minimum.
BOOLEAN TypedFits(const Bounds &B, UINT64 Magnitude, BOOLEAN Negative) {
  if (!Negative) {
    if (B.Signed && (INT64)B.Maximum < 0) return FALSE;
    return Magnitude <= B.Maximum;
  }
  if ((INT64)B.Minimum > 0) return FALSE;
  return Magnitude <= (UINT64)0 - B.Minimum;  // |minimum|, exact for the most negative
}

// The accept test: the other limit.
BOOLEAN Acceptable(const Bounds &B, UINT64 Value, BOOLEAN Negative) {
  if (B.Signed) return Negative ? (INT64)Value <= (INT64)B.Maximum : (INT64)Value >= (INT64)B.Minimum;
  return Value >= B.Minimum;
}

INTN DigitOf(CHAR16 Char, BOOLEAN Hex) {
  if (Char >= u'0' && Char <= u'9') return Char - u'0';
  if (!Hex) return -1;
  if (Char >= u'A' && Char <= u'F') return Char - u'A' + 10;
  if (Char >= u'a' && Char <= u'f') return Char - u'a' + 10;
  return -1;
}

VOID SetAttribute(UINTN Attribute) {
  gST->ConOut->SetAttribute(gST->ConOut, Attribute);
}

// The new value into the user input: the statement's value with the field replaced.
VOID StoreValue(const MenuOption *Option, const Bounds &B, UINT64 Value, FormDisplayUserInput *UserInput) {
  const FormDisplayStatement *S = Option->Statement;
  QuestionValue &New = UserInput->NewValue;
  New = {};
  New.Kind = S->Value.Kind;
  New.Scalar = S->Value.Scalar;
  switch (S->OpCode->OpCode) {
    case EFI_IFR_DATE_OP: {
      EFI_HII_DATE Date;
      MemCopy(&Date, &New.Scalar, sizeof(Date));
      if (Option->Field == 0) {
        Date.Month = (UINT8)Value;
        if (Date.Day > DaysInMonth(Date.Year, Date.Month)) Date.Day = DaysInMonth(Date.Year, Date.Month);
      } else if (Option->Field == 1) {
        Date.Day = (UINT8)Value;
      } else {
        Date.Year = (UINT16)Value;
        if (Date.Day > DaysInMonth(Date.Year, Date.Month)) Date.Day = 1;
      }
      MemCopy(&New.Scalar, &Date, sizeof(Date));
      return;
    }
    case EFI_IFR_TIME_OP: {
      EFI_HII_TIME Time;
      MemCopy(&Time, &New.Scalar, sizeof(Time));
      (Option->Field == 0 ? Time.Hour : Option->Field == 1 ? Time.Minute : Time.Second) = (UINT8)Value;
      MemCopy(&New.Scalar, &Time, sizeof(Time));
      return;
    }
    default:
      New.Scalar.u64 = Value & WidthMask(B.Width);
      return;
  }
}

// The field after a step: blanks over the old text, then the new value in the input
// attribute.
VOID DrawStepped(const MenuOption *Option, const Bounds &B, UINT64 Value) {
  SetAttribute(STATEMENT_ATTRIBUTE);
  PrintCore(B.EraseWidth, Option->ValueCol, Option->Row, u"");
  SetAttribute(InputAttribute);
  UINTN Column = Option->ValueCol;
  if (B.Numeric) {
    FormDisplayStatement Copy = *Option->Statement;
    MemCopy(&Copy.Value.Scalar, &Value, sizeof(Value));
    CHAR16 Number[NumberTextBytes / 2] = {};
    FormatNumber(&Copy, Number);
    PrintCore(0, Column, Option->Row, u"[%s]", Number);
    return;
  }
  BOOLEAN Date = Option->Statement->OpCode->OpCode == EFI_IFR_DATE_OP;
  CHAR16 Separator = Date ? u'/' : u':';
  if (Option->Field == 0) {
    PrintCore(0, Column, Option->Row, u"[%02d%c", (UINTN)Value, Separator);
  } else if (Option->Field == 1) {
    PrintCore(0, Column, Option->Row, u"%02d%c", (UINTN)Value, Separator);
  } else if (Date) {
    PrintCore(0, Column, Option->Row, u"%04d]", (UINTN)Value);
  } else {
    PrintCore(0, Column, Option->Row, u"%02d]", (UINTN)Value);
  }
}

// The empty field typing starts from; returns the column of the first digit.
UINTN DrawEmptyField(const MenuOption *Option, const Bounds &B) {
  SetAttribute(STATEMENT_ATTRIBUTE);
  PrintCore(B.EraseWidth, Option->ValueCol, Option->Row, u"");
  SetAttribute(InputAttribute);
  UINTN Column = Option->ValueCol;
  CHAR16 Field[MostDigits + 3];
  UINTN At = 0;
  BOOLEAN Date = Option->Statement->OpCode->OpCode == EFI_IFR_DATE_OP;
  if (B.Numeric || Option->Field == 0) Field[At++] = u'[';
  for (UINTN I = 0; I < B.Digits; I++) Field[At++] = u' ';
  if (B.Numeric || Option->Field == 2) {
    Field[At++] = u']';
  } else {
    Field[At++] = Date ? u'/' : u':';
  }
  Field[At] = 0;
  PutText(Column, Option->Row, Field);
  return B.Numeric || Option->Field == 0 ? Column + 1 : Column;
}

VOID InputError(BOOLEAN Shown) {
  ShowStatusIndicator(STATUS_INPUT_ERROR, Shown);
  SetAttribute(InputAttribute);
}

}  // namespace

EFI_STATUS NumericInput(MenuOption *Option, FormDisplayUserInput *UserInput, UINT16 Direction) {
  if (Option == NULL || UserInput == NULL) return EFI_INVALID_PARAMETER;
  Bounds B;
  UINT64 Value = 0;
  EFI_STATUS Status = BoundsOf(Option, &B, &Value);
  if (EFI_ERROR(Status)) return Status;

  if (Direction == AdjustIncrease || Direction == AdjustDecrease) {
    if (B.Step == 0) return EFI_UNSUPPORTED;
    Value = Stepped(B, Value, Direction == AdjustIncrease);
    DrawStepped(Option, B, Value);
    InputError(FALSE);
    StoreValue(Option, B, Value, UserInput);
    return EFI_SUCCESS;
  }

  UINTN Column = DrawEmptyField(Option, B);
  UINT64 Previous[MostDigits] = {};
  UINTN Count = 0;
  BOOLEAN Negative = FALSE;
  BOOLEAN MinusShown = FALSE;
  UINT64 Magnitude = 0;
  UINTN Base = B.Hex ? 16 : 10;
  for (;;) {
    EFI_INPUT_KEY Key = {};
    ReadKeyWaiting(&Key);
    BOOLEAN Accept = FALSE;
    if (Key.UnicodeChar == 0) {
      switch (Key.ScanCode) {
        case SCAN_ESC:
          InputError(FALSE);
          return EFI_DEVICE_ERROR;
        case SCAN_UP:
        case SCAN_DOWN:
        case SCAN_LEFT:
        case SCAN_RIGHT:
          Accept = TRUE;
          break;
        default:
          continue;
      }
    } else if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      Accept = TRUE;
    } else if (Key.UnicodeChar == u'+' || Key.UnicodeChar == u'-') {
      if (!B.Signed) {
        Accept = TRUE;
      } else if (Key.UnicodeChar == u'-' && !MinusShown && Count == 0) {
        // The sign comes before the digits only.
        MinusShown = Negative = TRUE;
        PutChar(Column++, Option->Row, u'-');
        continue;
      } else {
        continue;
      }
    } else if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (Count > 0) {
        Count--;
        Magnitude = Count > 0 ? Previous[Count - 1] : 0;
        InputError(FALSE);
        PutChar(--Column, Option->Row, u' ');
      } else if (MinusShown) {
        MinusShown = Negative = FALSE;
        PutChar(--Column, Option->Row, u' ');
      }
      continue;
    } else {
      INTN Digit = DigitOf(Key.UnicodeChar, B.Hex);
      if (Digit < 0) {
        InputError(TRUE);
        continue;
      }
      if (Count >= B.Digits) continue;
      // value x base + digit, refused before it could wrap.
      BOOLEAN Fits = Magnitude <= (~(UINT64)0 - (UINT64)Digit) / Base;
      UINT64 Next = Fits ? Magnitude * Base + (UINT64)Digit : 0;
      if (!Fits || !TypedFits(B, Next, Negative)) {
        InputError(TRUE);
        continue;
      }
      InputError(FALSE);
      Magnitude = Next;
      Previous[Count++] = Magnitude;
      PutChar(Column++, Option->Row, Key.UnicodeChar);
      continue;
    }
    if (!Accept) continue;
    UINT64 Result = Negative ? (UINT64)0 - Magnitude : Magnitude;
    if (!Acceptable(B, Result, Negative)) {
      InputError(TRUE);
      continue;
    }
    InputError(FALSE);
    StoreValue(Option, B, Result, UserInput);
    return EFI_SUCCESS;
  }
}
