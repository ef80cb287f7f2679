// The languages of a registered package list.
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiHiiServicesLib.h>

extern "C" CHAR8 *EFIAPI HiiPackageLanguages(EFI_HII_HANDLE HiiHandle) {
  ASSERT(HiiHandle != NULL);
  if (HiiHandle == NULL || gHiiString == NULL) {
    return NULL;
  }
  CHAR8 Probe = 0;
  UINTN Size = 0;
  EFI_STATUS Status = gHiiString->GetLanguages(gHiiString, HiiHandle, &Probe, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return NULL;
  }
  // One spare byte keeps the text terminated whatever the protocol writes.
  CHAR8 *Languages = static_cast<CHAR8 *>(PoolAllocZeroed(Size + 1));
  if (Languages == NULL) {
    return NULL;
  }
  Status = gHiiString->GetLanguages(gHiiString, HiiHandle, Languages, &Size);
  if (EFI_ERROR(Status)) {
    PoolFree(Languages);
    return NULL;
  }
  return Languages;
}
