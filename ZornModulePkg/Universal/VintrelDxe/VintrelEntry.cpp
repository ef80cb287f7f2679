// The image entry of the display engine.
#include <Library/UefiBootServicesTableLib.h>

#include "Vintrel.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  return VintrelInitialize(ImageHandle, SystemTable);
}
