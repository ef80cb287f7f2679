// The form sets of registered package lists: their form-set opcodes, their class GUIDs,
// and the list of every package list.
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/HiiPackageWalk.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiHiiServicesLib.h>

#include "HiiAssert.h"
#include "HiiExport.h"

namespace {

constexpr UINTN ClassGuidsAt = sizeof(EFI_IFR_FORM_SET);

// The first form-set opcode of a forms package, or null (also for a package whose
// opcodes end the walk before one is found).
CONST UINT8 *FirstFormSet(CONST EFI_HII_PACKAGE_HEADER *Package, UINTN *Length) {
  HiiOpCodeCursor Cursor;
  HiiOpCodeWalkStart(&Cursor, Package);
  while (HiiOpCodeWalkNext(&Cursor) == EFI_SUCCESS) {
    if (Cursor.OpCode[0] == EFI_IFR_FORM_SET_OP) {
      *Length = Cursor.Length;
      return Cursor.OpCode;
    }
  }
  return NULL;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI HiiFormSetOpCodes(EFI_HII_HANDLE HiiHandle, UINT8 **Buffer, UINTN *BufferSize) {
  ASSERT_NOT_NULL(HiiHandle);
  if (HiiHandle == NULL || Buffer == NULL || BufferSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = NULL;
  *BufferSize = 0;
  zorn::PoolPtr<UINT8[]> Exported;
  UINTN ExportedSize = 0;
  BOOLEAN SecondFailed = FALSE;
  EFI_STATUS Status = HiiExportPackageList(HiiHandle, Exported, ExportedSize, &SecondFailed);
  // A list that answered the size but not the export is an internal error.
  if (SecondFailed) {
    ASSERT_EFI_ERROR(Status);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  zorn::PoolPtr<UINT8[]> Gathered;
  UINTN GatheredSize = 0;
  Status = EFI_NOT_FOUND;
  HiiPackageCursor Cursor;
  HiiPackageWalkStart(&Cursor, Exported.get(), ExportedSize);
  while (HiiPackageWalkNext(&Cursor) == EFI_SUCCESS && Cursor.ListOffset == 0) {
    UINTN Length = 0;
    CONST UINT8 *FormSet =
        HiiPackageWalkType(&Cursor) == EFI_HII_PACKAGE_FORMS ? FirstFormSet(Cursor.Package, &Length) : NULL;
    if (FormSet == NULL) {
      continue;
    }
    UINT8 *Grown = static_cast<UINT8 *>(PoolRealloc(GatheredSize, GatheredSize + Length, Gathered.get()));
    if (Grown == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    (VOID) Gathered.release();  // PoolRealloc freed or kept it as Grown
    Gathered.reset(Grown);
    MemCopy(Grown + GatheredSize, FormSet, Length);
    GatheredSize += Length;
    Status = EFI_SUCCESS;
  }
  *BufferSize = GatheredSize;
  *Buffer = Gathered.release();
  return Status;
}

UINTN EFIAPI HiiFormSetClassGuidCount(CONST UINT8 *FormSetOpCode) {
  if (FormSetOpCode == NULL || FormSetOpCode[0] != EFI_IFR_FORM_SET_OP) {
    return 0;
  }
  UINTN Length = FormSetOpCode[1] & 0x7F;
  if (Length <= ClassGuidsAt) {
    return 0;
  }
  UINTN Stated = FormSetOpCode[OFFSET_OF(EFI_IFR_FORM_SET, Flags)] & EFI_IFR_FORM_SET_CLASS_COUNT;
  UINTN Held = (Length - ClassGuidsAt) / sizeof(EFI_GUID);
  return Stated < Held ? Stated : Held;
}

BOOLEAN EFIAPI HiiFormSetClassGuidAt(CONST UINT8 *FormSetOpCode, UINTN Index, EFI_GUID *Guid) {
  if (Guid == NULL || Index >= HiiFormSetClassGuidCount(FormSetOpCode)) {
    return FALSE;
  }
  MemCopy(Guid, FormSetOpCode + ClassGuidsAt + Index * sizeof(EFI_GUID), sizeof(EFI_GUID));
  return TRUE;
}

BOOLEAN EFIAPI HiiFormSetHasClassGuid(CONST UINT8 *FormSetOpCode, CONST EFI_GUID *ClassGuid) {
  EFI_GUID Class;
  for (UINTN Index = 0; ClassGuid != NULL && HiiFormSetClassGuidAt(FormSetOpCode, Index, &Class); Index++) {
    if (MemCompare(&Class, ClassGuid, sizeof(EFI_GUID)) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_HII_HANDLE *EFIAPI HiiHandleList(VOID) {
  if (gHiiDatabase == NULL) {
    return NULL;
  }
  UINTN Size = 0;
  EFI_STATUS Status =
      gHiiDatabase->ListPackageLists(gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }
  // The spare room holds the null handle that ends the array.
  UINTN Allocated = Size + sizeof(EFI_HII_HANDLE);
  zorn::PoolPtr<EFI_HII_HANDLE[]> Handles(static_cast<EFI_HII_HANDLE *>(PoolAllocZeroed(Allocated)));
  if (!Handles) {
    return NULL;
  }
  Status = gHiiDatabase->ListPackageLists(gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, Handles.get());
  if (EFI_ERROR(Status) || Size > Allocated - sizeof(EFI_HII_HANDLE)) {
    return NULL;
  }
  return Handles.release();
}

}  // extern "C"
