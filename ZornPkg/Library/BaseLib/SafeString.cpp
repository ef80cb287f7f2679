// Bounded copies and the text readers. Every constraint check that fails is reported
// with its own text and then answers its status without touching the output.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "SafeStringCheck.h"

namespace {

// The spelling of a null pointer in the check texts of the reports.
// clang-format off
#define SAFE_STRING_NULL ((void *) 0)
// clang-format on

BOOLEAN IsEvenAddress(CONST VOID *Address) {
  // Null has a clear low bit and so passes, which leaves a null pointer to be reported by the
  // check written for it and not by the alignment assertion.
  return (BOOLEAN)(((UINTN)Address & BIT0) == 0);
}

BOOLEAN IsDecimalDigit(CHAR16 Char) {
  return (BOOLEAN)(Char >= u'0' && Char <= u'9');
}

// The checks every bounded copy into a wide destination makes before it measures the
// source, in this order; Length is checked only for the copies that take one.
EFI_STATUS CheckCopyArguments(CONST CHAR16 *Destination, UINTN DestMax, CONST VOID *Source, BOOLEAN HasLength,
                              UINTN Length) {
  // The order decides which failure is reported when several arguments are wrong: a null
  // Destination hides a zero DestMax, for instance. Source is a VOID pointer because
  // AsciiToWideChecked passes narrow text through the same checks. No check here reads either
  // buffer.
  SAFE_STRING_CHECK((Destination != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((Source != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((DestMax <= PcdMaximumUnicodeStringLength), EFI_INVALID_PARAMETER);
  if (HasLength) {
    SAFE_STRING_CHECK((Length <= PcdMaximumUnicodeStringLength), EFI_INVALID_PARAMETER);
  }
  SAFE_STRING_CHECK((DestMax != 0), EFI_INVALID_PARAMETER);
  return EFI_SUCCESS;
}

// The start shared by the number readers: the checks, the end pointer set to the
// start (nothing read yet), and String moved past leading blanks.
EFI_STATUS StartNumber(CONST CHAR16 *&String, CHAR16 **EndPointer, UINTN *Data) {
  // String is a reference, so skipping blanks below also moves the caller's own pointer to the
  // first character that matters.
  ASSERT(IsEvenAddress(String));
  SAFE_STRING_CHECK((String != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((Data != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  // Measuring one character past the limit tells a string of exactly the limit from a longer one:
  // both would answer the limit if the scan stopped there.
  SAFE_STRING_CHECK((StrnLenS(String, PcdMaximumUnicodeStringLength + 1) <= PcdMaximumUnicodeStringLength),
                    EFI_INVALID_PARAMETER);
  // This comes before the blanks are skipped, so the end pointer holds the untouched start until
  // the caller stores the final position.
  if (EndPointer != NULL) {
    *EndPointer = (CHAR16 *)String;
  }
  while (*String == u' ' || *String == u'\t') {
    String++;
  }
  return EFI_SUCCESS;
}

// The hexadecimal reader with its end pointer, shared by HexStringToUintnChecked and
// the IPv6 reader (which needs to know how many characters a group took).
EFI_STATUS HexStringToUintnWithEnd(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  EFI_STATUS Status = StartNumber(String, EndPointer, Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN SkippedZero = FALSE;
  // Leading zeros are skipped before the prefix test, so "0x1F", "00x1F" and "1F" all read as
  // 0x1F. SkippedZero records that an "x" found next has its zero in front.
  while (*String == u'0') {
    SkippedZero = TRUE;
    String++;
  }
  *Data = 0;
  if (*String == u'x' || *String == u'X') {
    if (!SkippedZero) {
      // An "x" in first place is no prefix: nothing is read.
      if (EndPointer != NULL) {
        *EndPointer = (CHAR16 *)String;
      }
      return EFI_SUCCESS;
    }
    String++;
  }
  while (IsHexDigitChar(*String)) {
    UINTN Digit = HexDigitValue(*String);
    // Testing before the shift keeps the value from losing its top bits. With a 64-bit UINTN,
    // 0x0FFFFFFFFFFFFFFF still takes another F and becomes MAX_UINTN, while 0x1000000000000000
    // takes no further digit. On overflow the result is pinned to MAX_UINTN and the end pointer
    // names the digit that did not fit.
    if (*Data > ((MAX_UINTN - Digit) >> 4)) {
      *Data = MAX_UINTN;
      if (EndPointer != NULL) {
        *EndPointer = (CHAR16 *)String;
      }
      return EFI_UNSUPPORTED;
    }
    *Data = (*Data << 4) + Digit;
    String++;
  }
  if (EndPointer != NULL) {
    *EndPointer = (CHAR16 *)String;
  }
  // Text without a digit also ends here: the value is 0 and the status is success, so a caller
  // that needs a number must test the first character itself.
  return EFI_SUCCESS;
}

// Reads one decimal item that must start with a digit and be at most Limit.
BOOLEAN ReadBoundedDecimal(CONST CHAR16 *&Cursor, UINTN Limit, UINTN *Value) {
  // The decimal reader would skip blanks and accept an empty number as 0. This test refuses both,
  // so "1. 2.3.4" and "1..2.3" are not addresses.
  if (!IsDecimalDigit(*Cursor)) {
    return FALSE;
  }
  CHAR16 *End = NULL;
  // A number too large for UINTN comes back as an error and a merely large one, such as 256
  // against a limit of 255, fails the comparison. Cursor moves only when both tests pass, but
  // Value may have been changed either way.
  if (EFI_ERROR(DecimalStringToUintnChecked(Cursor, &End, Value)) || *Value > Limit) {
    return FALSE;
  }
  Cursor = End;
  return TRUE;
}

EFI_STATUS ReadIpv4(CONST CHAR16 *String, EFI_IPv4_ADDRESS *Address, BOOLEAN AllowPrefix) {
  ASSERT(IsEvenAddress(String));
  SAFE_STRING_CHECK((String != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((Address != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  // The four numbers are gathered here first, so an address that breaks off halfway, such as
  // "10.0.1", leaves Address as it was.
  UINT8 Bytes[4];
  CONST CHAR16 *Cursor = String;
  for (UINTN Index = 0; Index < 4; Index++) {
    UINTN Value = 0;
    if (!ReadBoundedDecimal(Cursor, 255, &Value)) {
      return EFI_INVALID_PARAMETER;
    }
    Bytes[Index] = (UINT8)Value;
    // A dot is required after the first three numbers only; what follows the fourth is left for
    // the prefix loop and the final terminator test.
    if (Index < 3) {
      if (*Cursor != u'.') {
        return EFI_INVALID_PARAMETER;
      }
      Cursor++;
    }
  }
  while (*Cursor == u'/') {
    if (!AllowPrefix) {
      return EFI_INVALID_PARAMETER;
    }
    Cursor++;
    if (!IsDecimalDigit(*Cursor)) {
      break;  // a "/" with no digit after it ends the address
    }
    UINTN Prefix = 0;
    if (!ReadBoundedDecimal(Cursor, 32, &Prefix)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  MemCopy(Address->Addr, Bytes, sizeof(Bytes));
  return *Cursor == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace

extern "C" {

// Counts characters before the terminator but looks at no more than MaxSize of them. An answer
// equal to MaxSize means that no terminator was found in that range, and the copy and append
// routines rely on this to detect text that does not fit. A null string counts as empty.
UINTN EFIAPI StrnLenS(CONST CHAR16 *String, UINTN MaxSize) {
  ASSERT(IsEvenAddress(String));
  if (String == NULL || MaxSize == 0) {
    return 0;
  }
  UINTN Length = 0;
  if (!IsEvenAddress(String)) {
    // Reported above; measured without alignment so that the answer is still right.
    while (Length < MaxSize && LoadU16Unaligned((CONST UINT16 *)(CONST VOID *)(String + Length)) != 0) {
      Length++;
    }
    return Length;
  }
  while (Length < MaxSize && String[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN EFIAPI AsciiStrnLenS(CONST CHAR8 *String, UINTN MaxSize) {
  if (String == NULL || MaxSize == 0) {
    return 0;
  }
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Tells whether two byte ranges share a byte. The distance from the lower start to the higher one
// is compared with the size of the lower range. Ranges that only touch do not overlap: 16 bytes at
// 0x100 and a range at 0x110 are 16 apart, and 16 is not below 16. An empty range overlaps
// nothing.
BOOLEAN EFIAPI InternalSafeStringIsOverlap(VOID *Base1, UINTN Size1, VOID *Base2, UINTN Size2) {
  if (Size1 == 0 || Size2 == 0) {
    return FALSE;
  }
  UINTN First = (UINTN)Base1;
  UINTN Second = (UINTN)Base2;
  // Differences instead of end addresses: no range end can wrap.
  if (First <= Second) {
    return (BOOLEAN)(Second - First < Size1);
  }
  return (BOOLEAN)(First - Second < Size2);
}

// Sizes are given in characters here and doubled to bytes for the range test.
BOOLEAN EFIAPI InternalSafeStringNoStrOverlap(CHAR16 *Str1, UINTN Size1, CHAR16 *Str2, UINTN Size2) {
  return (BOOLEAN)!InternalSafeStringIsOverlap(Str1, Size1 * sizeof(CHAR16), Str2, Size2 * sizeof(CHAR16));
}

// clang-format off
EFI_STATUS EFIAPI WideCopyChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  ASSERT(IsEvenAddress(Destination));
  ASSERT(IsEvenAddress(Source));
  EFI_STATUS Status = CheckCopyArguments(Destination, DestMax, Source, FALSE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The scan is bounded by the room in Destination, so a long or unterminated source is read no
  // further than DestMax characters.
  UINTN SourceLen = StrnLenS(Source, DestMax);
  // Strictly greater, since the terminator needs a place too: with DestMax 4, "abc" measures 3 and
  // fits, while "abcd" measures 4 and is refused.
  SAFE_STRING_CHECK((DestMax > SourceLen), EFI_BUFFER_TOO_SMALL);
  // The whole capacity of Destination is compared, not just the part about to be written, so a
  // source lying in its unused tail is refused as well.
  SAFE_STRING_CHECK(InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1),
                    EFI_ACCESS_DENIED);
  MemCopy(Destination, Source, (SourceLen + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}

// Copies at most Length characters and terminates the result. A source longer than Length is cut
// short and still counts as success, provided Length is below DestMax.
EFI_STATUS EFIAPI WideCopyNChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length) {
  ASSERT(IsEvenAddress(Destination));
  ASSERT(IsEvenAddress(Source));
  EFI_STATUS Status = CheckCopyArguments(Destination, DestMax, Source, TRUE, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN SourceLen = StrnLenS(Source, MIN(DestMax, Length));
  // A Length below DestMax leaves room for the terminator by itself, so only a larger one needs
  // the source measured against the room. With DestMax 4 and the source "abcdef", Length 3 stores
  // "abc", but Length 4 measures 4 characters and is refused.
  if (Length >= DestMax) {
    SAFE_STRING_CHECK((DestMax > SourceLen), EFI_BUFFER_TOO_SMALL);
  }
  if (SourceLen > Length) {
    SourceLen = Length;
  }
  SAFE_STRING_CHECK(InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1),
                    EFI_ACCESS_DENIED);
  // SourceLen already stops at the first terminator within Length characters.
  MemCopy(Destination, Source, SourceLen * sizeof(CHAR16));
  // Written separately because a source cut at Length has no terminator at that position to copy.
  Destination[SourceLen] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WideAppendChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  ASSERT(IsEvenAddress(Destination));
  ASSERT(IsEvenAddress(Source));
  // Measured ahead of the argument checks. StrnLenS answers 0 for a null pointer or a zero
  // DestMax, so those two cases still reach the checks below.
  UINTN DestLen = StrnLenS(Destination, DestMax);
  EFI_STATUS Status = CheckCopyArguments(Destination, DestMax, Source, FALSE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The room is counted from the old terminator, which will be overwritten, to the end of the
  // buffer. With DestMax 8 and "abc" inside, CopyLen is 5: up to four new characters and a
  // terminator. It is 0 only when Destination has no terminator within DestMax, hence the separate
  // status.
  UINTN CopyLen = DestMax - DestLen;
  SAFE_STRING_CHECK((CopyLen != 0), EFI_BAD_BUFFER_SIZE);
  UINTN SourceLen = StrnLenS(Source, CopyLen);
  SAFE_STRING_CHECK((CopyLen > SourceLen), EFI_BUFFER_TOO_SMALL);
  SAFE_STRING_CHECK(InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1),
                    EFI_ACCESS_DENIED);
  // The first character lands on the old terminator and the source's own terminator closes the
  // joined string.
  MemCopy(Destination + DestLen, Source, (SourceLen + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WideAppendNChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length) {
  ASSERT(IsEvenAddress(Destination));
  ASSERT(IsEvenAddress(Source));
  UINTN DestLen = StrnLenS(Destination, DestMax);
  EFI_STATUS Status = CheckCopyArguments(Destination, DestMax, Source, TRUE, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN CopyLen = DestMax - DestLen;
  SAFE_STRING_CHECK((CopyLen != 0), EFI_BAD_BUFFER_SIZE);
  UINTN SourceLen = StrnLenS(Source, MIN(CopyLen, Length));
  // The reasoning of WideCopyNChecked applied to the remaining room: with CopyLen 5, a Length of 4
  // always fits, while a Length of 5 or more needs a source of at most four characters.
  if (Length >= CopyLen) {
    SAFE_STRING_CHECK((CopyLen > SourceLen), EFI_BUFFER_TOO_SMALL);
  }
  if (SourceLen > Length) {
    SourceLen = Length;
  }
  SAFE_STRING_CHECK(InternalSafeStringNoStrOverlap (Destination, DestMax, (CHAR16 *)Source, SourceLen + 1),
                    EFI_ACCESS_DENIED);
  MemCopy(Destination + DestLen, Source, SourceLen * sizeof(CHAR16));
  // The copied part may end at Length and not at a terminator, so the joined string is closed
  // here.
  Destination[DestLen + SourceLen] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AsciiToWideChecked(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  ASSERT(IsEvenAddress(Destination));
  EFI_STATUS Status = CheckCopyArguments(Destination, DestMax, Source, FALSE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN SourceLen = AsciiStrnLenS(Source, DestMax);
  SAFE_STRING_CHECK((DestMax > SourceLen), EFI_BUFFER_TOO_SMALL);
  // The generic byte test is used because the units differ: Destination takes two bytes for each
  // character and Source one.
  SAFE_STRING_CHECK(!InternalSafeStringIsOverlap (Destination, DestMax * sizeof(CHAR16), (VOID *)Source, SourceLen + 1),
                    EFI_ACCESS_DENIED);
  for (UINTN Index = 0; Index <= SourceLen; Index++) {
    // Going through UINT8 keeps a character above 0x7F from being sign-extended: 0xE9 becomes
    // 0x00E9 and not 0xFFE9. The loop bound includes SourceLen, which carries the terminator over.
    Destination[Index] = (CHAR16)(UINT8)Source[Index];
  }
  return EFI_SUCCESS;
}
// clang-format on

EFI_STATUS EFIAPI AsciiToWideCopy(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return AsciiToWideChecked(Source, Destination, DestMax);
}

// Reads an unsigned decimal number after optional blanks and stops at the first character that is
// not a digit. Trailing text is no error, so callers that care pass EndPointer and look at what it
// names. Text without digits reads as 0 with success.
EFI_STATUS EFIAPI DecimalStringToUintnChecked(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  EFI_STATUS Status = StartNumber(String, EndPointer, Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  while (*String == u'0') {
    String++;
  }
  *Data = 0;
  while (IsDecimalDigit(*String)) {
    UINTN Digit = (UINTN)(*String - u'0');
    // The test comes before the multiplication so that nothing wraps. With a 64-bit UINTN,
    // 1844674407370955161 still accepts the digit 5, giving MAX_UINTN, but a 6 lowers the bound to
    // 1844674407370955160 and is reported as overflow.
    if (*Data > (MAX_UINTN - Digit) / 10) {
      *Data = MAX_UINTN;
      if (EndPointer != NULL) {
        *EndPointer = (CHAR16 *)String;
      }
      return EFI_UNSUPPORTED;
    }
    *Data = *Data * 10 + Digit;
    String++;
  }
  if (EndPointer != NULL) {
    *EndPointer = (CHAR16 *)String;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HexStringToUintnChecked(CONST CHAR16 *String, UINTN *Data) {
  return HexStringToUintnWithEnd(String, NULL, Data);
}

// Length counts characters, two for each byte, and the text need not end there, which lets
// TextToGuid read one field out of a longer string.
EFI_STATUS EFIAPI HexTextToBytes(CONST CHAR16 *String, UINTN Length, UINT8 *Buffer, UINTN MaxBufferSize) {
  ASSERT(IsEvenAddress(String));
  SAFE_STRING_CHECK((String != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((Buffer != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((Length <= PcdMaximumUnicodeStringLength), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK(((Length % 2) == 0), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((MaxBufferSize >= Length / 2), EFI_BUFFER_TOO_SMALL);
  // Every character is checked before the first byte is written; the check stops at
  // the first non-digit, so a terminator inside Length is never passed.
  for (UINTN Index = 0; Index < Length; Index++) {
    if (!IsHexDigitChar(String[Index])) {
      return EFI_UNSUPPORTED;
    }
  }
  for (UINTN Index = 0; Index < Length; Index += 2) {
    // The first digit of a pair is the high half: "1F" gives (1 << 4) | 15, or 0x1F.
    Buffer[Index / 2] = (UINT8)((HexDigitValue(String[Index]) << 4) | HexDigitValue(String[Index + 1]));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextToGuid(CONST CHAR16 *String, EFI_GUID *Guid) {
  ASSERT(IsEvenAddress(String));
  SAFE_STRING_CHECK((String != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((Guid != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  // Fields in text order: start character and number of digits; a "-" follows each
  // of the first four.
  static CONST UINT8 kFieldStart[] = {0, 9, 14, 19, 24};
  // Half of each count is the number of bytes a field gives: 4 + 2 + 2 + 2 + 6 fill Bytes exactly.
  static CONST UINT8 kFieldDigits[] = {8, 4, 4, 4, 12};
  UINT8 Bytes[16];
  UINTN ByteIndex = 0;
  for (UINTN Field = 0; Field < ARRAY_SIZE(kFieldStart); Field++) {
    // The digits must be checked before the "-" behind them is read. A string that ends early
    // fails in this call or at the separator test, so the start of the next field is never reached
    // beyond the terminator. Any failure becomes EFI_UNSUPPORTED.
    if (HexTextToBytes(String + kFieldStart[Field], kFieldDigits[Field], Bytes + ByteIndex,
                       sizeof(Bytes) - ByteIndex) != EFI_SUCCESS) {
      return EFI_UNSUPPORTED;
    }
    ByteIndex += kFieldDigits[Field] / 2;
    if (Field < 4 && String[kFieldStart[Field] + kFieldDigits[Field]] != u'-') {
      return EFI_UNSUPPORTED;
    }
  }
  EFI_GUID Value;
  // The text gives the most significant byte first, so the three numeric fields are assembled by
  // shifting and do not depend on the byte order of the machine: "01020304" becomes 0x01020304.
  // Data4 is a plain byte array and keeps the text order.
  Value.Data1 = ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | Bytes[3];
  Value.Data2 = (UINT16)((Bytes[4] << 8) | Bytes[5]);
  Value.Data3 = (UINT16)((Bytes[6] << 8) | Bytes[7]);
  MemCopy(Value.Data4, Bytes + 8, 8);
  GuidCopy(Guid, &Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextToIpv4Address(CONST CHAR16 *String, EFI_IPv4_ADDRESS *Address) {
  return ReadIpv4(String, Address, TRUE);
}

EFI_STATUS EFIAPI TextToIpv4AddressNoPrefix(CONST CHAR16 *String, EFI_IPv4_ADDRESS *Address) {
  return ReadIpv4(String, Address, FALSE);
}

EFI_STATUS EFIAPI TextToIpv6Address(CONST CHAR16 *String, EFI_IPv6_ADDRESS *Address) {
  ASSERT(IsEvenAddress(String));
  SAFE_STRING_CHECK((String != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK((Address != SAFE_STRING_NULL), EFI_INVALID_PARAMETER);
  // Bytes holds the groups in the order read, without the gap that "::" stands for. ByteIndex
  // counts the bytes filled and CompressStart remembers where the gap belongs.
  UINT8 Bytes[16];
  UINTN ByteIndex = 0;
  UINTN CompressStart = 16;  // 16 while no "::" was met
  BOOLEAN ExpectPrefix = FALSE;
  CONST CHAR16 *Cursor = String;

  // The bound includes 16 because a prefix after the eighth group is read in one more round.
  while (ByteIndex <= 16) {
    if (!IsHexDigitChar(*Cursor)) {
      // Only the second ":" of a "::" may stand where a group is expected, and only once, before
      // any prefix and while bytes are still missing.
      if (*Cursor != u':' || ExpectPrefix || CompressStart != 16 || ByteIndex == 16) {
        return EFI_INVALID_PARAMETER;
      }
      CompressStart = ByteIndex;
      if (ByteIndex == 0) {
        // A leading "::": a single leading ":" is refused.
        if (Cursor[1] != u':') {
          return EFI_INVALID_PARAMETER;
        }
        Cursor += 2;
      } else {
        Cursor += 1;  // the first ":" of the pair went with the group before
      }
    }
    // Cursor may have moved past a "::", so it is tested again. The address may end here, as in
    // "fe80::", or go straight on to a prefix, as in "fe80::/10".
    if (!IsHexDigitChar(*Cursor)) {
      if (*Cursor == u'/') {
        if (CompressStart != ByteIndex) {
          return EFI_INVALID_PARAMETER;
        }
        ExpectPrefix = TRUE;
        Cursor++;
        continue;
      }
      break;
    }
    CHAR16 *End = NULL;
    UINTN Value = 0;
    if (ExpectPrefix) {
      // A hexadecimal letter gets past the tests above, so the prefix needs its own decimal test.
      // Its value is checked against 128 and not stored.
      if (!IsDecimalDigit(*Cursor) || EFI_ERROR(DecimalStringToUintnChecked(Cursor, &End, &Value)) ||
          Value > 128) {
        return EFI_INVALID_PARAMETER;
      }
      Cursor = End;
      break;
    }
    // The length limit counts leading zeros too, so "00001" is refused although its value is
    // small. Four hexadecimal digits also guarantee that Value fits the two bytes stored below,
    // high byte first.
    if (ByteIndex >= 16 || EFI_ERROR(HexStringToUintnWithEnd(Cursor, &End, &Value)) || End - Cursor > 4) {
      return EFI_INVALID_PARAMETER;
    }
    Bytes[ByteIndex++] = (UINT8)(Value >> 8);
    Bytes[ByteIndex++] = (UINT8)Value;
    Cursor = End;
    if (*Cursor == u'/') {
      ExpectPrefix = TRUE;
      Cursor++;
    } else if (*Cursor == u':') {
      // A ":" after the eighth group is left unread, so the terminator test at the end refuses it.
      if (ByteIndex == 16) {
        break;
      }
      Cursor++;
    } else {
      break;
    }
  }

  // Eight groups leave no room for a gap and fewer need one, so a full address with "::" and a
  // short one without it are both refused.
  if ((ByteIndex == 16 && CompressStart != 16) || (ByteIndex < 16 && CompressStart == 16)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Result[16] = {};
  MemCopy(Result, Bytes, CompressStart);
  // The groups after the gap are moved to the end and the zeros of Result fill the middle. For
  // "2001:db8::1", CompressStart is 4 and ByteIndex 6, so four bytes stay in front and two go to
  // offset 14. Without a gap CompressStart is 16 and the copy above has already moved everything.
  UINTN After = ByteIndex - (CompressStart == 16 ? ByteIndex : CompressStart);
  if (CompressStart != 16) {
    MemCopy(Result + 16 - After, Bytes + CompressStart, After);
  }
  MemCopy(Address->Addr, Result, sizeof(Result));
  return *Cursor == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // extern "C"
