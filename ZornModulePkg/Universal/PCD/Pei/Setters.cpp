// The setters: size check, the set-callbacks (before anything is stored), then the store
// by kind.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>

#include "Drevel.h"

namespace drevel {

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
    if (*Size > MaxSize) {
      *Size = MaxSize;
      return EFI_INVALID_PARAMETER;
    }
  }
  if (IsNumberOnly(TokenNumber)) InvokeCallbacks(NULL, TokenNumber, TokenNumber, Data, *Size);
  UINT8 *At = Db + (Entry & PCD_TOKEN_OFFSET_MASK);
  switch (Entry & PCD_TOKEN_KIND_MASK) {
    case PCD_KIND_STRING:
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

EFI_STATUS SetByGuidWorker(CONST EFI_GUID *Guid, UINTN ExTokenNumber, VOID *Data, UINTN *Size,
                           BOOLEAN IsPointer) {
  UINTN TokenNumber = TokenNumberOf(Guid, ExTokenNumber);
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

}  // namespace drevel
