// Registering, removing and reading HII string packages.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

extern "C" {
// Builds one package list (GUID, then the packages of every array, then the end
// package) and registers it for DeviceHandle. Each array (VOID *, the list ended by
// a null pointer) starts with a UINT32 holding its total length, that field
// included. Null when the arrays hold no package, an array is malformed, memory runs
// out or the database refuses.
EFI_HII_HANDLE EFIAPI HiiPackagesAdd(CONST EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);

// Removes the package list; a refusal of the database is a status assertion.
VOID EFIAPI HiiPackagesRemove(EFI_HII_HANDLE HiiHandle);

// The package list's languages, ";"-separated, as a new pool ASCII string, or null.
CHAR8 *EFIAPI HiiPackageLanguages(EFI_HII_HANDLE HiiHandle);

// The string in the best language as a new pool string, or null. Tried in order:
// Language (when given), the "PlatformLang" variable, the package list's first
// language.
EFI_STRING EFIAPI HiiStringFetch(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId,
                                 CONST CHAR8 *Language OPTIONAL);
}
