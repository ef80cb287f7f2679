// The form buffer's text fields: bounded reads and writes, the address, LUN and ISID
// texts and the attempt lists of the keywords.
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>

#include "IScsiFormInternal.h"

// Converts between the form's fixed-size CHAR16 fields, which may be full with no terminator, and
// plain values. The reading side measures a field with the bounded scan here before it copies or
// parses. The formatting side builds its text in a local buffer and hands it to IScsiFieldWrite,
// which cuts it to fit and zero-fills the rest. Parsers report bad input through EFI_STATUS, and
// nothing here keeps state between calls.
UINTN IScsiFieldLength(CONST CHAR16 *Field, UINTN Chars) {
  UINTN Length = 0;
  while (Length < Chars && Field[Length] != 0) Length++;
  return Length;
}

// Out needs room for Chars + 1 characters: a full field has no NUL of its own, and one is added
// here.
VOID IScsiFieldRead(CONST CHAR16 *Field, UINTN Chars, CHAR16 *Out) {
  UINTN Length = IScsiFieldLength(Field, Chars);
  MemCopy(Out, Field, Length * sizeof(CHAR16));
  Out[Length] = 0;
}

// Stores at most Chars - 1 characters so that a NUL follows the text; a null Text clears the
// field. With Chars 4, "abcdef" is stored as a, b, c, 0.
VOID IScsiFieldWrite(CHAR16 *Field, UINTN Chars, CONST CHAR16 *Text) {
  if (Chars == 0) return;
  UINTN Length = 0;
  while (Text != nullptr && Length + 1 < Chars && Text[Length] != 0) {
    Field[Length] = Text[Length];
    Length++;
  }
  // Zeroes the whole tail, not just one terminator, so nothing of a longer earlier text stays in
  // the buffer.
  for (UINTN At = Length; At < Chars; At++) Field[At] = 0;
}

VOID IScsiFieldWriteAscii(CHAR16 *Field, UINTN Chars, CONST CHAR8 *Text) {
  if (Chars == 0) return;
  UINTN Length = 0;
  while (Text != nullptr && Length + 1 < Chars && Text[Length] != 0) {
    // The cast through UINT8 keeps a signed CHAR8 from being sign-extended: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    Field[Length] = (UINT8)Text[Length];
    Length++;
  }
  for (UINTN At = Length; At < Chars; At++) Field[At] = 0;
}

EFI_STATUS IScsiFieldToAscii(CONST CHAR16 *Field, UINTN Chars, CHAR8 *Out, UINTN OutSize) {
  if (OutSize == 0) return EFI_BUFFER_TOO_SMALL;
  Out[0] = 0;
  UINTN Length = IScsiFieldLength(Field, Chars);
  // Equal is already too long, because the NUL needs the last byte of Out.
  if (Length >= OutSize) return EFI_BUFFER_TOO_SMALL;
  for (UINTN At = 0; At < Length; At++) {
    // Each character must fit in one byte. Out is emptied again so that the caller is not left
    // with half a text.
    if (Field[At] > 0xFF) {
      Out[0] = 0;
      return EFI_INVALID_PARAMETER;
    }
    Out[At] = (CHAR8)Field[At];
  }
  Out[Length] = 0;
  return EFI_SUCCESS;
}

VOID IScsiIp4ToField(CONST EFI_IPv4_ADDRESS *Address, CHAR16 *Field, UINTN Chars) {
  CHAR16 Text[16];
  WideFormat(Text, sizeof(Text), u"%d.%d.%d.%d", (UINTN)Address->Addr[0], (UINTN)Address->Addr[1],
             (UINTN)Address->Addr[2], (UINTN)Address->Addr[3]);
  IScsiFieldWrite(Field, Chars, Text);
}

VOID IScsiIp6ToField(CONST EFI_IPv6_ADDRESS *Address, CHAR16 *Field, UINTN Chars) {
  UINT16 Group[8];
  for (UINTN At = 0; At < 8; At++)
    Group[At] = (UINT16)(Address->Addr[2 * At] << 8 | Address->Addr[2 * At + 1]);
  // The first run of zero groups (two or more, or the only one) becomes "::".
  INTN RunStart = -1, RunLength = 0;
  for (UINTN At = 0; At < 8;) {
    if (Group[At] != 0) {
      At++;
      continue;
    }
    UINTN End = At;
    while (End < 8 && Group[End] == 0) End++;
    if (RunStart < 0) {
      RunStart = (INTN)At;
      RunLength = (INTN)(End - At);
      break;
    }
    At = End;
  }
  // Eight groups of four digits and seven colons make 39 characters, so the text and its NUL fit.
  CHAR16 Text[48];
  UINTN Used = 0;
  for (UINTN At = 0; At < 8; At++) {
    // The group before the run has already written its own colon, so one more completes "::"; a
    // run starting at group 0 has none before it and writes both. For groups 2001, db8, five zeros
    // and 1, "2001:db8:" gains ":" and then "1".
    if ((INTN)At == RunStart) {
      Text[Used++] = u':';
      if (At == 0) Text[Used++] = u':';
      // The loop's own At++ makes the last step: a run of five at group 2 sets At to 6, and the
      // next pass is group 7.
      At += (UINTN)RunLength - 1;
      continue;
    }
    // Lower-case digits without leading zeros.
    static CONST CHAR16 kLower[] = u"0123456789abcdef";
    bool Started = false;
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
      UINTN Digit = (Group[At] >> Shift) & 0xF;
      // Shift 0 is exempt so that a zero group still prints one digit; 0x0db8 loses just its
      // leading zero.
      if (Digit == 0 && !Started && Shift != 0) continue;
      Started = true;
      Text[Used++] = kLower[Digit];
    }
    if (At != 7) Text[Used++] = u':';
  }
  Text[Used] = 0;
  IScsiFieldWrite(Field, Chars, Text);
}

VOID IScsiLunToField(CONST UINT8 *Lun, CHAR16 *Field, UINTN Chars) {
  UINTN Last = 0;
  UINT16 Group[4];
  for (UINTN At = 0; At < 4; At++) {
    Group[At] = (UINT16)(Lun[2 * At] << 8 | Lun[2 * At + 1]);
    // Trailing zero groups are dropped, inner ones kept: groups 1, 0, 2, 0 give "1-0-2", and an
    // all-zero LUN gives "0".
    if (Group[At] != 0) Last = At;
  }
  CHAR16 Text[24];
  UINTN Used = 0;
  for (UINTN At = 0; At <= Last; At++) {
    if (At != 0) Text[Used++] = u'-';
    Used += WideFormat(Text + Used, sizeof(Text) - Used * sizeof(CHAR16), u"%X", (UINTN)Group[At]);
  }
  Text[Used] = 0;
  IScsiFieldWrite(Field, Chars, Text);
}

VOID IScsiIsidToField(CONST UINT8 *Isid, CHAR16 *Field, UINTN Chars) {
  CHAR16 Text[13];
  for (UINTN At = 0; At < 6; At++) {
    static CONST CHAR16 kDigits[] = u"0123456789ABCDEF";
    Text[2 * At] = kDigits[Isid[At] >> 4];
    Text[2 * At + 1] = kDigits[Isid[At] & 0xF];
  }
  Text[12] = 0;
  IScsiFieldWrite(Field, Chars, Text);
}

namespace {
INTN HexDigit(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}
}  // namespace

// Sets just the last three ISID bytes, from six digits or from the last six of twelve. The first
// six of twelve are neither checked nor used, and Isid[0] to Isid[2] keep their values.
EFI_STATUS IScsiIsidFromField(CONST CHAR16 *Field, UINTN Chars, UINT8 *Isid) {
  UINTN Length = IScsiFieldLength(Field, Chars);
  if (Length != 6 && Length != 12) return EFI_INVALID_PARAMETER;
  CONST CHAR16 *Last = Field + Length - 6;
  UINT8 Bytes[3];
  for (UINTN At = 0; At < 3; At++) {
    INTN Hi = HexDigit(Last[2 * At]), Lo = HexDigit(Last[2 * At + 1]);
    if (Hi < 0 || Lo < 0) return EFI_INVALID_PARAMETER;
    Bytes[At] = (UINT8)(Hi << 4 | Lo);
  }
  // Copied once the three bytes have parsed, so a bad digit leaves Isid unchanged.
  MemCopy(Isid + 3, Bytes, 3);
  return EFI_SUCCESS;
}

// Parses entries of "attempt:" and one digit, split by any single non-digit character. "attempt:1
// attempt:2" gives Out {1, 2} and Count 2. Digit 0 and repeated digits pass through; on an error,
// Out and Count may hold the entries read so far.
EFI_STATUS IScsiParseAttemptList(CONST CHAR16 *Field, UINTN Chars, UINT8 *Out, UINTN *Count) {
  static CONST CHAR16 kPrefix[] = u"attempt:";
  constexpr UINTN kPrefixLength = 8;
  UINTN Length = IScsiFieldLength(Field, Chars);
  *Count = 0;
  UINTN At = 0;
  while (At < Length) {
    // Prefix and digit need nine characters; checking first keeps the reads below inside the
    // field.
    if (Length - At < kPrefixLength + 1) return EFI_INVALID_PARAMETER;
    for (UINTN C = 0; C < kPrefixLength; C++) {
      if (Field[At + C] != kPrefix[C]) return EFI_INVALID_PARAMETER;
    }
    At += kPrefixLength;
    CHAR16 Digit = Field[At++];
    if (Digit < u'0' || Digit > u'9') return EFI_INVALID_PARAMETER;
    // One decimal digit: a second one is not a separator.
    if (At < Length && Field[At] >= u'0' && Field[At] <= u'9') return EFI_INVALID_PARAMETER;
    if (*Count >= kIScsiMaxAttempts) return EFI_INVALID_PARAMETER;
    Out[(*Count)++] = (UINT8)(Digit - u'0');
    if (At < Length) At++;  // the separator
  }
  return *Count == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Compares the full 16 bytes of the union, so an IPv4 address counts as zero only if the bytes
// behind it are cleared too.
BOOLEAN IScsiIsZeroIp(CONST EFI_IP_ADDRESS *Address) {
  for (UINTN At = 0; At < sizeof(Address->v6.Addr); At++) {
    if (Address->v6.Addr[At] != 0) return FALSE;
  }
  return TRUE;
}

BOOLEAN IScsiIsValidTargetIp(UINT8 IpMode, CONST EFI_IP_ADDRESS *Address) {
  if (IpMode == IScsiIpMode4) {
    UINT32 V = (UINT32)Address->v4.Addr[0] << 24 | (UINT32)Address->v4.Addr[1] << 16 |
               (UINT32)Address->v4.Addr[2] << 8 | Address->v4.Addr[3];
    return V != 0 && V != 0xFFFFFFFF;
  }
  if (IpMode == IScsiIpMode6) {
    if (Address->v6.Addr[0] == 0xFF) return FALSE;
    bool Zero = true;
    for (UINTN At = 0; At < 15; At++) Zero = Zero && Address->v6.Addr[At] == 0;
    if (Zero && (Address->v6.Addr[15] == 0 || Address->v6.Addr[15] == 1)) return FALSE;
    return TRUE;
  }
  return FALSE;
}

CONST CHAR16 *IScsiModeText(UINT8 Mode) {
  return Mode == IScsiModeEnabled          ? u"Enabled"
         : Mode == IScsiModeEnabledForMpio ? u"Enabled for MPIO"
                                           : u"Disabled";
}

CONST CHAR16 *IScsiIpModeText(UINT8 IpMode) {
  return IpMode == IScsiIpMode6 ? u"IP6" : IpMode == IScsiIpModeAutoconfig ? u"Autoconfigure" : u"IP4";
}
