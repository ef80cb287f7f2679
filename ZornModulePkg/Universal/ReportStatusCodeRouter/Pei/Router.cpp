// The router's tables and its two PPIs. Every call walks the HOB list afresh, so the
// tables are found wherever the list lives (temporary RAM or, after the switch,
// permanent memory).
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/StatusCode.h>

#include "Lantry.h"

namespace {

EFI_PEI_RSC_HANDLER_PPI mHandlerPpi = {lantry::Register, lantry::Unregister};
EFI_PEI_PROGRESS_CODE_PPI mStatusCodePpi = {lantry::ReportStatusCode};

EFI_PEI_PPI_DESCRIPTOR mHandlerDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiRscHandlerPpiGuid,
    &mHandlerPpi};
EFI_PEI_PPI_DESCRIPTOR mStatusCodeDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiStatusCodePpiGuid,
    &mStatusCodePpi};

StatusCodeHandlerTable *FirstTable() {
  VOID *List = PeiHobListGet();
  return List == NULL ? NULL : (StatusCodeHandlerTable *)FindNextGuidHob(&gStatusCodeHandlerTableGuid, List);
}

StatusCodeHandlerTable *NextTable(StatusCodeHandlerTable *Table) {
  return (StatusCodeHandlerTable *)FindNextGuidHob(&gStatusCodeHandlerTableGuid,
                                                   (UINT8 *)Table + Table->Header.Header.HobLength);
}

// A table HOB shorter than a table (not one of ours) is passed over.
BOOLEAN Usable(CONST StatusCodeHandlerTable *Table) {
  return Table->Header.Header.HobLength >= sizeof(StatusCodeHandlerTable);
}

// Slots below NumberOfEntries; a count above the slots (a damaged table) is bounded.
UINTN SlotsInUse(CONST StatusCodeHandlerTable *Table) {
  return Table->NumberOfEntries < STATUS_CODE_HANDLER_SLOTS ? Table->NumberOfEntries
                                                            : STATUS_CODE_HANDLER_SLOTS;
}

StatusCodeHandlerTable *CreateTable(CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Hob = NULL;
  EFI_STATUS Status = PeiServices == NULL ? EFI_NOT_AVAILABLE_YET
                                          : (*PeiServices)
                                                ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                                            (UINT16)sizeof(StatusCodeHandlerTable), &Hob);
  if (EFI_ERROR(Status) || Hob == NULL) {
    return NULL;
  }
  StatusCodeHandlerTable *Table = (StatusCodeHandlerTable *)Hob;
  GuidCopy(&Table->Header.Name, &gStatusCodeHandlerTableGuid);
  Table->NumberOfEntries = 0;
  MemClear(Table->Slots, sizeof(Table->Slots));
  return Table;
}

}  // namespace

namespace lantry {

EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                   CONST EFI_STATUS_CODE_DATA *Data) {
  // No guard against recursion: a handler that reports is called again from inside its
  // own call, as the router is specified.
  for (StatusCodeHandlerTable *Table = FirstTable(); Table != NULL; Table = NextTable(Table)) {
    if (!Usable(Table)) {
      continue;
    }
    for (UINTN Slot = 0; Slot < SlotsInUse(Table); Slot++) {
      if (Table->Slots[Slot] != NULL) {
        Table->Slots[Slot](PeiServices, Type, Value, Instance, CallerId, Data);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Register(EFI_PEI_RSC_HANDLER_CALLBACK Callback) {
  if (Callback == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  StatusCodeHandlerTable *PlaceTable = NULL;
  UINTN PlaceSlot = 0;
  for (StatusCodeHandlerTable *Table = FirstTable(); Table != NULL; Table = NextTable(Table)) {
    if (!Usable(Table)) {
      continue;
    }
    UINTN InUse = SlotsInUse(Table);
    // Appending to a table comes before reusing an emptied slot of the same table.
    if (PlaceTable == NULL && InUse < STATUS_CODE_HANDLER_SLOTS) {
      PlaceTable = Table;
      PlaceSlot = InUse;
    }
    for (UINTN Slot = 0; Slot < InUse; Slot++) {
      if (Table->Slots[Slot] == Callback) {
        return EFI_ALREADY_STARTED;
      }
      if (PlaceTable == NULL && Table->Slots[Slot] == NULL) {
        PlaceTable = Table;
        PlaceSlot = Slot;
      }
    }
  }
  if (PlaceTable == NULL) {
    PlaceTable = CreateTable(FetchPeiServicesPointer());
    if (PlaceTable == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    PlaceSlot = 0;
  }
  PlaceTable->Slots[PlaceSlot] = Callback;
  if (PlaceSlot == SlotsInUse(PlaceTable)) {
    PlaceTable->NumberOfEntries = PlaceSlot + 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unregister(EFI_PEI_RSC_HANDLER_CALLBACK Callback) {
  if (Callback == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (StatusCodeHandlerTable *Table = FirstTable(); Table != NULL; Table = NextTable(Table)) {
    if (!Usable(Table)) {
      continue;
    }
    for (UINTN Slot = 0; Slot < SlotsInUse(Table); Slot++) {
      if (Table->Slots[Slot] == Callback) {
        // The count stays: the slot is reused only once the table is full.
        Table->Slots[Slot] = NULL;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace lantry

EFI_STATUS LantryEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  StatusCodeHandlerTable *Table = CreateTable(PeiServices);
  ASSERT_TEXT(Table != NULL, "Table != ((void *) 0)");
  if (Table == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = (*PeiServices)->InstallPpi(PeiServices, &mHandlerDescriptor);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The router replaces an earlier status-code PPI, so from now on every report of the
  // core's service reaches it.
  EFI_PEI_PPI_DESCRIPTOR *Existing = NULL;
  VOID *Interface = NULL;
  Status = (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStatusCodePpiGuid, 0, &Existing, &Interface);
  if (!EFI_ERROR(Status) && Existing != NULL) {
    Status = (*PeiServices)->ReInstallPpi(PeiServices, Existing, &mStatusCodeDescriptor);
  } else {
    Status = (*PeiServices)->InstallPpi(PeiServices, &mStatusCodeDescriptor);
  }
  ASSERT_EFI_ERROR(Status);
  return Status;
}
