// ReportStatusCode and the two resets: each forwards to the PPI that provides it, and
// answers for itself while none is installed.
#include <Library/EarlyStatusCodeLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/Reset.h>
#include <Ppi/StatusCode.h>

#include "PeiCore.h"

namespace {

// Forwards status codes and resets to whichever PPI is installed at the time of the call. The PPI
// is looked up afresh each time, so one installed later is picked up without any registration
// here. PeiResetSystem builds on PeiResetSystem2 and falls back to the older reset PPI, and both
// report an error code when they find no provider.
VOID ReportResetNotAvailable(VOID) {
  StatusCodeReport(EFI_ERROR_CODE | EFI_ERROR_MINOR,
                   EFI_SOFTWARE_PEI_SERVICE | EFI_SW_PS_EC_RESET_NOT_AVAILABLE);
}

}  // namespace

EFI_STATUS EFIAPI PeiReportStatusCode(CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                      EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                      CONST EFI_STATUS_CODE_DATA *Data) {
  EFI_PEI_PROGRESS_CODE_PPI *StatusCode = NULL;
  EFI_STATUS Status = PeiLocatePpi(PeiServices, &gEfiPeiStatusCodePpiGuid, 0, NULL, (VOID **)&StatusCode);
  // Until a provider is installed the caller gets this status and the code itself is dropped, not
  // queued.
  if (EFI_ERROR(Status) || StatusCode == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }
  return StatusCode->ReportStatusCode(PeiServices, Type, Value, Instance, CallerId, Data);
}

// Has no services argument, so it takes the stored pointer, which may still be NULL early on.
VOID EFIAPI PeiResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                            VOID *ResetData) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  EFI_PEI_RESET2_PPI *Reset2 = NULL;
  if (PeiServices != NULL &&
      !EFI_ERROR(PeiLocatePpi(PeiServices, &gEfiPeiReset2PpiGuid, 0, NULL, (VOID **)&Reset2)) &&
      Reset2 != NULL) {
    Reset2->ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
    return;
  }
  ReportResetNotAvailable();
}

EFI_STATUS EFIAPI PeiResetSystem(CONST EFI_PEI_SERVICES **PeiServices) {
  // A successful cold reset does not come back, so the lines below run only if no reset took
  // place.
  PeiResetSystem2(EfiResetCold, EFI_SUCCESS, 0, NULL);
  EFI_PEI_RESET_PPI *Reset = NULL;
  if (!EFI_ERROR(PeiLocatePpi(PeiServices, &gEfiPeiResetPpiGuid, 0, NULL, (VOID **)&Reset)) &&
      Reset != NULL) {
    return Reset->ResetSystem(PeiServices);
  }
  ReportResetNotAvailable();
  return EFI_NOT_AVAILABLE_YET;
}
