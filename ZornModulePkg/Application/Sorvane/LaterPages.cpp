// The pages that other libraries bring: the file explorer (step 2 of the start), the
// device manager (step 3) and the boot maintenance manager (step 5) from their
// libraries; each stopped in the exit (step 18).
#include <Library/BootMaintenanceManagerUiLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DeviceManagerUiLib.h>
#include <Library/FileExplorerLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Sorvane.h"

// The explorer's vendor node carries the application's own file GUID.
extern "C" CONST EFI_GUID gFileExplorerVendorGuid = BM_APPLICATION_FILE_GUID;

EFI_STATUS FileExplorerPageStart(EFI_HANDLE ImageHandle) {
  return FileExplorerLibConstructor(ImageHandle, gST);
}
VOID FileExplorerPageStop(VOID) {
  FileExplorerLibDestructor(gImageHandle, gST);
}
EFI_STATUS DeviceManagerPageStart(EFI_HANDLE ImageHandle) {
  return DeviceManagerUiStart(ImageHandle);
}
VOID DeviceManagerPageStop(VOID) {
  DeviceManagerUiStop();
}
EFI_STATUS BootMaintenancePageStart(EFI_HANDLE ImageHandle) {
  return BootMaintenanceManagerUiLibConstructor(ImageHandle, gST);
}
VOID BootMaintenancePageStop(VOID) {
  BootMaintenanceManagerUiLibDestructor(gImageHandle, gST);
}
