// Start and unload of the display engine: the library constructors, its string package,
// the display and pop-up interfaces on one new handle, and the browser hot keys.
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "SavedHighlight.h"
#include "Vintrel.h"

namespace {

// Package-list GUID of the engine's strings.
EFI_GUID mEnginePackageListGuid = {
    0xE38C1029, 0xE38F, 0x45B9, {0x8F, 0x0D, 0xE2, 0xE6, 0x0B, 0xB9, 0xB2, 0x62}};

// NULL while nothing is being watched, which StopWatchingBrowserExtension relies on.
EFI_EVENT mExtensionEvent = NULL;
VOID *mExtensionRegistration = NULL;
// RegisterHotKeys runs both from a direct call and from the event, so this flag keeps the keys
// from being added twice.
BOOLEAN mHotKeysRegistered = FALSE;

VOID AddHotKey(FormBrowserExtensionProtocol *Extension, UINT16 ScanCode, UINT32 Action,
               EFI_STRING_ID HelpId) {
  // A function key is told by its scan code alone, so its character is 0.
  EFI_INPUT_KEY Key = {ScanCode, 0};
  // The browser copies the help it keeps.
  zorn::PoolString Help(FetchText(HelpId, gEngineHiiHandle));
  Extension->AddHotKey(&Key, Action, 0, Help.get());
}

// Registers F10 (submit) and F9 (defaults of store 0) with the first extension found,
// once for the engine's life; a failed registration is not retried.
VOID EFIAPI RegisterHotKeys(EFI_EVENT Event, VOID *Context) {
  if (mHotKeysRegistered) return;
  FormBrowserExtensionProtocol *Extension = NULL;
  // Leaves the flag FALSE when no usable extension is there yet, so the next notification tries
  // again.
  if (EFI_ERROR(gBS->LocateProtocol(&gFormBrowserExtensionProtocolGuid, NULL, (VOID **)&Extension)) ||
      Extension == NULL || Extension->AddHotKey == NULL)
    return;
  // Set before the keys are added, so a notification arriving meanwhile finds the work taken.
  mHotKeysRegistered = TRUE;
  AddHotKey(Extension, SCAN_F10, ActionSubmit, STR_ENGINE_HOT_KEY_SAVE);
  AddHotKey(Extension, SCAN_F9, ActionDefault, STR_ENGINE_HOT_KEY_DEFAULTS);
}

}  // namespace

extern "C" {

FormDisplayDriver gDisplayDriver = {
    FORM_DISPLAY_DRIVER_SIGNATURE, NULL, {EngineShowForm, EngineEndDisplay, EngineConfirmSave}};
EFI_HII_POPUP_PROTOCOL gHiiPopup = {EFI_HII_POPUP_PROTOCOL_REVISION, EngineCreatePopup};
EFI_HII_HANDLE gEngineHiiHandle = NULL;

// Each resource gained gets a scope guard, so an early return undoes exactly the steps done so
// far, the latest first. The guards are dismissed together once the last step that can fail has
// succeeded.
EFI_STATUS EFIAPI VintrelInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  DevicePathLibConstructor(ImageHandle, SystemTable);
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  EFI_STATUS Status = EFI_SUCCESS;
  // The constructors' results aren't looked at; a pointer still NULL is what tells that a protocol
  // is missing.
  if (mDevicePathLibDevicePathUtilities == NULL || gHiiString == NULL || gHiiDatabase == NULL ||
      gHiiConfigRouting == NULL) {
    DEBUG((DEBUG_ERROR, "Vintrel: a required HII or device-path protocol is missing\n"));
    Status = EFI_NOT_FOUND;
    ASSERT_EFI_ERROR(Status);
    return Status;
  }

  Status = CustomizedDisplayLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Library([&] { CustomizedDisplayLibDestructor(ImageHandle, SystemTable); });

  EFI_LOADED_IMAGE_PROTOCOL *Image = NULL;
  Status = gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image, ImageHandle, NULL,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Image->Unload = VintrelUnload;

  gEngineHiiHandle = HiiPackagesAdd(&mEnginePackageListGuid, ImageHandle, EngineHiiStrings, NULL);
  if (gEngineHiiHandle == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
    ASSERT_EFI_ERROR(Status);
    return Status;
  }
  // Declared before the strings are loaded, so it also frees a load that stopped halfway.
  zorn::ScopeExit Strings([&] {
    FreeEngineStrings();
    HiiPackagesRemove(gEngineHiiHandle);
    gEngineHiiHandle = NULL;
  });

  // A NULL handle makes the first install create a new one. The second install then passes that
  // handle, which puts both interfaces on it.
  gDisplayDriver.Handle = NULL;
  Status = gBS->InstallProtocolInterface(&gDisplayDriver.Handle, &gFormDisplayProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gDisplayDriver.FormDisplay);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Display([&] {
    gBS->UninstallProtocolInterface(gDisplayDriver.Handle, &gFormDisplayProtocolGuid,
                                    &gDisplayDriver.FormDisplay);
  });
  Status = gBS->InstallProtocolInterface(&gDisplayDriver.Handle, &gEfiHiiPopupProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gHiiPopup);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit Popup(
      [&] { gBS->UninstallProtocolInterface(gDisplayDriver.Handle, &gEfiHiiPopupProtocolGuid, &gHiiPopup); });

  Status = LoadEngineStrings();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  gFirstDisplay = TRUE;

  // Needs no guard of its own: it is the last step and closes its event itself when it fails.
  Status = WatchBrowserExtension();
  if (EFI_ERROR(Status)) return Status;
  Popup.dismiss();
  Display.dismiss();
  Strings.dismiss();
  Library.dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VintrelUnload(EFI_HANDLE ImageHandle) {
  // The interfaces point into this image: they go first, or the image stays.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      gDisplayDriver.Handle, &gFormDisplayProtocolGuid, &gDisplayDriver.FormDisplay,
      &gEfiHiiPopupProtocolGuid, &gHiiPopup, NULL);
  // UninstallMultipleProtocolInterfaces puts back what it had removed when one removal fails. The
  // engine is then still reachable, so nothing it uses may be released yet.
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Vintrel: unload refused, the interfaces stay (%r)\n", Status));
    return Status;
  }
  gDisplayDriver.Handle = NULL;
  // Goes before the string package, because a notification would fetch the hot-key help through
  // gEngineHiiHandle.
  StopWatchingBrowserExtension();
  HiiPackagesRemove(gEngineHiiHandle);
  gEngineHiiHandle = NULL;
  FreeEngineStrings();
  ClearSavedHighlight();
  CustomizedDisplayLibDestructor(ImageHandle, gST);
  return EFI_SUCCESS;
}
}

// Starts a fresh watch: clears the flag, creates the event, ties it to the extension's GUID, then
// tries at once. An extension that isn't there yet is not an error.
EFI_STATUS WatchBrowserExtension() {
  mHotKeysRegistered = FALSE;
  // An extension installed later gets the hot keys when it appears.
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RegisterHotKeys, NULL, &mExtensionEvent);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->RegisterProtocolNotify(&gFormBrowserExtensionProtocolGuid, mExtensionEvent,
                                       &mExtensionRegistration);
  // Closes the event here and resets it to NULL, so a later stop doesn't close it a second time.
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(mExtensionEvent);
    mExtensionEvent = NULL;
    return Status;
  }
  // The notification only tells of later installs, so an extension already present is picked up by
  // this direct call. Registering first leaves no gap between the two.
  RegisterHotKeys(mExtensionEvent, NULL);
  return EFI_SUCCESS;
}

// Closing the event also ends its protocol notification. Resetting it to NULL makes a repeated
// call do nothing.
VOID StopWatchingBrowserExtension() {
  if (mExtensionEvent != NULL) gBS->CloseEvent(mExtensionEvent);
  mExtensionEvent = NULL;
}
