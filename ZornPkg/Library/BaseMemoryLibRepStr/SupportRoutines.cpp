// Memory routines of the support drivers: the fixed-size zero test and the GUID table scan.
#include <Library/BaseMemoryLib.h>

extern "C" {

BOOLEAN EFIAPI BufferIsAllZero(CONST VOID *Buffer) {
  constexpr UINTN kLength = 40;
  ASSERT((UINTN)Buffer <= ~(UINTN)0 - (kLength - 1));
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < kLength; Index++) {
    if (Bytes[Index] != 0) return FALSE;
  }
  return TRUE;
}

VOID *EFIAPI GuidTableScan(CONST VOID *Buffer, UINTN Length, CONST EFI_GUID *Guid) {
  ASSERT(((UINTN)Buffer & 3) == 0);
  ASSERT(Length == 0 || Length - 1 <= ~(UINTN)0 - (UINTN)Buffer);
  CONST UINT8 *Entry = static_cast<CONST UINT8 *>(Buffer);
  // Whole entries only: a trailing part shorter than a GUID is never compared.
  for (UINTN Offset = 0; Length >= 16 && Offset <= Length - 16; Offset += 16) {
    if (MemCompare(Entry + Offset, Guid, sizeof(EFI_GUID)) == 0) return (VOID *)(Entry + Offset);
  }
  return NULL;
}
}
