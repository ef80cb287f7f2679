// The image entry of the driver health manager, a boot-services driver that stays
// resident.
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Nesslin.h"

// Runs the library constructors by hand and then starts the health manager. Each step runs only if
// the one before succeeded, and the first error becomes the image's result. The start relies on
// the boot services and HII globals being set beforehand.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = DevicePathLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  return nesslin::DriverHealthManagerStart(ImageHandle);
}
