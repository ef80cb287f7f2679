// The one device-path step of the shell core that the device-path library has no
// routine for: finding the device nearest the end of a caller's path that carries a
// protocol, and where the rest of the path begins.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>

// Handle of the device nearest the end of Path that carries Protocol; *Rest receives
// the part of the path after that device (optional). Works on the caller's path
// without changing it; a null or empty-sized path is EFI_INVALID_PARAMETER.
EFI_STATUS LocateDeviceOnPath(EFI_GUID *Protocol, CONST EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device,
                              CONST EFI_DEVICE_PATH_PROTOCOL **Rest = nullptr);
