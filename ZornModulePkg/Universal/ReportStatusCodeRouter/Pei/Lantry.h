// Lantry, the pre-memory status-code router: the status-code PPI that the core's
// ReportStatusCode service forwards to, fanned out to the handlers registered through
// the handler-registration PPI.
#pragma once

#include <Guid/StatusCodeHandlerTable.h>
#include <PiPei.h>
#include <Ppi/ReportStatusCodeHandler.h>

namespace lantry {

EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                   CONST EFI_STATUS_CODE_DATA *Data);
EFI_STATUS EFIAPI Register(EFI_PEI_RSC_HANDLER_CALLBACK Callback);
EFI_STATUS EFIAPI Unregister(EFI_PEI_RSC_HANDLER_CALLBACK Callback);

}  // namespace lantry

EFI_STATUS LantryEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);
