// The form browser's uncommitted copy of a varstore, read and written while a form is
// open.
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/FormBrowser2.h>

namespace {

// Located at every call: a kept pointer would outlive a browser that was uninstalled
// (and a new one installed) since.
EFI_FORM_BROWSER2_PROTOCOL *FormBrowser() {
  VOID *Interface = NULL;
  if (gBS == NULL || EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, NULL, &Interface))) {
    return NULL;
  }
  return static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(Interface);
}

}  // namespace

extern "C" CHAR16 *EFIAPI BrowserDataAccess(CONST EFI_GUID *VarStoreGuid, CONST CHAR16 *VarStoreName,
                                            CONST CHAR16 *SetResultsData) {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = FormBrowser();
  if (Browser == NULL) {
    return NULL;
  }
  if (SetResultsData != NULL) {
    // The size of the text handed over, so a browser that honours it reads all of it.
    UINTN Size = StrSize(SetResultsData);
    EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, (EFI_STRING)SetResultsData, FALSE,
                                                 VarStoreGuid, VarStoreName);
    return EFI_ERROR(Status) ? NULL : (CHAR16 *)SetResultsData;
  }
  UINTN Size = 0;
  CHAR16 Probe = 0;
  EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, &Probe, TRUE, VarStoreGuid, VarStoreName);
  if (Status == EFI_SUCCESS) {
    // No uncommitted data: an empty text.
    return static_cast<CHAR16 *>(PoolAllocZeroed(sizeof(CHAR16)));
  }
  if (Status != EFI_BUFFER_TOO_SMALL || Size > MAX_UINTN - sizeof(CHAR16)) {
    return NULL;
  }
  // One spare unit keeps the text terminated whatever the browser writes.
  UINTN Allocated = Size + sizeof(CHAR16);
  zorn::PoolString Results(static_cast<CHAR16 *>(PoolAllocZeroed(Allocated)));
  if (!Results) {
    return NULL;
  }
  Status = Browser->BrowserCallback(Browser, &Size, Results.get(), TRUE, VarStoreGuid, VarStoreName);
  if (EFI_ERROR(Status) || Size > Allocated - sizeof(CHAR16)) {
    return NULL;
  }
  return Results.release();
}
