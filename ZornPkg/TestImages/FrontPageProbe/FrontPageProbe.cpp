// A driver for the front page's tests: two form sets of the front-page class, each on a
// handle with a vendor device path, one with its strings and one whose strings are
// missing. Built with PROBE_COPIES (FrontPageProbeMany, for the benchmark), it registers
// that many copies of the first one instead, each on a handle of its own. Not a
// deliverable.
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/DevicePath.h>

#include "ListedForms.h"
#include "ListedStrings.h"
#ifndef PROBE_COPIES
#include "UnnamedForms.h"
#endif

namespace {

#pragma pack(push, 1)
struct ProbeDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

ProbeDevicePath mListedPath = {{0x01, 0x04, {20, 0}}, ListedFormSetGuid, {0x7F, 0xFF, {4, 0}}};
#ifdef PROBE_COPIES
ProbeDevicePath mCopies[PROBE_COPIES];
#else
ProbeDevicePath mUnnamedPath = {{0x01, 0x04, {20, 0}}, UnnamedFormSetGuid, {0x7F, 0xFF, {4, 0}}};
#endif

EFI_STATUS Register(ProbeDevicePath *Path, CONST VOID *Forms, CONST VOID *Strings) {
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path, NULL);
  if (EFI_ERROR(Status)) return Status;
  return HiiPackagesAdd(&Path->Guid, Handle, Forms, Strings, NULL) != NULL ? EFI_SUCCESS
                                                                           : EFI_OUT_OF_RESOURCES;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
#ifdef PROBE_COPIES
  for (UINTN Index = 0; Index < PROBE_COPIES && !EFI_ERROR(Status); Index++) {
    mCopies[Index] = mListedPath;
    mCopies[Index].Guid.Data4[6] = (UINT8)(Index >> 8);
    mCopies[Index].Guid.Data4[7] = (UINT8)(0x10 + Index);
    Status = Register(&mCopies[Index], ListedHiiForms, ListedHiiStrings);
  }
#else
  Status = Register(&mListedPath, ListedHiiForms, ListedHiiStrings);
  if (!EFI_ERROR(Status)) Status = Register(&mUnnamedPath, UnnamedHiiForms, NULL);
#endif
  return Status;
}
