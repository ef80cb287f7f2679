// Memory copy, fill, clear and compare.
#include <Library/BaseMemoryLib.h>

namespace {

// TRUE when [Start, Start + Length) stays below the top of the address space.
BOOLEAN RangeFits(CONST VOID *Start, UINTN Length) {
  // Comparing Length - 1 with the room left avoids an addition that could wrap, and lets a range
  // end on the last address: at MAX_ADDRESS - 3, length 4 passes (3 <= 3) and 5 fails. Length 0 is
  // taken first because Length - 1 would wrap.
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
  // With the ranges asserted, the copy itself is the one the unchecked callers use.
  return MemCopyUnchecked(Destination, Source, Length);
}

VOID *EFIAPI MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) {
    return Buffer;
  }
  ASSERT(RangeFits(Buffer, Length));
  // Volatile keeps the compiler from dropping these stores or turning the loop into a memset call.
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
  // Length counts bytes, not words, so it must be even; 6 gives three stores.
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
  // Whole words need no alignment here, and the tail goes by bytes: length 17 clears words at 0
  // and 8, then byte 16.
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
  // Identical pointers return before the NULL checks, so two NULLs compare equal.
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
      // Bytes are widened unsigned, so the result lies between -255 and 255, negative when First
      // is lower.
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

}  // extern "C"
