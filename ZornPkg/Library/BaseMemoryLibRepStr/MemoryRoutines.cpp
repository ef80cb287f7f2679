// Memory copy, fill, clear and compare.
#include <Library/BaseMemoryLib.h>

namespace {

// TRUE when [Start, Start + Length) stays below the top of the address space.
BOOLEAN RangeFits(CONST VOID *Start, UINTN Length) {
  return Length == 0 || (Length - 1) <= (MAX_ADDRESS - (UINTN)Start);
}

}  // namespace

extern "C" {

VOID *EFIAPI MemCopy(VOID *Destination, CONST VOID *Source, UINTN Length) {
  if (Length == 0) {
    return Destination;
  }
  ASSERT((Length - 1) <= (MAX_ADDRESS - (UINTN)Destination));
  ASSERT((Length - 1) <= (MAX_ADDRESS - (UINTN)Source));
  if (Destination == Source) {
    return Destination;
  }

  UINT8 *To = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;
  if (From < To && From + (Length - 1) >= To) {
    // The source runs into the destination: copy from the last byte down, so that
    // every byte is read before it is overwritten.
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }

  UINTN Index = 0;
  for (; Index + sizeof(UINT64) <= Length; Index += sizeof(UINT64)) {
    UINT64 Word;
    __builtin_memcpy(&Word, From + Index, sizeof(Word));
    __builtin_memcpy(To + Index, &Word, sizeof(Word));
  }
  for (; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

VOID *EFIAPI MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) {
    return Buffer;
  }
  ASSERT(RangeFits(Buffer, Length));
  volatile UINT8 *Cursor = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Cursor[Index] = Value;
  }
  return Buffer;
}

VOID *EFIAPI MemFill16(VOID *Buffer, UINTN Length, UINT16 Value) {
  if (Length == 0) {
    return Buffer;
  }
  ASSERT(Buffer != NULL);
  ASSERT(RangeFits(Buffer, Length));
  ASSERT(((UINTN)Buffer & 1) == 0);
  ASSERT((Length & 1) == 0);
  volatile UINT16 *Cursor = (UINT16 *)Buffer;
  for (UINTN Index = 0; Index < Length / 2; Index++) {
    Cursor[Index] = Value;
  }
  return Buffer;
}

VOID *EFIAPI MemClear(VOID *Buffer, UINTN Length) {
  if (Length == 0) {
    return Buffer;
  }
  ASSERT(Buffer != NULL);
  ASSERT(Length <= (MAX_ADDRESS - (UINTN)Buffer + 1));
  UINT8 *Bytes = (UINT8 *)Buffer;
  UINTN Index = 0;
  CONST UINT64 Zero = 0;
  for (; Index + sizeof(UINT64) <= Length; Index += sizeof(UINT64)) {
    __builtin_memcpy(Bytes + Index, &Zero, sizeof(Zero));
  }
  volatile UINT8 *Tail = Bytes;
  for (; Index < Length; Index++) {
    Tail[Index] = 0;
  }
  return Buffer;
}

INTN EFIAPI MemCompare(CONST VOID *First, CONST VOID *Second, UINTN Length) {
  if (Length == 0 || First == Second) {
    return 0;
  }
  ASSERT(First != NULL);
  ASSERT(Second != NULL);
  ASSERT(RangeFits(First, Length));
  ASSERT(RangeFits(Second, Length));
  CONST UINT8 *A = (CONST UINT8 *)First;
  CONST UINT8 *B = (CONST UINT8 *)Second;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

}  // extern "C"
