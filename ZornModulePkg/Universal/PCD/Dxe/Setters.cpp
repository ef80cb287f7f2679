// The setters: size check, the set-callbacks (outside the lock, before anything is
// stored), then the store by kind under the database lock.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>

#include "Corvath.h"

namespace corvath {

// Size is read and, for pointer tokens, may be written back. Refusals before the lock leave the
// stored value untouched and run no callback.
EFI_STATUS SetWorker(UINTN TokenNumber, VOID *Data, UINTN *Size, BOOLEAN IsPointer) {
  State &St = S();
  UINT8 *Db = NULL;
  UINTN Local = 0;
  if (!Locate(TokenNumber, &Db, &Local)) {
    ASSERT(FALSE);
    return EFI_NOT_FOUND;
  }
  UINT32 Entry = PcdLocalTokenGet(Db, Local);
  // A datum size of 0 marks a pointer token. A 2-byte set on a 4-byte token is refused here, as is
  // a pointer set on either.
  UINTN Datum = PCD_DATUM_TYPE(Entry);
  if (!IsPointer) {
    if (Datum == 0 || *Size != Datum) return EFI_INVALID_PARAMETER;
  } else {
    if (Datum != 0) return EFI_INVALID_PARAMETER;
    UINTN MaxSize = LoadU16Unaligned(&PcdSizeEntryGet(Db, Local)->MaxSize);
    // The caller learns the limit from Size: 9 bytes offered to a token with a maximum of 8 fail
    // and leave 8 there.
    if (*Size > MaxSize) {
      *Size = MaxSize;
      return EFI_INVALID_PARAMETER;
    }
  }
  // Callbacks may call the service, whose getters take the same lock, so they must finish before
  // it is acquired.
  if (IsNumberOnly(TokenNumber)) InvokeCallbacks(NULL, TokenNumber, TokenNumber, Data, *Size);
  LockAcquire(&St.Lock);
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 *At = Db + (Entry & PCD_TOKEN_OFFSET_MASK);
  switch (Entry & PCD_TOKEN_KIND_MASK) {
    case PCD_KIND_VPD:
      ASSERT(FALSE);
      Status = EFI_INVALID_PARAMETER;
      break;
    case PCD_KIND_STRING:
      // The size is recorded first, so a refused size skips the copy.
      if (EFI_ERROR(PcdPointerSizeUpdate(Db, Local, Size))) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      // The token's slot holds a 32-bit offset into the string table; the string is overwritten in
      // place and the offset stays.
      MemCopyUnchecked(Db + PcdHeaderOf(Db)->StringTableOffset + LoadU32Unaligned((CONST UINT32 *)At), Data,
                       *Size);
      break;
    case PCD_KIND_DATA:
      if (IsPointer) {
        if (EFI_ERROR(PcdPointerSizeUpdate(Db, Local, Size))) {
          Status = EFI_INVALID_PARAMETER;
          break;
        }
      } else if (*Size != 1 && *Size != 2 && *Size != 4 && *Size != 8) {
        ASSERT(FALSE);
        Status = EFI_NOT_FOUND;
        break;
      }
      MemCopyUnchecked(At, Data, *Size);
      break;
    case PCD_KIND_HII:
    case PCD_KIND_HII_STRING:
      if (IsPointer && EFI_ERROR(PcdPointerSizeUpdate(Db, Local, Size))) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      Status = HiiWrite(Db, Local, Data, *Size);
      break;
    default:
      ASSERT(FALSE);
      Status = EFI_NOT_FOUND;
      break;
  }
  // Cases break instead of returning so that failures also release the lock.
  LockRelease(&St.Lock);
  return Status;
}

// Guid is tested for NULL before CompareGuid reads it.
VOID BeforeSetByGuid(CONST EFI_GUID *Guid, UINTN ExTokenNumber, UINTN Size, BOOLEAN IsPointer) {
  // The default store takes effect only when chosen before memory.
  ASSERT(!(!IsPointer && Size == sizeof(UINT16) && Guid != NULL &&
           CompareGuid(Guid, &gEfiZornModulePkgTokenSpaceGuid) &&
           ExTokenNumber == PCD_DEFAULT_STORE_ID_TOKEN));
}

}  // namespace corvath
