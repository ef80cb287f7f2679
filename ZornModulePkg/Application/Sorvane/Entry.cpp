// The front page application: registers its pages, connects every device, shows the
// front page through the form browser, and on leaving either resets the platform or
// restores the console and removes everything it registered.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/BootManagerUiLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiDxeServices.h>
#include <Protocol/BootLogo.h>
#include <Protocol/FormBrowser2.h>

#include "FontPackage.h"
#include "FrontPageForms.h"
#include "FrontPageStrings.h"
#include "Sorvane.h"

EFI_HII_HANDLE gSorvaneStrings = nullptr;
ConsoleModeRecord gFrontPageConsoleMode;

namespace {

EFI_HII_HANDLE mFontList = nullptr;

BOOLEAN DxeServicesPresent() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiDxeServicesTableGuid)) return TRUE;
  }
  return FALSE;
}

// Step 1: what the application cannot run without.
EFI_STATUS StartLibraries(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (ImageHandle == nullptr || SystemTable == nullptr || SystemTable->BootServices == nullptr ||
      SystemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  EFI_STATUS Status = DevicePathLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  HobListFromConfigTable();
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  ASSERT(gHiiString != nullptr && gHiiDatabase != nullptr && gHiiConfigRouting != nullptr);
  if (gHiiString == nullptr || gHiiDatabase == nullptr || gHiiConfigRouting == nullptr) return EFI_NOT_FOUND;
  BOOLEAN Dxe = DxeServicesPresent();
  ASSERT(Dxe);
  return Dxe ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID RemoveImagePackages() {
  if (gSorvaneStrings != nullptr) HiiPackagesRemove(gSorvaneStrings);
  if (mFontList != nullptr) HiiPackagesRemove(mFontList);
  gSorvaneStrings = mFontList = nullptr;
}

// Steps 18 (without the console switch) and the clean-up of a start that cannot go on.
VOID StopPages() {
  RemoveImagePackages();
  BootMaintenancePageStop();
  BootManagerPageStop();
  DeviceManagerPageStop();
  FileExplorerPageStop();
}

VOID ClearBootLogo() {
  BOOT_LOGO_PROTOCOL *Logo = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gBootLogoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Logo))) &&
      Logo != nullptr) {
    Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0);
  }
}

}  // namespace

EFI_STATUS ConsoleModeSwitch(BOOLEAN Setup) {
  return ConsoleModeSwitchTo(&gFrontPageConsoleMode, Setup);
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = StartLibraries(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;

  // Steps 2 to 5: the pages, each on a handle of its own.
  Status = FileExplorerPageStart(ImageHandle);
  if (!EFI_ERROR(Status)) Status = DeviceManagerPageStart(ImageHandle);
  if (!EFI_ERROR(Status)) Status = BootManagerPageStart(ImageHandle);
  if (!EFI_ERROR(Status)) Status = BootMaintenancePageStart(ImageHandle);
  if (EFI_ERROR(Status)) {
    StopPages();
    return Status;
  }
  if (!gFrontPageConsoleMode.Filled) ConsoleModeRecordFill(&gFrontPageConsoleMode);

  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  gST->ConOut->ClearScreen(gST->ConOut);

  mFontList = HiiPackagesAdd(&kSorvaneFontListGuid, ImageHandle, SorvaneHiiFont, nullptr);
  gSorvaneStrings = HiiPackagesAdd(&kSorvaneStringListGuid, ImageHandle, FrontPageHiiStrings, nullptr);
  ASSERT(mFontList != nullptr && gSorvaneStrings != nullptr);
  if (mFontList == nullptr || gSorvaneStrings == nullptr) {
    StopPages();
    return EFI_OUT_OF_RESOURCES;
  }

  // A console without the setup mode shows the front page in the mode it has.
  ConsoleModeSwitch(TRUE);
  StatusCodeProgress(BM_CODE_CONNECT_ALL);
  BmConnectEverything();
  BmRefreshBootOptions();
  ClearBootLogo();

  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  if (EFI_ERROR(
          gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser))) ||
      Browser == nullptr) {
    // Nothing can show the front page: leave as if it had been left at once, with
    // everything registered removed.
    DEBUG((DEBUG_ERROR, "Sorvane: no form browser\n"));
    ConsoleModeSwitch(FALSE);
    StopPages();
    return EFI_NOT_FOUND;
  }
  Status = FrontPageBuild();
  if (EFI_ERROR(Status)) {
    FrontPageRemove();
    ConsoleModeSwitch(FALSE);
    StopPages();
    return Status;
  }
  StatusCodeProgress(BM_CODE_FRONT_PAGE);

  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_HII_HANDLE Handle = gFrontPage.HiiHandle;
  EFI_GUID FormSet = FrontPageFormSetGuid;
  Status = Browser->SendForm(Browser, &Handle, 1, &FormSet, 0, nullptr, &Request);
  DEBUG((DEBUG_INFO, "Sorvane: SendForm %r, action request %d\n", Status, (INT32)Request));
  BOOLEAN ResetRequired = Request == EFI_BROWSER_ACTION_REQUEST_RESET;

  Status = FrontPageRemove();
  ASSERT_EFI_ERROR(Status);
  if (ResetRequired) ResetReminderThenReset();

  ConsoleModeSwitch(FALSE);
  StopPages();
  return EFI_SUCCESS;
}
