// Status codes through the core's ReportStatusCode service.
#include <Library/BaseMemoryLib.h>
#include <Library/EarlyStatusCodeLib.h>
#include <Library/PeiServicesTablePointerLib.h>

namespace {

// The extended data: the status-code-specific header and 8 bytes of the reporter's.
struct StatusCodeWithData {
  EFI_STATUS_CODE_DATA Header;
  UINT64 Data;
};
static_assert(sizeof(StatusCodeWithData) == 0x14 + 8 + 4);  // 4 bytes of padding after the data

BOOLEAN TypeEnabled(EFI_STATUS_CODE_TYPE Type) {
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return TRUE;
    case EFI_ERROR_CODE:
      return ErrorCodesEnabled();
    case EFI_DEBUG_CODE:
      return DebugCodesEnabled();
    default:
      return FALSE;
  }
}

EFI_STATUS Report(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, CONST EFI_STATUS_CODE_DATA *Data) {
  if (!TypeEnabled(Type)) {
    return EFI_UNSUPPORTED;
  }
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  if (PeiServices == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }
  EFI_STATUS Status =
      (*PeiServices)->ReportStatusCode(PeiServices, Type, Value, 0, &gEarlyStatusCodeCallerId, Data);
  return Status == EFI_NOT_AVAILABLE_YET ? EFI_SUCCESS : Status;
}

}  // namespace

extern "C" {

BOOLEAN EFIAPI ErrorCodesEnabled(VOID) {
  return TRUE;
}
BOOLEAN EFIAPI DebugCodesEnabled(VOID) {
  return TRUE;
}

EFI_STATUS EFIAPI StatusCodeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  return Report(Type, Value, NULL);
}

EFI_STATUS EFIAPI StatusCodeReportWithData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                           UINT64 Data) {
  StatusCodeWithData Record;
  Record.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Record.Header.Size = sizeof(UINT64);
  GuidCopy(&Record.Header.Type, &gEfiStatusCodeSpecificDataGuid);
  // The data follows the header at once (offset 0x14), not at the record's aligned field.
  MemCopyUnchecked((UINT8 *)&Record + sizeof(EFI_STATUS_CODE_DATA), &Data, sizeof(Data));
  return Report(Type, Value, &Record.Header);
}

}  // extern "C"
