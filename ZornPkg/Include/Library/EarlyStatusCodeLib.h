// Status-code reporting of the pre-memory images through the core's ReportStatusCode.
// Before the status-code router exists the core answers EFI_NOT_AVAILABLE_YET, which
// counts as success here.
#pragma once

#include <PiPei.h>

extern "C" {
// The caller GUID of the image's reports; every image that links the library defines it.
extern CONST EFI_GUID gEarlyStatusCodeCallerId;

BOOLEAN EFIAPI ErrorCodesEnabled(VOID);
BOOLEAN EFIAPI DebugCodesEnabled(VOID);
// Progress codes always, error and debug codes when enabled; any other type (by its low
// byte) gives EFI_UNSUPPORTED without a report. Instance 0, no data.
EFI_STATUS EFIAPI StatusCodeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);
// The same with 8 bytes of extended data behind a status-code-specific data header.
EFI_STATUS EFIAPI StatusCodeReportWithData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                           UINT64 Data);
}
