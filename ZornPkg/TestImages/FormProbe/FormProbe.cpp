// Registers a form set of every question kind (FormProbe.forms) with configuration
// access over one buffer, logs every ExtractConfig, RouteConfig (with the buffer's bytes
// after it) and callback on the debug port as "FormProbe: ..." lines, and shows the form
// set with SendForm. Returns SendForm's status.
//
// Load options: "form=N" shows form N first; "long" shows the generated form set of
// 1,000 numerics (its form 2: 30) instead.
//
// The callbacks answer as a driver would: the password questions with the callback flag
// check their texts here (0x118 answers that no password can be set now, 0x119 that
// none is supported, 0x11A keeps a password of its own, "ab12" at the start); the action
// 0x11C arms a timer that signals the browser's refresh group after 100 ms and counts
// the refreshes in the numeric 0x11D, which has no storage; the action 0x11F asks the
// browser to leave.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/FormDisplay.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/LoadedImage.h>

#include "FormProbeForms.h"
#include "FormProbeLongForms.h"
#include "FormProbeStrings.h"

namespace {

constexpr UINTN ProbeDataSize = 144;
UINT8 mProbeData[ProbeDataSize];

// The browser's refresh group (HostPkg/FormBrowser): signalling any event of it makes the
// display hand the form back to be shown again.
EFI_GUID mRefreshGroup = {0x3C5E7A91, 0x2B4D, 0x4F68, {0x9A, 0x1C, 0x5E, 0x7F, 0x80, 0x92, 0xA3, 0xB4}};
EFI_EVENT mRefreshSignal = NULL;
EFI_EVENT mRefreshTimer = NULL;
UINT8 mRefreshes = 0;

// The driver-kept password of 0x11A and whether its check passed, so that the next
// text is the new password.
CHAR16 mDriverPassword[8] = u"ab12";
BOOLEAN mDriverVerified = FALSE;

constexpr EFI_QUESTION_ID LaterPassword = 0x118;
constexpr EFI_QUESTION_ID NoPassword = 0x119;
constexpr EFI_QUESTION_ID DriverPassword = 0x11A;
constexpr EFI_QUESTION_ID RefreshSoon = 0x11C;
constexpr EFI_QUESTION_ID Ticks = 0x11D;
constexpr EFI_QUESTION_ID Leave = 0x11F;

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
  // The bytes as they now are, 32 a line: "data OFFSET HEX".
  for (UINTN Line = 0; Line < ProbeDataSize; Line += 32) {
    CHAR8 Hex[65] = {};
    for (UINTN I = 0; I < 32 && Line + I < ProbeDataSize; I++) {
      static constexpr CHAR8 Digits[] = "0123456789abcdef";
      Hex[2 * I] = Digits[mProbeData[Line + I] >> 4];
      Hex[2 * I + 1] = Digits[mProbeData[Line + I] & 0xF];
    }
    DEBUG((DEBUG_INFO, "FormProbe: data %d %a\n", (INT32)Line, Hex));
  }
  return Status;
}

VOID EFIAPI RefreshTimerNotify(EFI_EVENT, VOID *) {
  mRefreshes++;
  DEBUG((DEBUG_INFO, "FormProbe: refresh %d\n", (INT32)mRefreshes));
  gBS->SignalEvent(mRefreshSignal);
}

VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

EFI_HII_HANDLE mHiiHandle = NULL;

// A password question that the driver checks: the empty text asks whether one is set;
// after a passed check the next text is the new password.
EFI_STATUS DriverPasswordCheck(EFI_STRING_ID Id) {
  EFI_STRING Text = Id != 0 ? HiiStringFetch(mHiiHandle, Id, NULL) : NULL;
  if (Text == NULL) return EFI_NOT_READY;
  EFI_STATUS Status;
  if (mDriverVerified && Text[0] != 0) {
    UINTN I = 0;
    for (; I + 1 < sizeof(mDriverPassword) / sizeof(CHAR16) && Text[I] != 0; I++)
      mDriverPassword[I] = Text[I];
    mDriverPassword[I] = 0;
    mDriverVerified = FALSE;
    DEBUG((DEBUG_INFO, "FormProbe: driver password set, %d characters\n", (INT32)StrLen(Text)));
    Status = EFI_SUCCESS;
  } else if (Text[0] == 0) {
    mDriverVerified = mDriverPassword[0] == 0;
    Status = mDriverVerified ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  } else if (WideCompare(Text, u"deny") == 0) {
    Status = EFI_ACCESS_DENIED;
  } else {
    mDriverVerified = WideCompare(Text, mDriverPassword) == 0;
    Status = mDriverVerified ? EFI_SUCCESS : EFI_NOT_READY;
  }
  MemClear(Text, StrLen(Text) * sizeof(CHAR16));
  PoolFree(Text);
  return Status;
}

EFI_STATUS EFIAPI ProbeCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  DEBUG((DEBUG_INFO, "FormProbe: callback %d question 0x%x type %d value 0x%lx\n", (INT32)Action,
         (UINT32)QuestionId, (INT32)Type, Value != NULL ? Value->u64 : 0));
  if (ActionRequest != NULL) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (Action == EFI_BROWSER_ACTION_CHANGING && Value != NULL) {
    if (QuestionId == LaterPassword) return EFI_NOT_AVAILABLE_YET;
    if (QuestionId == NoPassword) return EFI_UNSUPPORTED;
    if (QuestionId == DriverPassword) return DriverPasswordCheck(Value->string);
  }
  if (Action == EFI_BROWSER_ACTION_RETRIEVE && QuestionId == Ticks && Value != NULL) Value->u8 = mRefreshes;
  if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == RefreshSoon && mRefreshTimer != NULL)
    gBS->SetTimer(mRefreshTimer, TimerRelative, 1000000);
  if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == Leave && ActionRequest != NULL)
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
  return Action <= EFI_BROWSER_ACTION_FORM_CLOSE ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL mAccess = {ProbeExtract, ProbeRoute, ProbeCallback};

// The load options: "form=N" and "long".
VOID ReadLoadOptions(EFI_HANDLE ImageHandle, EFI_FORM_ID *FormId, BOOLEAN *Long) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      Loaded->LoadOptions == NULL)
    return;
  CONST CHAR16 *Text = static_cast<CONST CHAR16 *>(Loaded->LoadOptions);
  UINTN Length = Loaded->LoadOptionsSize / sizeof(CHAR16);
  for (UINTN I = 0; I < Length && Text[I] != 0; I++) {
    if (I + 5 <= Length && WideCompareN(Text + I, u"form=", 5) == 0) {
      EFI_FORM_ID Id = 0;
      for (UINTN J = I + 5; J < Length && Text[J] >= u'0' && Text[J] <= u'9'; J++)
        Id = (EFI_FORM_ID)(Id * 10 + (Text[J] - u'0'));
      *FormId = Id;
    }
    if (I + 4 <= Length && WideCompareN(Text + I, u"long", 4) == 0) *Long = TRUE;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);

  EFI_HANDLE Handle = NULL;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &mPath,
                                                  &gEfiHiiConfigAccessProtocolGuid, &mAccess, NULL);
  if (EFI_ERROR(Status)) return Status;
  EFI_FORM_ID FormId = 0;
  BOOLEAN Long = FALSE;
  ReadLoadOptions(ImageHandle, &FormId, &Long);
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, NULL, &mRefreshGroup, &mRefreshSignal);
  gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RefreshTimerNotify, NULL, &mRefreshTimer);
  EFI_GUID FormSetGuid = Long ? FormProbeLongFormSetGuid : FormProbeFormSetGuid;
  EFI_HII_HANDLE HiiHandle = HiiPackagesAdd(
      &FormSetGuid, Handle, Long ? FormProbeLongHiiForms : FormProbeHiiForms, FormProbeHiiStrings, NULL);
  mHiiHandle = HiiHandle;
  if (HiiHandle == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    EFI_FORM_BROWSER2_PROTOCOL *Browser = NULL;
    Status = gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, NULL, (VOID **)&Browser);
    if (!EFI_ERROR(Status)) {
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Status = Browser->SendForm(Browser, &HiiHandle, 1, &FormSetGuid, FormId, NULL, &Request);
      DEBUG((DEBUG_INFO, "FormProbe: SendForm %r, action request %d\n", Status, (INT32)Request));
    } else {
      DEBUG((DEBUG_INFO, "FormProbe: no form browser\n"));
    }
    HiiPackagesRemove(HiiHandle);
  }
  if (mRefreshTimer != NULL) gBS->CloseEvent(mRefreshTimer);
  if (mRefreshSignal != NULL) gBS->CloseEvent(mRefreshSignal);
  gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, &mPath,
                                           &gEfiHiiConfigAccessProtocolGuid, &mAccess, NULL);
  return Status;
}
