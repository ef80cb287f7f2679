// The table checksum and the checked ASCII append of the support drivers.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "SafeStringCheck.h"

extern "C" {

UINT8 EFIAPI TableChecksum8(CONST UINT8 *Buffer, UINTN Length) {
  ASSERT(Buffer != NULL);
  if (Buffer == NULL) return 0;
  // Length - 1 is the offset of the last byte, so a buffer ending at the highest address passes. A
  // zero Length wraps that subtraction and is allowed by the second half.
  ASSERT(Length - 1 <= ~(UINTN)0 - (UINTN)Buffer || Length == 0);
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) Sum = (UINT8)(Sum + Buffer[Index]);
  // The result brings the byte sum to zero modulo 256: a sum of 0x34 gives 0xCC, and a sum of 0
  // gives 0x100, which the cast turns into 0.
  return (UINT8)(0x100 - Sum);
}

EFI_STATUS EFIAPI AsciiAppendChecked(CHAR8 *Destination, UINTN DestinationSize, CONST CHAR8 *Source) {
  SAFE_STRING_CHECK(Destination != NULL, EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK(Source != NULL, EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK(DestinationSize != 0, EFI_INVALID_PARAMETER);
  SAFE_STRING_CHECK(DestinationSize <= ASCII_STRING_LENGTH_LIMIT, EFI_INVALID_PARAMETER);
  UINTN Length = AsciiStrnLenS(Destination, DestinationSize);
  SAFE_STRING_CHECK(Length != DestinationSize, EFI_BAD_BUFFER_SIZE);
  // Room includes the old terminator's place: 8 bytes holding "abc" leave 5, enough for four
  // characters and a new terminator.
  UINTN Room = DestinationSize - Length;
  UINTN SourceLength = AsciiStrnLenS(Source, Room);
  SAFE_STRING_CHECK(SourceLength < Room, EFI_BUFFER_TOO_SMALL);
  SAFE_STRING_CHECK(
      !InternalSafeStringIsOverlap(Destination, DestinationSize, (VOID *)Source, SourceLength + 1),
      EFI_ACCESS_DENIED);
  MemCopy(Destination + Length, Source, SourceLength + 1);
  return EFI_SUCCESS;
}
}
