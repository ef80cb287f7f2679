// Start-up of the driver health manager: its handle and its package list.
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/DevicePath.h>

#include "HealthConfigureForms.h"
#include "HealthStatusForms.h"
#include "Nesslin.h"
#include "NesslinStrings.h"

namespace nesslin {

namespace {

// Puts the health manager on a handle of its own and takes it off again. The start installs a
// vendor device path and the configuration access callbacks, then registers both form sets and the
// strings on that handle; the stop undoes this in reverse. Both work on gManager, which the form
// code reads for its package list.
struct HealthManagerPath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// Node lengths are stored low byte first: 20 bytes for the vendor node, 4 for the end node.
HealthManagerPath mPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, HealthManagerListGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

EFI_HII_CONFIG_ACCESS_PROTOCOL mConfigAccess = {DriverHealthFormExtract, DriverHealthFormRoute,
                                                DriverHealthFormAction};

}  // namespace

EFI_STATUS DriverHealthManagerStart(EFI_HANDLE ImageHandle) {
  ASSERT(gHiiDatabase != NULL);
  if (gHiiDatabase == NULL) return EFI_NOT_FOUND;
  // A NULL handle makes the boot service create a new one and store it here.
  gManager.DriverHandle = NULL;
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&gManager.DriverHandle, &gEfiDevicePathProtocolGuid, &mPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &mConfigAccess, NULL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  gManager.HiiHandle = HiiPackagesAdd(&HealthManagerListGuid, gManager.DriverHandle, HealthStatusHiiForms,
                                      HealthConfigureHiiForms, NesslinHiiStrings, NULL);
  ASSERT(gManager.HiiHandle != NULL);
  return gManager.HiiHandle != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Each handle is tested and then cleared, so stopping after a partial start or a second time does
// nothing for what is absent.
VOID DriverHealthManagerStop(VOID) {
  BmDriverHealthRelease(gManager.Records, gManager.RecordCount);
  gManager.Records = NULL;
  gManager.RecordCount = 0;
  if (gManager.HiiHandle != NULL) HiiPackagesRemove(gManager.HiiHandle);
  gManager.HiiHandle = NULL;
  if (gManager.DriverHandle != NULL) {
    gBS->UninstallMultipleProtocolInterfaces(gManager.DriverHandle, &gEfiDevicePathProtocolGuid, &mPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &mConfigAccess, NULL);
  }
  gManager.DriverHandle = NULL;
}

}  // namespace nesslin
