// Number readers for argument text: decimal and hexadecimal, with overflow detection.
#include <Library/ShellLib.h>

#include "FoundationLibs.h"

namespace {

BOOLEAN IsDecimalDigit(CHAR16 Char) {
  return Char >= u'0' && Char <= u'9';
}
BOOLEAN IsBlank(CHAR16 Char) {
  return Char == u' ' || Char == u'\t';
}

UINT64 HexValueOf(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') return Char - u'0';
  if (Char >= u'a' && Char <= u'f') return Char - u'a' + 10;
  return Char - u'A' + 10;
}

// Reads the digits of a text already known to be a number (blanks skipped).
EFI_STATUS ReadDigits(CONST CHAR16 *Text, BOOLEAN Hex, BOOLEAN StopAtBlank, UINT64 *Value) {
  UINT64 Result = 0;
  while (IsBlank(*Text)) Text++;
  while (*Text == u'0') Text++;
  if (Hex) {
    // "0x" followed by a blank is no number; a plain zero before a blank (its digits
    // all skipped above) is 0.
    if (*Text == u'x' || *Text == u'X') {
      Text++;
      if (*Text == u' ') return EFI_INVALID_PARAMETER;
    }
    for (; CharIsHexDigit(*Text); Text++) {
      if (StopAtBlank && *Text == u' ') break;
      UINT64 Digit = HexValueOf(*Text);
      if (Result > (MAX_UINT64 - Digit) / 16) return EFI_DEVICE_ERROR;
      Result = Result * 16 + Digit;
    }
  } else {
    if (StopAtBlank && *Text == u' ') {
      *Value = 0;
      return EFI_SUCCESS;
    }
    for (; IsDecimalDigit(*Text); Text++) {
      UINT64 Digit = *Text - u'0';
      if (Result > (MAX_UINT64 - Digit) / 10) return EFI_DEVICE_ERROR;
      Result = Result * 10 + Digit;
    }
  }
  *Value = Result;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" BOOLEAN EFIAPI CharIsHexDigit(CHAR16 Char) {
  return (Char >= u'0' && Char <= u'9') || (Char >= u'A' && Char <= u'F') || (Char >= u'a' && Char <= u'f');
}

extern "C" BOOLEAN EFIAPI LooksLikeNumber(CONST CHAR16 *Text, BOOLEAN ForceHex, BOOLEAN StopAtBlank,
                                          BOOLEAN AllowColon) {
  if (Text == nullptr || *Text == 0) return FALSE;
  if (*Text == u'-') {
    Text++;
    if (*Text == 0) return FALSE;
  }
  BOOLEAN Hex = ForceHex;
  BOOLEAN SawZero = FALSE;
  while (*Text == u'0') {
    SawZero = TRUE;
    Text++;
  }
  if (*Text == u'x' || *Text == u'X') {
    if (!SawZero) return FALSE;
    Hex = TRUE;
    Text++;
  }
  for (; *Text != 0; Text++) {
    if (StopAtBlank && *Text == u' ') break;
    if (AllowColon && *Text == u':') continue;
    if (Hex ? !CharIsHexDigit(*Text) : !IsDecimalDigit(*Text)) return FALSE;
  }
  return TRUE;
}

extern "C" EFI_STATUS EFIAPI ParseNumberText(CONST CHAR16 *Text, UINT64 *Value, BOOLEAN ForceHex,
                                             BOOLEAN StopAtBlank) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN Hex = ForceHex;
  if (!LooksLikeNumber(Text, ForceHex, StopAtBlank, FALSE)) {
    if (ForceHex || !LooksLikeNumber(Text, TRUE, StopAtBlank, FALSE)) return EFI_INVALID_PARAMETER;
    Hex = TRUE;
  }
  while (*Text == u' ') Text++;
  if (*Text == 0 || !LooksLikeNumber(Text, Hex, StopAtBlank, FALSE)) return EFI_INVALID_PARAMETER;

  // A leading "-" is a signed number, which these readers do not produce a value for:
  // reading on would give 0 (or the magnitude) with success. The text counts as a
  // number for the "is it a number" question, but any value request is refused.
  BOOLEAN Negative = *Text == u'-';
  if (Negative) Text++;
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) Hex = TRUE;

  UINT64 Result = 0;
  EFI_STATUS Status = ReadDigits(Text, Hex, StopAtBlank, &Result);
  if (Value == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) return Status;
  if (Negative) return EFI_INVALID_PARAMETER;
  *Value = Result;
  return EFI_SUCCESS;
}

extern "C" BOOLEAN EFIAPI IsNumberString(CONST CHAR16 *Text, BOOLEAN ForceHex) {
  return ParseNumberText(Text, nullptr, ForceHex, FALSE) == EFI_NOT_FOUND;
}

extern "C" UINTN EFIAPI TextToUnsignedOrAllOnes(CONST CHAR16 *Text) {
  UINT64 Value = 0;
  if (EFI_ERROR(ParseNumberText(Text, &Value, FALSE, TRUE))) return MAX_UINTN;
  return Value;
}
