// The registration every page of the front page application shares: a vendor path and
// the configuration access on a new handle, the page's package list on that handle.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerUiLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

// Gives a page its handle with a device path and configuration access, and takes both away again.
// The interfaces point into the caller's PageRegistration, which must therefore stay in place from
// PageInstall until PageUninstall succeeds. The extract and route handlers serve pages that keep
// no configuration of their own.
UINT32 gSetupTextColumns = 80;
UINT32 gSetupTextRows = 25;

EFI_STATUS EFIAPI PageInstall(PageRegistration *Page, CONST EFI_GUID *VendorGuid,
                              EFI_HII_ACCESS_EXTRACT_CONFIG Extract, EFI_HII_ACCESS_ROUTE_CONFIG Route,
                              EFI_HII_ACCESS_FORM_CALLBACK Callback) {
  if (Page == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // Clearing leaves DriverHandle null, which makes the install below create a new handle.
  MemClear(Page, sizeof(*Page));
  // The length 20 is the 4-byte header plus the 16-byte GUID.
  Page->Path.Vendor = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}};
  GuidCopy(&Page->Path.Guid, VendorGuid);
  Page->Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  Page->Access = {Extract, Route, Callback};
  return gBS->InstallMultipleProtocolInterfaces(&Page->DriverHandle, &gEfiDevicePathProtocolGuid, &Page->Path,
                                                &gEfiHiiConfigAccessProtocolGuid, &Page->Access, nullptr);
}

EFI_STATUS EFIAPI PageUninstall(PageRegistration *Page) {
  if (Page == nullptr) return EFI_INVALID_PARAMETER;
  if (Page->HiiHandle != nullptr) {
    HiiPackagesRemove(Page->HiiHandle);
    Page->HiiHandle = nullptr;
  }
  // A page without a handle counts as done, so a second call after a success does no harm.
  if (Page->DriverHandle == nullptr) return EFI_SUCCESS;
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(Page->DriverHandle, &gEfiDevicePathProtocolGuid, &Page->Path,
                                               &gEfiHiiConfigAccessProtocolGuid, &Page->Access, nullptr);
  ASSERT_EFI_ERROR(Status);
  // The handle is kept after a failure, so that the call can be repeated.
  if (!EFI_ERROR(Status)) Page->DriverHandle = nullptr;
  return Status;
}

EFI_STATUS EFIAPI PageFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                                  EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  // Progress at the start of the request tells the caller that no part of it was handled.
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PageFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Configuration,
                                EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  return EFI_NOT_FOUND;
}
}
