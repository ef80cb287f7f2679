// Registers a form set of every question kind (FormProbe.forms) with configuration
// access over one 64-byte buffer, logs every ExtractConfig, RouteConfig and callback on
// the debug port as "FormProbe: ..." lines, and shows the form set with SendForm. Returns
// SendForm's status.
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>

#include "FormProbeForms.h"
#include "FormProbeStrings.h"

namespace {

constexpr UINTN ProbeDataSize = 64;
UINT8 mProbeData[ProbeDataSize];

#pragma pack(push, 1)
struct ProbeDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

ProbeDevicePath mPath = {{0x01, 0x04, {20, 0}}, FormProbeFormSetGuid, {0x7F, 0xFF, {4, 0}}};

EFI_STATUS EFIAPI ProbeExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                               EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == NULL || Results == NULL || Request == NULL) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  if (gHiiConfigRouting == NULL) return EFI_NOT_FOUND;
  EFI_STATUS Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, mProbeData, ProbeDataSize,
                                                       Results, Progress);
  DEBUG((DEBUG_INFO, "FormProbe: extract %r\n", Status));
  return Status;
}

EFI_STATUS EFIAPI ProbeRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Configuration,
                             EFI_STRING *Progress) {
  if (Configuration == NULL || Progress == NULL) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (gHiiConfigRouting == NULL) return EFI_NOT_FOUND;
  UINTN Size = ProbeDataSize;
  EFI_STATUS Status =
      gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration, mProbeData, &Size, Progress);
  DEBUG((DEBUG_INFO, "FormProbe: route %r\n", Status));
  return Status;
}

EFI_STATUS EFIAPI ProbeCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  DEBUG((DEBUG_INFO, "FormProbe: callback %d question 0x%x type %d value 0x%lx\n", (INT32)Action,
         (UINT32)QuestionId, (INT32)Type, Value != NULL ? Value->u64 : 0));
  if (ActionRequest != NULL) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  return Action <= EFI_BROWSER_ACTION_FORM_CLOSE ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL mAccess = {ProbeExtract, ProbeRoute, ProbeCallback};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);

  EFI_HANDLE Handle = NULL;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &mPath,
                                                  &gEfiHiiConfigAccessProtocolGuid, &mAccess, NULL);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID FormSetGuid = FormProbeFormSetGuid;
  EFI_HII_HANDLE HiiHandle =
      HiiPackagesAdd(&FormSetGuid, Handle, FormProbeHiiForms, FormProbeHiiStrings, NULL);
  if (HiiHandle == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    EFI_FORM_BROWSER2_PROTOCOL *Browser = NULL;
    Status = gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, NULL, (VOID **)&Browser);
    if (!EFI_ERROR(Status)) {
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Status = Browser->SendForm(Browser, &HiiHandle, 1, &FormSetGuid, 0, NULL, &Request);
      DEBUG((DEBUG_INFO, "FormProbe: SendForm %r, action request %d\n", Status, (INT32)Request));
    } else {
      DEBUG((DEBUG_INFO, "FormProbe: no form browser\n"));
    }
    HiiPackagesRemove(HiiHandle);
  }
  gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, &mPath,
                                           &gEfiHiiConfigAccessProtocolGuid, &mAccess, NULL);
  return Status;
}
