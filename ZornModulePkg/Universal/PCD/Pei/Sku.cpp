// Selecting a SKU (once) and leaving the all-SKU image at the end of the phase.
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesTablePointerLib.h>

#include "Drevel.h"

namespace drevel {

// Switches the live database to one SKU's values, or hands every SKU's data on if none was chosen.
// Both functions read the untouched image from Drevel's own file, because its SKU records are
// needed there, and both hinge on CurrentSkuId in the database header, where 0 means that no SKU
// is set yet. Once it is nonzero, SetSku refuses a different ID and EndOfPhase publishes nothing.
VOID EFIAPI SetSku(UINTN SkuId) {
  DEBUG((DEBUG_INFO, "Drevel - SkuId 0x%lx is to be set.\n", (UINT64)SkuId));
  UINT8 *Db = Database();
  PcdDatabaseHeader *H = (PcdDatabaseHeader *)Db;
  if (SkuId == H->CurrentSkuId) {
    DEBUG((DEBUG_INFO, "Drevel - SkuId is same to current system Sku.\n"));
    return;
  }
  if (H->CurrentSkuId != 0) {
    DEBUG((DEBUG_ERROR, "Drevel - The SKU Id could be changed only once."));
    DEBUG((DEBUG_ERROR,
           "Drevel - The SKU Id was set to 0x%lx already, it could not be set to 0x%lx any more.",
           H->CurrentSkuId, (UINT64)SkuId));
    return;
  }
  if (!PcdSkuSupported(Db, SkuId)) {
    DEBUG((DEBUG_ERROR, "Drevel - Invalid input SkuId, the default SKU Id will be still used.\n"));
    return;
  }
  DEBUG((DEBUG_INFO, "Drevel - SkuId is found in SkuId table.\n"));
  CONST UINT8 *Image = (CONST UINT8 *)OwnImage();
  if (Image == NULL) return;
  // The ID is recorded only after the records were applied, so a failure keeps it at 0 and a later
  // call can try again.
  if (!EFI_ERROR(PcdSkuApply(Db, Image, PcdHeaderOf(Image)->AllSkuImageLength, SkuId))) {
    H->CurrentSkuId = SkuId;
    DEBUG((DEBUG_INFO, "Drevel - Set current SKU Id to 0x%lx.\n", (UINT64)SkuId));
    return;
  }
  DEBUG((DEBUG_ERROR, "Drevel - Invalid input SkuId, the default SKU Id will be still used.\n"));
}

EFI_STATUS EFIAPI EndOfPhase(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  EFI_BOOT_MODE Mode;
  EFI_STATUS Status = (*PeiServices)->GetBootMode((CONST EFI_PEI_SERVICES **)PeiServices, &Mode);
  ASSERT_EFI_ERROR(Status);
  // Each path returns success, even where no HOB is made.
  if (EFI_ERROR(Status) || Mode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;
  if (DatabaseHeader()->CurrentSkuId != 0) return EFI_SUCCESS;
  CONST UINT8 *Image = (CONST UINT8 *)OwnImage();
  if (Image == NULL) return EFI_SUCCESS;
  UINT32 Length = PcdHeaderOf(Image)->AllSkuImageLength;
  ASSERT(Length <= PCD_HOB_DATA_LIMIT);
  // The HOB length is a 16-bit field, so a longer image is refused before the cast below could cut
  // its length.
  if (Length > PCD_HOB_DATA_LIMIT) return EFI_SUCCESS;
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)HobCreate(EFI_HOB_TYPE_GUID_EXTENSION,
                                                          (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + Length));
  if (Hob == NULL) return EFI_SUCCESS;
  GuidCopy(&Hob->Name, &gPcdDataBaseHobGuid);
  MemCopyUnchecked(Hob + 1, Image, Length);
  return EFI_SUCCESS;
}

}  // namespace drevel
