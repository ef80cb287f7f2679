// The getters by number and by GUID: the value is resolved under the database lock and
// read unaligned after it. Token numbers outside 1..T and reads of the wrong width are
// assertions; they read as 0 without touching the tables.
#include <Library/BaseMemoryLib.h>

#include "Corvath.h"

namespace {

VOID *ValueOf(UINTN TokenNumber, UINTN Size) {
  corvath::State &St = corvath::S();
  LockAcquire(&St.Lock);
  UINT8 *Db = NULL;
  UINTN Local = 0;
  VOID *At = NULL;
  BOOLEAN Found = corvath::Locate(TokenNumber, &Db, &Local);
  ASSERT(Found);
  if (Found) At = PcdValueAddress(Db, Local, Size, corvath::Hooks());
  LockRelease(&St.Lock);
  return At;
}

template <typename T>
T Read(UINTN TokenNumber) {
  VOID *At = ValueOf(TokenNumber, sizeof(T));
  T Value = 0;
  if (At != NULL) MemCopyUnchecked(&Value, At, sizeof(T));
  return Value;
}

UINTN ByGuid(CONST EFI_GUID *Guid, UINTN ExTokenNumber) {
  UINTN TokenNumber = corvath::ExLookup(Guid, ExTokenNumber);
  ASSERT(TokenNumber != 0);
  return TokenNumber;
}

}  // namespace

namespace corvath {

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
VOID *EFIAPI GetPtr(UINTN TokenNumber) {
  return ValueOf(TokenNumber, 0);
}
BOOLEAN EFIAPI GetBool(UINTN TokenNumber) {
  return Read<UINT8>(TokenNumber) != 0;
}
UINTN EFIAPI GetSize(UINTN TokenNumber) {
  UINT8 *Db = NULL;
  UINTN Local = 0;
  BOOLEAN Found = Locate(TokenNumber, &Db, &Local);
  ASSERT(Found || TokenNumber == 0);
  return Found ? PcdTokenSize(Db, Local) : 0;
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

}  // namespace corvath
