// The boot mode, kept in the hand-off HOB.
#include "PeiCore.h"

// Reads and writes the boot mode directly in the HOB at the head of the core's list, the same
// field the dispatcher tests for S3 resume; both calls answer EFI_NOT_AVAILABLE_YET until that
// list exists.
EFI_STATUS EFIAPI PeiGetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (BootMode == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Private == NULL || Private->HobList == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }
  *BootMode = Private->HobList->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiSetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL || Private->HobList == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }
  Private->HobList->BootMode = BootMode;
  return EFI_SUCCESS;
}
