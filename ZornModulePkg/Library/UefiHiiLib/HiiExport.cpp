/*
 * Copies one registered package list out of the HII database in two calls, one to learn the size
 * and one to fill a pool buffer, which the caller receives only when the second succeeds.
 */
#include "HiiExport.h"

#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>

EFI_STATUS HiiExportPackageList(EFI_HII_HANDLE HiiHandle, zorn::PoolPtr<UINT8[]> &List, UINTN &Size,
                                BOOLEAN *SecondFailed) {
  List.reset();
  Size = 0;
  if (SecondFailed != NULL) {
    *SecondFailed = FALSE;
  }
  if (gHiiDatabase == NULL) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = 0;
  EFI_STATUS Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, &Needed, NULL);
  // EFI_SUCCESS also leaves here, with List empty and Size 0, so success alone does not prove
  // there is data.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  zorn::PoolPtr<UINT8[]> Buffer(static_cast<UINT8 *>(PoolAlloc(Needed)));
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Kept apart from Needed, which must still hold the allocated size after the call changes this
  // one.
  UINTN Exported = Needed;
  Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, &Exported,
                                            reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Buffer.get()));
  if (EFI_ERROR(Status)) {
    if (SecondFailed != NULL) {
      *SecondFailed = TRUE;
    }
    return Status;
  }
  // Only what the database said it wrote, and never more than was allocated, is walked.
  Size = Exported < Needed ? Exported : Needed;
  List = zorn::Move(Buffer);
  return EFI_SUCCESS;
}
