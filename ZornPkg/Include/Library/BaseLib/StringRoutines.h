// Measuring, comparing and searching NUL-terminated UCS-2 and ASCII strings.
// These routines have no status: a null string, an odd UCS-2 address or a string over
// the length limit is an assertion report.
#pragma once

#include <Base.h>

// The longest strings that the string routines accept, in characters.
inline constexpr UINTN PcdMaximumUnicodeStringLength = 1000000;
inline constexpr UINTN PcdMaximumAsciiStringLength = 1000000;

extern "C" {
// Characters before the terminator.
UINTN EFIAPI StrLen(CONST CHAR16 *String);
// (StrLen + 1) x 2: the bytes of the string with its terminator.
UINTN EFIAPI StrSize(CONST CHAR16 *String);
UINTN EFIAPI AsciiLength(CONST CHAR8 *String);

// 0 when equal, else the difference of the first pair of differing units taken as
// unsigned 16-bit values (FirstString minus SecondString).
INTN EFIAPI WideCompare(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString);
// As WideCompare over at most Length characters; 0 when Length is 0.
INTN EFIAPI WideCompareN(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length);
// The name some images use for WideCompareN.
INTN EFIAPI WideCompareNBody(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length);
// As WideCompareN for bytes; the difference is taken between the two bytes as signed
// 8-bit values.
INTN EFIAPI AsciiCompareN(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString, UINTN Length);
// Byte-wise up to the first difference or the terminator: 0 when equal, else the
// difference of the two bytes taken as unsigned 8-bit values.
INTN EFIAPI AsciiCompare(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString);

// The first occurrence of SearchString in String; String itself for an empty
// SearchString; null when there is none.
CHAR16 *EFIAPI StrStr(CONST CHAR16 *String, CONST CHAR16 *SearchString);

// TRUE for "0"-"9", "A"-"F", "a"-"f".
BOOLEAN EFIAPI IsHexDigitChar(CHAR16 Char);
// The value 0-15 of a hexadecimal digit (0 for any other character).
UINTN EFIAPI HexDigitValue(CHAR16 Char);
}
