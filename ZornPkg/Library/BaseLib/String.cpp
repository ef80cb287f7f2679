// Measuring, comparing and searching strings. Preconditions are asserted; after a
// report the routines still return a harmless result (a null string counts as empty).
#include <Library/BaseLib.h>

namespace {

BOOLEAN IsEvenAddress(CONST VOID *Address) {
  return (BOOLEAN)(((UINTN)Address & BIT0) == 0);
}

// The length of a string that is known to be longer than the limit: the limit has
// already been reported, the caller still gets the true length.
UINTN CountFrom(CONST CHAR16 *String, UINTN Length) {
  // The count resumes at Length because the bounded scan found no terminator before it.
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

}  // namespace

extern "C" {

UINTN EFIAPI StrLen(CONST CHAR16 *String) {
  ASSERT(String != NULL);
  ASSERT(IsEvenAddress(String));
  if (String == NULL) {
    return 0;
  }
  // One more than the limit is allowed so that a string of exactly the limit passes the assertion
  // below and a longer one does not.
  UINTN Length = StrnLenS(String, PcdMaximumUnicodeStringLength + 1);
  ASSERT(Length <= PcdMaximumUnicodeStringLength);
  if (Length > PcdMaximumUnicodeStringLength) {
    Length = CountFrom(String, Length);
  }
  return Length;
}

// Bytes including the terminator: u"abc" gives 8, and a null string gives 2 because StrLen counts
// it as empty.
UINTN EFIAPI StrSize(CONST CHAR16 *String) {
  return (StrLen(String) + 1) * sizeof(CHAR16);
}

UINTN EFIAPI AsciiLength(CONST CHAR8 *String) {
  ASSERT(String != NULL);
  if (String == NULL) {
    return 0;
  }
  UINTN Length = AsciiStrnLenS(String, PcdMaximumAsciiStringLength + 1);
  ASSERT(Length <= PcdMaximumAsciiStringLength);
  if (Length > PcdMaximumAsciiStringLength) {
    while (String[Length] != 0) {
      Length++;
    }
  }
  return Length;
}

INTN EFIAPI WideCompare(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString) {
  // StrSize includes the terminator, so the comparison with 0 is not the point: evaluating it runs
  // StrLen's assertions on null, alignment and length.
  ASSERT(StrSize(FirstString) != 0);
  ASSERT(StrSize(SecondString) != 0);
  if (FirstString == NULL || SecondString == NULL) {
    FirstString = FirstString == NULL ? u"" : FirstString;
    SecondString = SecondString == NULL ? u"" : SecondString;
  }
  // Testing only the first string for its end is enough: if the second ends sooner, its terminator
  // differs from the character opposite and stops the loop.
  while (*FirstString != 0 && *FirstString == *SecondString) {
    FirstString++;
    SecondString++;
  }
  // Both characters are widened before the subtraction, so the difference cannot wrap. The sign
  // gives the order and 0 means equal.
  return (INTN)(UINT16)*FirstString - (INTN)(UINT16)*SecondString;
}

INTN EFIAPI WideCompareN(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length) {
  // Answered before the pointers are examined, so comparing no characters raises no assertion even
  // for null strings.
  if (Length == 0) {
    return 0;
  }
  ASSERT(StrSize(FirstString) != 0);
  ASSERT(StrSize(SecondString) != 0);
  ASSERT(Length <= PcdMaximumUnicodeStringLength);
  if (FirstString == NULL || SecondString == NULL) {
    FirstString = FirstString == NULL ? u"" : FirstString;
    SecondString = SecondString == NULL ? u"" : SecondString;
  }
  // The loop stops with one character left to compare, because the return statement compares it.
  // For "abcd" and "abxy" with Length 2 it steps once, and the two "b" characters give 0.
  while (*FirstString != 0 && *FirstString == *SecondString && Length > 1) {
    FirstString++;
    SecondString++;
    Length--;
  }
  return (INTN)(UINT16)*FirstString - (INTN)(UINT16)*SecondString;
}

INTN EFIAPI WideCompareNBody(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length) {
  return WideCompareN(FirstString, SecondString, Length);
}

INTN EFIAPI AsciiCompareN(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString, UINTN Length) {
  if (Length == 0) {
    return 0;
  }
  ASSERT(AsciiLength(FirstString) <= PcdMaximumAsciiStringLength);
  ASSERT(AsciiLength(SecondString) <= PcdMaximumAsciiStringLength);
  ASSERT(Length <= PcdMaximumAsciiStringLength);
  if (FirstString == NULL || SecondString == NULL) {
    FirstString = FirstString == NULL ? "" : FirstString;
    SecondString = SecondString == NULL ? "" : SecondString;
  }
  while (*FirstString != 0 && *FirstString == *SecondString && Length > 1) {
    FirstString++;
    SecondString++;
    Length--;
  }
  // Characters count as signed here, so 0x80 is -128 and sorts before "A"; AsciiCompare takes them
  // as unsigned and sorts it after.
  return (INTN)(INT8)*FirstString - (INTN)(INT8)*SecondString;
}

INTN EFIAPI AsciiCompare(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString) {
  ASSERT(FirstString != NULL && SecondString != NULL);
  while (*FirstString != 0 && *FirstString == *SecondString) {
    FirstString++;
    SecondString++;
  }
  return (INTN)(UINT8)*FirstString - (INTN)(UINT8)*SecondString;
}

CHAR16 *EFIAPI StrStr(CONST CHAR16 *String, CONST CHAR16 *SearchString) {
  ASSERT(StrSize(String) != 0);
  ASSERT(StrSize(SearchString) != 0);
  if (String == NULL || SearchString == NULL) {
    return NULL;
  }
  // An empty search string matches at the start, even when String is empty and the loop below
  // would not run.
  if (*SearchString == 0) {
    return (CHAR16 *)String;
  }
  for (; *String != 0; String++) {
    CONST CHAR16 *Here = String;
    CONST CHAR16 *Wanted = SearchString;
    // The end of String also stops this loop, since its terminator cannot equal a nonzero wanted
    // character. After a mismatch the search restarts one character on, which finds "aab" in
    // "aaab" at index 1.
    while (*Wanted != 0 && *Here == *Wanted) {
      Here++;
      Wanted++;
    }
    if (*Wanted == 0) {
      return (CHAR16 *)String;
    }
  }
  return NULL;
}

BOOLEAN EFIAPI IsHexDigitChar(CHAR16 Char) {
  return (BOOLEAN)((Char >= u'0' && Char <= u'9') || (Char >= u'A' && Char <= u'F') ||
                   (Char >= u'a' && Char <= u'f'));
}

// Anything but a hexadecimal digit gives 0, just as "0" does, so callers test with IsHexDigitChar
// first.
UINTN EFIAPI HexDigitValue(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') {
    return (UINTN)(Char - u'0');
  }
  if (Char >= u'A' && Char <= u'F') {
    return (UINTN)(Char - u'A' + 10);
  }
  if (Char >= u'a' && Char <= u'f') {
    return (UINTN)(Char - u'a' + 10);
  }
  return 0;
}

}  // extern "C"
