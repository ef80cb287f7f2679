// The iSCSI configuration form (not built yet: the driver runs without a form).
#include "IScsiForm.h"

#include "IScsiAttempt.h"

EFI_STATUS IScsiFormInit(EFI_HANDLE) {
  return EFI_SUCCESS;
}

EFI_STATUS IScsiFormBuildKeywords() {
  return EFI_SUCCESS;
}

VOID IScsiFormRefreshAttempts() {}

VOID IScsiFormClearCurrentAttempt() {}

VOID IScsiFormUnload() {
  IScsiPrivateFree();
}
