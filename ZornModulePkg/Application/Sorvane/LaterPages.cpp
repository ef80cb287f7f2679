// The hook points of the pages that other libraries bring: the file explorer (step 2 of
// the start), the device manager (step 3) and the boot maintenance manager (step 5),
// each stopped in the exit (step 18). Replace these with the libraries' own routines as
// they link in.
#include <Library/DeviceManagerUiLib.h>

#include "Sorvane.h"

EFI_STATUS FileExplorerPageStart(EFI_HANDLE) {
  return EFI_SUCCESS;
}
VOID FileExplorerPageStop(VOID) {}
EFI_STATUS DeviceManagerPageStart(EFI_HANDLE ImageHandle) {
  return DeviceManagerUiStart(ImageHandle);
}
VOID DeviceManagerPageStop(VOID) {
  DeviceManagerUiStop();
}
EFI_STATUS BootMaintenancePageStart(EFI_HANDLE) {
  return EFI_SUCCESS;
}
VOID BootMaintenancePageStop(VOID) {}
