// The log HOB and its handler. The HOB is found again on every report, so the log is
// written wherever the HOB list lives.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Ppi/ReportStatusCodeHandler.h>

#include "Pellum.h"

namespace pellum {

EFI_STATUS EFIAPI MemoryStatusCodeWrite(CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                                        EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                        CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data) {
  VOID *List = PeiHobListGet();
  EFI_HOB_GUID_TYPE *Hob =
      List == NULL ? NULL : (EFI_HOB_GUID_TYPE *)FindNextGuidHob(&gMemoryStatusCodeLogGuid, List);
  ASSERT_TEXT(Hob != NULL, "Hob.Raw != ((void *) 0)");
  if (Hob == NULL || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(MemoryStatusCodeLog)) {
    return EFI_NOT_FOUND;
  }
  MemoryStatusCodeLog *Log = (MemoryStatusCodeLog *)(Hob + 1);
  // The ring holds MEMORY_STATUS_CODE_RECORDS; a capacity or index beyond it (a damaged
  // header) would write past the HOB, so both are bounded by the ring's size.
  UINT32 Capacity =
      Log->RecordCapacity < MEMORY_STATUS_CODE_RECORDS ? Log->RecordCapacity : MEMORY_STATUS_CODE_RECORDS;
  if (Capacity == 0) {
    return EFI_SUCCESS;
  }
  if (Log->NextRecord >= Capacity) {
    Log->NextRecord = 0;
  }
  MemoryStatusCodeRecord *Record = &Log->Records[Log->NextRecord];
  Record->CodeType = CodeType;
  Record->Value = Value;
  Record->Instance = Instance;
  Log->NextRecord++;
  if (Log->NextRecord == Capacity) {
    Log->WrapCount++;
    Log->NextRecord = 0;
  }
  return EFI_SUCCESS;
}

}  // namespace pellum

EFI_STATUS PellumEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_RSC_HANDLER_PPI *Router = NULL;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiRscHandlerPpiGuid, 0, NULL, (VOID **)&Router);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || Router == NULL) {
    return EFI_NOT_FOUND;
  }
  VOID *Hob = NULL;
  Status = (*PeiServices)
               ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, MEMORY_STATUS_CODE_LOG_HOB_LENGTH, &Hob);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || Hob == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_GUID_TYPE *Guid = (EFI_HOB_GUID_TYPE *)Hob;
  GuidCopy(&Guid->Name, &gMemoryStatusCodeLogGuid);
  MemoryStatusCodeLog *Log = (MemoryStatusCodeLog *)(Guid + 1);
  MemClear(Log, sizeof(*Log));
  Log->RecordCapacity = MEMORY_STATUS_CODE_RECORDS;
  Status = Router->Register(pellum::MemoryStatusCodeWrite);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
