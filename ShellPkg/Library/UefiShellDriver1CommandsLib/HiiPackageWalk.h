// A bounded walk over HII package lists as the HII database exports them (and as
// drvcfg files hold them): every list and package length is checked against the
// buffer before anything inside is read.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

struct HiiPackageCursor {
  CONST UINT8 *Buffer;
  UINTN Size;
  UINTN ListOffset;  // start of the current list
  UINTN ListEnd;     // one past its end; 0 before the first list
  UINTN Next;        // the next package's offset
  // The package just visited: its list, and its device path when it is a device-path
  // package (null for every other kind).
  CONST EFI_HII_PACKAGE_LIST_HEADER *List;
  CONST EFI_HII_PACKAGE_HEADER *Package;
  CONST EFI_DEVICE_PATH_PROTOCOL *Path;
};

VOID HiiPackageWalkStart(HiiPackageCursor *Cursor, CONST VOID *Buffer, UINTN Size);
// EFI_SUCCESS with the next package; EFI_END_OF_FILE after the last list; or
// EFI_VOLUME_CORRUPTED for a list or package whose length is 0, smaller than its
// header or past the end of its list or of the buffer, or a device path that runs
// past its package.
EFI_STATUS HiiPackageWalkNext(HiiPackageCursor *Cursor);
