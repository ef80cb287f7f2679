// The setters: size check, the set-callbacks (before anything is stored), then the store
// by kind.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>

#include "Drevel.h"

namespace drevel {

// Writes a value into the live database in place. The local index gives a packed entry holding the
// datum size, the storage kind and the offset from the database start. A datum size of 0 marks a
// pointer token, so fixed-size and pointer setters refuse each other's tokens. A string token
// takes one more step, as its place holds an offset into the string table and not the bytes.
EFI_STATUS SetWorker(UINTN TokenNumber, VOID *Data, UINTN *Size, BOOLEAN IsPointer) {
  UINTN Local;
  if (!LocalIndexOf(TokenNumber, &Local)) {
    // An absent token is refused without reading outside the tables.
    ASSERT(TokenNumber <= (Database() == NULL ? 0 : DatabaseHeader()->TokenCount));
    return EFI_NOT_FOUND;
  }
  UINT8 *Db = Database();
  UINT32 Entry = PcdLocalTokenGet(Db, Local);
  UINTN Datum = PCD_DATUM_TYPE(Entry);
  if (!IsPointer) {
    if (*Size != PcdTokenSize(Db, Local) || Datum == 0) return EFI_INVALID_PARAMETER;
  } else {
    if (Datum != 0) return EFI_INVALID_PARAMETER;
    UINTN MaxSize = LoadU16Unaligned(&PcdSizeEntryGet(Db, Local)->MaxSize);
    // With a maximum of 8, a request for 9 fails and comes back as 8, so the caller learns the
    // limit.
    if (*Size > MaxSize) {
      *Size = MaxSize;
      return EFI_INVALID_PARAMETER;
    }
  }
  if (IsNumberOnly(TokenNumber)) InvokeCallbacks(NULL, TokenNumber, TokenNumber, Data, *Size);
  UINT8 *At = Db + (Entry & PCD_TOKEN_OFFSET_MASK);
  switch (Entry & PCD_TOKEN_KIND_MASK) {
    case PCD_KIND_STRING:
      // A refusal here leaves the old bytes in place, though callbacks of a number-only token have
      // already run.
      if (EFI_ERROR(PcdPointerSizeUpdate(Db, Local, Size))) return EFI_INVALID_PARAMETER;
      MemCopyUnchecked(Db + DatabaseHeader()->StringTableOffset + LoadU32Unaligned((CONST UINT32 *)At), Data,
                       *Size);
      return EFI_SUCCESS;
    case PCD_KIND_DATA:
      if (IsPointer) {
        if (EFI_ERROR(PcdPointerSizeUpdate(Db, Local, Size))) return EFI_INVALID_PARAMETER;
        MemCopyUnchecked(At, Data, *Size);
        return EFI_SUCCESS;
      }
      if (*Size != 1 && *Size != 2 && *Size != 4 && *Size != 8) {
        ASSERT(FALSE);
        return EFI_NOT_FOUND;
      }
      MemCopyUnchecked(At, Data, *Size);
      return EFI_SUCCESS;
    case PCD_KIND_HII:
    case PCD_KIND_HII_STRING:
    case PCD_KIND_VPD:
      // Their values live in variables and in the read-only VPD area.
      ASSERT(FALSE);
      return EFI_INVALID_PARAMETER;
    default:
      ASSERT(FALSE);
      return EFI_NOT_FOUND;
  }
}

}  // namespace drevel
