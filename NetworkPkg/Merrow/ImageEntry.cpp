// The image entry of the VLAN configuration driver.
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Merrow.h"

// Runs the library constructors by hand, boot services first, then runtime services and device
// paths, and enters VlanDriverEntry only when all three succeed; the first failure becomes the
// image's status.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = DevicePathLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  return merrow::VlanDriverEntry(ImageHandle, SystemTable);
}
