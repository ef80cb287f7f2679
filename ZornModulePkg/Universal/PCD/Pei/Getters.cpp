// The getters by number and by GUID. A token that is not in the database reads as 0
// (pointer NULL, size 0) without touching the tables.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>

#include "Drevel.h"

namespace {

// Value starts at 0 and keeps that when no address is served. Copying bytes avoids relying on the
// address being aligned for T.
template <typename T>
T Read(UINTN TokenNumber) {
  VOID *At = drevel::ValueOf(TokenNumber, sizeof(T));
  T Value = 0;
  if (At != NULL) MemCopyUnchecked(&Value, At, sizeof(T));
  return Value;
}

// An unknown pair gives 0, which LocalIndexOf refuses, so the getters by GUID need no check of
// their own.
UINTN ByGuid(CONST EFI_GUID *Guid, UINTN ExTokenNumber) {
  return drevel::TokenNumberOf(Guid, ExTokenNumber);
}

}  // namespace

namespace drevel {

UINT8 EFIAPI Get8(UINTN TokenNumber) {
  return Read<UINT8>(TokenNumber);
}
UINT16 EFIAPI Get16(UINTN TokenNumber) {
  return Read<UINT16>(TokenNumber);
}
UINT32 EFIAPI Get32(UINTN TokenNumber) {
  return Read<UINT32>(TokenNumber);
}
UINT64 EFIAPI Get64(UINTN TokenNumber) {
  return Read<UINT64>(TokenNumber);
}
// Size 0 marks a pointer read. The caller gets the address that ValueOf found, not a copy of the
// value.
VOID *EFIAPI GetPtr(UINTN TokenNumber) {
  return ValueOf(TokenNumber, 0);
}
// Reads one byte and reduces it to TRUE or FALSE, so a stored 2 comes back as TRUE.
BOOLEAN EFIAPI GetBool(UINTN TokenNumber) {
  return Read<UINT8>(TokenNumber) != 0;
}
UINTN EFIAPI GetSize(UINTN TokenNumber) {
  return SizeOf(TokenNumber);
}

UINT8 EFIAPI Get8ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
  return Get8(ByGuid(Guid, Ex));
}
UINT16 EFIAPI Get16ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
  return Get16(ByGuid(Guid, Ex));
}
UINT32 EFIAPI Get32ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
  return Get32(ByGuid(Guid, Ex));
}
UINT64 EFIAPI Get64ByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
  return Get64(ByGuid(Guid, Ex));
}
VOID *EFIAPI GetPtrByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
  return GetPtr(ByGuid(Guid, Ex));
}
BOOLEAN EFIAPI GetBoolByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
  return GetBool(ByGuid(Guid, Ex));
}
UINTN EFIAPI GetSizeByGuid(CONST EFI_GUID *Guid, UINTN Ex) {
  return GetSize(ByGuid(Guid, Ex));
}

}  // namespace drevel
