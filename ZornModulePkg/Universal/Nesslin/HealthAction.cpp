// The configuration access of the driver health manager: the hidden questions rebuild
// the list as a form opens and restore the built-in strings as it closes; the record
// questions repair, reconnect or reset.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Nesslin.h"
#include "NesslinStrings.h"

namespace nesslin {

namespace {

// Puts the built-in string packages back, dropping the strings made while the form was
// shown. The list is the package array (behind its length prefix) and the end package.
VOID RestoreStrings() {
  UINT32 ArrayLength = 0;
  MemCopy(&ArrayLength, NesslinHiiStrings, sizeof(ArrayLength));
  if (ArrayLength < sizeof(UINT32)) return;
  UINTN ListLength = ArrayLength + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  zorn::PoolPtr<UINT8[]> List(static_cast<UINT8 *>(PoolAllocZeroed(ListLength)));
  if (!List) return;
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.get());
  Header->PackageListGuid = HealthManagerListGuid;
  Header->PackageLength = static_cast<UINT32>(ListLength);
  UINTN Packages = ArrayLength - sizeof(UINT32);
  MemCopy(List.get() + sizeof(EFI_HII_PACKAGE_LIST_HEADER), NesslinHiiStrings + sizeof(UINT32), Packages);
  UINT32 EndPackage = 0xDF000004;
  MemCopy(List.get() + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + Packages, &EndPackage, sizeof(EndPackage));
  EFI_STATUS Status = gHiiDatabase->UpdatePackageList(gHiiDatabase, gManager.HiiHandle, Header);
  ASSERT_EFI_ERROR(Status);
}

// The action on record Index of the last rebuild. A question naming no such record, or
// a record that offers no action (Configuration Required is a goto), changes nothing.
VOID ActOn(UINTN Index) {
  if (Index >= gManager.RecordCount) {
    DEBUG((DEBUG_ERROR, "[DriverHealthManagement] No record %d: the list is rebuilt.\n", Index));
    return;
  }
  CONST DriverHealthInfo &Record = gManager.Records[Index];
  switch (Record.HealthStatus) {
    case EfiDriverHealthStatusRepairRequired:
      Record.DriverHealth->Repair(Record.DriverHealth, Record.ControllerHandle, Record.ChildHandle,
                                  HealthManagerRepairNotify);
      break;
    case EfiDriverHealthStatusReconnectRequired:
      if (!EFI_ERROR(gBS->DisconnectController(Record.ControllerHandle, NULL, NULL))) {
        gBS->ConnectController(Record.ControllerHandle, NULL, NULL, TRUE);
        break;
      }
      gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
      break;
    case EfiDriverHealthStatusRebootRequired:
      gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
      break;
    default:
      break;
  }
}

}  // namespace

EFI_STATUS EFIAPI HealthManagerRepairNotify(UINTN Value, UINTN Limit) {
  DEBUG((DEBUG_INFO, "[DriverHealthManagement]RepairNotify: %d/%d\n", Value, Limit));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverHealthFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                          CONST EFI_STRING Request, EFI_STRING *Progress,
                                          EFI_STRING *Results) {
  if (Progress == NULL || Results == NULL) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DriverHealthFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                        CONST EFI_STRING Configuration, EFI_STRING *Progress) {
  if (Configuration == NULL || Progress == NULL) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DriverHealthFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                                         EFI_IFR_TYPE_VALUE *Value,
                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (QuestionId == StatusFormQuestion || QuestionId == ConfigureFormQuestion) {
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
      UpdateHealthForm(QuestionId == ConfigureFormQuestion);
    } else if (Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
      RestoreStrings();
    }
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == NULL || ActionRequest == NULL) return EFI_INVALID_PARAMETER;
  DEBUG((DEBUG_ERROR, "QuestionId = %x\n", QuestionId));
  if (QuestionId >= FirstRecordQuestion) ActOn(QuestionId - FirstRecordQuestion);
  UpdateHealthForm(FALSE);
  return EFI_SUCCESS;
}

}  // namespace nesslin
