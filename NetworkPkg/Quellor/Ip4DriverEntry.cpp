// The image entry of the IPv4 driver.
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DpcLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "Ip4Common.h"

// Runs the library constructors, then installs the driver. The order counts: gBS is set by the
// first constructor, and the DPC library is ready before Ip4DriverInstall runs.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = DevicePathLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  // The four calls above form a chain: a failure skips the later ones and returns here with
  // nothing installed.
  if (EFI_ERROR(Status)) return Status;
  Status = DpcLibConstructor(ImageHandle, SystemTable);
  ASSERT(Status == EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  // Without a loaded-image interface the driver still installs, with Unload left as it was.
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded) == EFI_SUCCESS)
    Loaded->Unload = NetDriverDefaultUnload;
  return Ip4DriverInstall(ImageHandle);
}
