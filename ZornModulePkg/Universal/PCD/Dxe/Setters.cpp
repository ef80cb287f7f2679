// The setters: size check, the set-callbacks (outside the lock, before anything is
// stored), then the store by kind under the database lock.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>

#include "Corvath.h"

namespace corvath {

EFI_STATUS SetWorker(UINTN TokenNumber, VOID *Data, UINTN *Size, BOOLEAN IsPointer) {
  State &St = S();
  UINT8 *Db = NULL;
  UINTN Local = 0;
  if (!Locate(TokenNumber, &Db, &Local)) {
    ASSERT(FALSE);
    return EFI_NOT_FOUND;
  }
  UINT32 Entry = PcdLocalTokenGet(Db, Local);
  UINTN Datum = PCD_DATUM_TYPE(Entry);
  if (!IsPointer) {
    if (Datum == 0 || *Size != Datum) return EFI_INVALID_PARAMETER;
  } else {
    if (Datum != 0) return EFI_INVALID_PARAMETER;
    UINTN MaxSize = LoadU16Unaligned(&PcdSizeEntryGet(Db, Local)->MaxSize);
    if (*Size > MaxSize) {
      *Size = MaxSize;
      return EFI_INVALID_PARAMETER;
    }
  }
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
      if (EFI_ERROR(PcdPointerSizeUpdate(Db, Local, Size))) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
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
  LockRelease(&St.Lock);
  return Status;
}

EFI_STATUS SetByGuidWorker(CONST EFI_GUID *Guid, UINTN ExTokenNumber, VOID *Data, UINTN *Size,
                           BOOLEAN IsPointer) {
  UINTN TokenNumber = ExLookup(Guid, ExTokenNumber);
  ASSERT(TokenNumber != 0);
  if (TokenNumber == 0) return EFI_NOT_FOUND;
  // The callbacks of an ex token run before the size is checked.
  InvokeCallbacks(Guid, ExTokenNumber, TokenNumber, Data, *Size);
  return SetWorker(TokenNumber, Data, Size, IsPointer);
}

template <typename T>
EFI_STATUS SetValue(UINTN TokenNumber, T Value) {
  UINTN Size = sizeof(T);
  return SetWorker(TokenNumber, &Value, &Size, FALSE);
}

template <typename T>
EFI_STATUS SetValueByGuid(CONST EFI_GUID *Guid, UINTN Ex, T Value) {
  UINTN Size = sizeof(T);
  return SetByGuidWorker(Guid, Ex, &Value, &Size, FALSE);
}

EFI_STATUS EFIAPI Set8(UINTN TokenNumber, UINT8 Value) {
  return SetValue(TokenNumber, Value);
}
EFI_STATUS EFIAPI Set16(UINTN TokenNumber, UINT16 Value) {
  return SetValue(TokenNumber, Value);
}
EFI_STATUS EFIAPI Set32(UINTN TokenNumber, UINT32 Value) {
  return SetValue(TokenNumber, Value);
}
EFI_STATUS EFIAPI Set64(UINTN TokenNumber, UINT64 Value) {
  return SetValue(TokenNumber, Value);
}
EFI_STATUS EFIAPI SetBool(UINTN TokenNumber, BOOLEAN Value) {
  return SetValue<UINT8>(TokenNumber, Value);
}
EFI_STATUS EFIAPI SetPtr(UINTN TokenNumber, UINTN *Size, VOID *Buffer) {
  return SetWorker(TokenNumber, Buffer, Size, TRUE);
}
EFI_STATUS EFIAPI Set8ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT8 Value) {
  return SetValueByGuid(Guid, Ex, Value);
}
EFI_STATUS EFIAPI Set16ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT16 Value) {
  // The default store takes effect only when chosen before memory.
  ASSERT(!(Guid != NULL && CompareGuid(Guid, &gEfiZornModulePkgTokenSpaceGuid) &&
           Ex == PCD_DEFAULT_STORE_ID_TOKEN));
  return SetValueByGuid(Guid, Ex, Value);
}
EFI_STATUS EFIAPI Set32ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT32 Value) {
  return SetValueByGuid(Guid, Ex, Value);
}
EFI_STATUS EFIAPI Set64ByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINT64 Value) {
  return SetValueByGuid(Guid, Ex, Value);
}
EFI_STATUS EFIAPI SetBoolByGuid(CONST EFI_GUID *Guid, UINTN Ex, BOOLEAN Value) {
  return SetValueByGuid<UINT8>(Guid, Ex, Value);
}
EFI_STATUS EFIAPI SetPtrByGuid(CONST EFI_GUID *Guid, UINTN Ex, UINTN *Size, VOID *Buffer) {
  return SetByGuidWorker(Guid, Ex, Buffer, Size, TRUE);
}

}  // namespace corvath
