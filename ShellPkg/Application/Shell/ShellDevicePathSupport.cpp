/*
 * Lets boot services advance a local copy of the caller's path pointer, so the caller's own
 * pointer stays put.
 */
#include "ShellDevicePathSupport.h"

#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_STATUS LocateDeviceOnPath(EFI_GUID *Protocol, CONST EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device,
                              CONST EFI_DEVICE_PATH_PROTOCOL **Rest) {
  if (Path == nullptr || Device == nullptr || DevicePathByteSize(Path) == 0) return EFI_INVALID_PARAMETER;
  auto *Walk = (EFI_DEVICE_PATH_PROTOCOL *)Path;
  EFI_STATUS Status = gBS->LocateDevicePath(Protocol, &Walk, Device);
  // *Rest points into the caller's Path and is valid only as long as that is.
  if (!EFI_ERROR(Status) && Rest != nullptr) *Rest = Walk;
  return Status;
}
