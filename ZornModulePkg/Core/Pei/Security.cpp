// Whether a module or volume image may run: the recorded security PPI decides, or the
// image's authentication status does.
#include "PeiCore.h"

EFI_STATUS CheckModuleSecurity(CorePrivateData *Private, EFI_PEI_FV_HANDLE VolumeHandle,
                               EFI_PEI_FILE_HANDLE FileHandle, UINT32 AuthenticationStatus) {
  if (Private->SecurityPpi != NULL) {
    BOOLEAN Defer = FALSE;
    EFI_STATUS Status = Private->SecurityPpi->AuthenticationState(
        ServicesOf(Private), Private->SecurityPpi, AuthenticationStatus, VolumeHandle, FileHandle, &Defer);
    return Defer ? EFI_SECURITY_VIOLATION : Status;
  }
  if ((AuthenticationStatus & EFI_AUTH_STATUS_IMAGE_SIGNED) != 0 &&
      (AuthenticationStatus & (EFI_AUTH_STATUS_NOT_TESTED | EFI_AUTH_STATUS_TEST_FAILED)) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_NOT_FOUND;
}
