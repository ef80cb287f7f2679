// Loading and unloading the iSCSI driver image.
#pragma once

#include <Uefi.h>

// Library start-up, the driver-wide record, the default attempt slots and the
// initiator-name interface on the image handle.
EFI_STATUS IScsiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI IScsiDriverUnload(EFI_HANDLE ImageHandle);
