// Status codes of failed loads and failed variable writes.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Turns failures into status code reports with a binary record attached. BmReportLoadFailure
// reports a status it is given, while BmSetVariableReport performs the write itself and reports
// only when that fails.
EFI_GUID gSetVariableStatusDataGuid = SET_VARIABLE_STATUS_DATA_GUID;

}  // namespace

extern "C" VOID EFIAPI BmReportLoadFailure(EFI_STATUS_CODE_VALUE ErrorCode, EFI_STATUS FailingStatus) {
  // Four zero bytes, then the status (the layout of a boot-failure record).
  UINT8 Data[12] = {};
  // The status is copied in memory order: 0x8000000000000002 gives the record 00000000 02000000
  // 00000080.
  MemCopy(Data + 4, &FailingStatus, sizeof(FailingStatus));
  StatusCodeReportEx(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03050000u | ErrorCode, NULL, Data, sizeof(Data));
}

extern "C" EFI_STATUS EFIAPI BmSetVariableReport(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes,
                                                 UINTN Size, CONST VOID *Data) {
  EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(Guid), Attributes,
                                       Size, const_cast<VOID *>(Data));
  // Name and Guid are needed for the record, so without them the failure is returned unreported.
  if (!EFI_ERROR(Status) || Name == NULL || Guid == NULL) return Status;
  UINTN NameSize = StrSize(Name);
  // With no Data, Size is not trusted for the copy and the record carries no data bytes.
  UINTN DataSize = Data != NULL ? Size : 0;
  // Header, name with its terminator, then data, without gaps: "Timeout" with 2 data bytes takes
  // the header plus 16 + 2.
  UINTN Total = sizeof(SetVariableStatusData) + NameSize + DataSize;
  // A report that cannot be built leaves the write's status as the answer.
  zorn::PoolPtr<UINT8[]> Report(static_cast<UINT8 *>(PoolAllocZeroed(Total)));
  if (!Report) return Status;
  SetVariableStatusData Head{};
  Head.Guid = *Guid;
  Head.NameSize = NameSize;
  Head.DataSize = DataSize;
  Head.SetStatus = Status;
  Head.Attributes = Attributes;
  MemCopy(Report.get(), &Head, sizeof(Head));
  MemCopy(Report.get() + sizeof(Head), Name, NameSize);
  if (DataSize != 0) MemCopy(Report.get() + sizeof(Head) + NameSize, Data, DataSize);
  StatusCodeReportEx(EFI_ERROR_CODE, BM_CODE_SET_VARIABLE_FAILED, &gSetVariableStatusDataGuid, Report.get(),
                     Total);
  return Status;
}
