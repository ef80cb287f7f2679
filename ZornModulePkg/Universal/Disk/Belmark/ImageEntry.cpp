// The image entry of the RAM disk driver.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Belmark.h"

// Fills the boot and runtime services tables before BelmarkEntry, which uses gBS, and passes its
// status back; a failing constructor ends the start.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  return belmark::BelmarkEntry(ImageHandle, SystemTable);
}
