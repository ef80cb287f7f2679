// Building and splitting the key texts of login PDUs.
#include "IScsiKeyValue.h"

#include <Library/BaseLib/StringRoutines.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "IScsiLibRoutines.h"

// Collects outgoing login keys in one growing buffer, and splits received ones into a list that
// can be searched by key. A segment is initialised, appended to and freed; a list is parsed,
// queried and freed, and the values found in it point into its own copy. Both free routines clear
// the struct, so calling them again does no harm.
VOID IScsiTextSegmentInit(IScsiTextSegment *Segment) {
  MemClear(Segment, sizeof(*Segment));
}

VOID IScsiTextSegmentFree(IScsiTextSegment *Segment) {
  if (Segment->Data != nullptr) PoolFree(Segment->Data);
  MemClear(Segment, sizeof(*Segment));
}

EFI_STATUS IScsiAddKeyValuePair(IScsiTextSegment *Segment, CONST CHAR8 *Key, CONST CHAR8 *Value) {
  if (Segment == nullptr || Key == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  UINTN KeyLength = AsciiLength(Key);
  UINTN ValueLength = AsciiLength(Value);
  UINTN Needed = Segment->Length + KeyLength + 1 + ValueLength + 1;
  if (Needed > Segment->Capacity) {
    // Doubling keeps reallocations rare: 250 bytes used plus a 10-character key and a 6-character
    // value need 268, so 256 grows to 512.
    UINTN Capacity = Segment->Capacity == 0 ? 256 : Segment->Capacity;
    while (Capacity < Needed) Capacity *= 2;
    // The result goes to a local first, so a failed growth does not overwrite the segment's
    // pointer and capacity.
    CHAR8 *Grown = static_cast<CHAR8 *>(PoolRealloc(Segment->Capacity, Capacity, Segment->Data));
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    Segment->Data = Grown;
    Segment->Capacity = Capacity;
  }
  CHAR8 *At = Segment->Data + Segment->Length;
  MemCopy(At, Key, KeyLength);
  At[KeyLength] = '=';
  MemCopy(At + KeyLength + 1, Value, ValueLength);
  At[KeyLength + 1 + ValueLength] = 0;
  Segment->Length = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS IScsiParseKeyList(CONST UINT8 *Data, UINTN Length, IScsiKeyList *List) {
  if (List == nullptr || (Data == nullptr && Length != 0)) return EFI_INVALID_PARAMETER;
  // An earlier copy is dropped here without being freed, so a list in use must go through
  // IScsiFreeKeyList first.
  MemClear(List, sizeof(*List));
  if (Length == 0) return EFI_SUCCESS;
  if (Data[Length - 1] != 0) return EFI_PROTOCOL_ERROR;
  List->Copy = static_cast<CHAR8 *>(PoolAllocateCopy(Length, Data));
  if (List->Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN At = 0;
  while (At < Length) {
    CHAR8 *Pair = List->Copy + At;
    UINTN PairLength = AsciiLength(Pair);  // ends within the copy: its last byte is a NUL
    At += PairLength + 1;
    if (PairLength == 0) continue;  // padding
    CHAR8 *Equals = Pair;
    while (*Equals != 0 && *Equals != '=') Equals++;
    // The split is at the first "=", so "A=b=c" gives key "A" and value "b=c". Padding does not
    // count towards the limit.
    if (*Equals != '=' || List->Count == kIScsiMaxKeys) {
      IScsiFreeKeyList(List);
      return EFI_PROTOCOL_ERROR;
    }
    *Equals = 0;
    List->Pairs[List->Count++] = {Pair, Equals + 1};
  }
  return EFI_SUCCESS;
}

VOID IScsiFreeKeyList(IScsiKeyList *List) {
  if (List->Copy != nullptr) PoolFree(List->Copy);
  MemClear(List, sizeof(*List));
}

CONST CHAR8 *IScsiFindKeyValue(CONST IScsiKeyList *List, CONST CHAR8 *Key) {
  for (UINTN Index = 0; Index < List->Count; Index++) {
    // With a repeated key the first pair wins. The value is valid until the list is freed.
    if (AsciiCompare(List->Pairs[Index].Key, Key) == 0) return List->Pairs[Index].Value;
  }
  return nullptr;
}

BOOLEAN IScsiTextToNumber(CONST CHAR8 *Text, UINT64 *Value) {
  if (Text == nullptr || Value == nullptr || *Text == 0) return FALSE;
  CHAR8 *End = nullptr;
  bool Hex = Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  // The converters skip leading blanks and take a text without digits as 0, so " 5" and a bare
  // "0x" have to be refused beforehand.
  if (Hex && !AsciiIsHexDigit(Text[2])) return FALSE;
  if (!Hex && !(Text[0] >= '0' && Text[0] <= '9')) return FALSE;
  EFI_STATUS Status = Hex ? AsciiHexToNumberS(Text, &End, Value) : AsciiDecimalToNumberS(Text, &End, Value);
  // Text after the digits is refused here, but *Value has been written by then: "12a" returns
  // FALSE and leaves 12.
  return !EFI_ERROR(Status) && End != nullptr && *End == 0;
}
