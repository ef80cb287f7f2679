// The exported copy of one package list, shared by the routines that read or rewrite
// registered forms.
#pragma once

#include <Library/PoolOwner.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

// Exports the package list of HiiHandle into a new buffer. A first export with no
// buffer learns the size: any answer but EFI_BUFFER_TOO_SMALL is returned as it is.
// SecondFailed (when given) tells whether the export into the buffer was the one that
// failed.
EFI_STATUS HiiExportPackageList(EFI_HII_HANDLE HiiHandle, zorn::PoolPtr<UINT8[]> &List, UINTN &Size,
                                BOOLEAN *SecondFailed = NULL);
