// Status codes of the front page application. Only error codes travel with extended
// data; progress codes go on without data.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Passes status codes to the platform's status code runtime protocol, which is looked up on first
// need and then kept in this variable. StatusCodeReportEx joins a header and the caller's data
// into one record, on the stack when small and in pool memory when large, while StatusCodeProgress
// sends a bare value. Both return EFI_UNSUPPORTED while no protocol is found.
extern "C" EFI_STATUS_CODE_PROTOCOL *mReportStatusCodeProtocol = NULL;

namespace {

EFI_GUID gCallerGuid = FRONT_PAGE_CALLER_GUID;

// The runtime interface, kept once found.
EFI_STATUS_CODE_PROTOCOL *StatusCodeInterface() {
  // A failed lookup is not remembered, so a later call finds a protocol installed in the meantime.
  if (mReportStatusCodeProtocol == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, NULL, &Interface)))
      mReportStatusCodeProtocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(Interface);
  }
  return mReportStatusCodeProtocol;
}

EFI_TPL CurrentTpl() {
  // Boot services have no call that reads the task priority level; RaiseTPL returns the previous
  // one, which is restored at once.
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StatusCodeReportEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                CONST EFI_GUID *DataType, CONST VOID *Data, UINTN DataSize) {
  ASSERT((Data == NULL) == (DataSize == 0));
  // Repeats the assertion's condition for builds in which ASSERT does nothing.
  if ((Data == NULL) != (DataSize == 0)) return EFI_INVALID_PARAMETER;
  // The header's Size field holds 16 bits.
  if (DataSize > 0xFFFF - sizeof(EFI_STATUS_CODE_DATA)) return EFI_INVALID_PARAMETER;
  alignas(8) UINT8 Stack[sizeof(EFI_STATUS_CODE_DATA) + STATUS_CODE_STACK_DATA_MAX];
  zorn::PoolPtr<UINT8[]> Pool;
  UINT8 *Record = Stack;
  if (DataSize > STATUS_CODE_STACK_DATA_MAX) {
    if (gBS == NULL) return EFI_UNSUPPORTED;
    // Pool memory may not be allocated above TPL_NOTIFY, so larger data is refused there; data
    // that fits the stack buffer needs no allocation.
    if (CurrentTpl() > TPL_NOTIFY) return EFI_OUT_OF_RESOURCES;
    Pool.reset(static_cast<UINT8 *>(PoolAlloc(sizeof(EFI_STATUS_CODE_DATA) + DataSize)));
    if (!Pool) return EFI_OUT_OF_RESOURCES;
    Record = Pool.get();
  }
  EFI_STATUS_CODE_DATA Header;
  Header.HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  Header.Size = (UINT16)DataSize;
  Header.Type = DataType != NULL ? *DataType : gEfiStatusCodeSpecificDataGuid;
  MemCopy(Record, &Header, sizeof(Header));
  if (DataSize != 0) MemCopy(Record + sizeof(Header), Data, DataSize);
  // The mask drops the severity bits, so error codes of every severity pass.
  if ((Type & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE) return EFI_UNSUPPORTED;
  EFI_STATUS_CODE_PROTOCOL *Interface = StatusCodeInterface();
  if (Interface == NULL) return EFI_UNSUPPORTED;
  return Interface->ReportStatusCode(Type, Value, 0, &gCallerGuid,
                                     reinterpret_cast<EFI_STATUS_CODE_DATA *>(Record));
}

extern "C" EFI_STATUS EFIAPI StatusCodeProgress(EFI_STATUS_CODE_VALUE Value) {
  EFI_STATUS_CODE_PROTOCOL *Interface = StatusCodeInterface();
  if (Interface == NULL) return EFI_UNSUPPORTED;
  return Interface->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, &gCallerGuid, NULL);
}
