// The text keys of login requests and responses: "Key=Value" pairs, each ended by a NUL.
#pragma once

#include <Uefi.h>

// A growing text segment a request is built in (pool memory, freed by its owner).
struct IScsiTextSegment {
  CHAR8 *Data;
  UINTN Length;
  UINTN Capacity;
  BOOLEAN Transit;  // the request asks to move on to the next stage
};

VOID IScsiTextSegmentInit(IScsiTextSegment *Segment);
VOID IScsiTextSegmentFree(IScsiTextSegment *Segment);
// Appends "Key=Value" and its NUL; EFI_OUT_OF_RESOURCES when it cannot grow.
EFI_STATUS IScsiAddKeyValuePair(IScsiTextSegment *Segment, CONST CHAR8 *Key, CONST CHAR8 *Value);

inline constexpr UINTN kIScsiMaxKeys = 64;

struct IScsiKeyValue {
  CONST CHAR8 *Key;
  CONST CHAR8 *Value;
};

// The pairs of a received segment, pointing into a private copy of it.
struct IScsiKeyList {
  CHAR8 *Copy;
  UINTN Count;
  IScsiKeyValue Pairs[kIScsiMaxKeys];
};

// Splits Length bytes of Data into pairs. A pair without "=" or an unterminated last pair
// is EFI_PROTOCOL_ERROR; more than kIScsiMaxKeys pairs too.
EFI_STATUS IScsiParseKeyList(CONST UINT8 *Data, UINTN Length, IScsiKeyList *List);
VOID IScsiFreeKeyList(IScsiKeyList *List);
// The value of Key, or null.
CONST CHAR8 *IScsiFindKeyValue(CONST IScsiKeyList *List, CONST CHAR8 *Key);
// A whole-string number: decimal, or hexadecimal after "0x"/"0X". FALSE otherwise.
BOOLEAN IScsiTextToNumber(CONST CHAR8 *Text, UINT64 *Value);
