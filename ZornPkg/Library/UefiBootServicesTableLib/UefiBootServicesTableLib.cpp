/*
 * Copies the image handle, system table and boot services table into globals when the constructor
 * runs; until then code that uses them finds NULL.
 */
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

EFI_HANDLE gImageHandle = NULL;
EFI_SYSTEM_TABLE *gST = NULL;
EFI_BOOT_SERVICES *gBS = NULL;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != NULL);
  gST = SystemTable;
  ASSERT(gST != NULL);
  gBS = SystemTable->BootServices;
  ASSERT(gBS != NULL);
  return EFI_SUCCESS;
}

}  // extern "C"
