// The driver side of the VLAN configuration form: the image entry, the binding that takes
// every controller with the VLAN configuration protocol, and the driver's names.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/DevicePathUtilities.h>
#include <Protocol/LoadedImage.h>

#include "Merrow.h"

namespace merrow {

// Binds to controllers that carry the VLAN configuration protocol and gives each one a setup form.
// VlanDriverEntry publishes the binding and name protocols on the image handle; the firmware then
// calls Supported, Start and Stop through that binding. Start builds one VlanConfigPrivate record,
// has the form installed and puts the record on the controller under this GUID. That marker is the
// shared state: a second Start sees it and declines, and Stop gets its record back from it. Stop
// expects the form's child handle to be dealt with first and the controller itself in a later call
// with no children.
EFI_GUID gVlanConfigPrivateGuid = {
    0xE4F61863, 0xFE2C, 0x4B56, {0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF}};

namespace {

CONST CHAR16 kDriverName[] = u"VLAN Configuration Driver";

// Matches Language against a supported-languages list: three-letter codes for the
// older interface, RFC 4646 prefixes ending at "-" or the end for version 2.
BOOLEAN LanguageSupported(CONST CHAR8 *Supported, CONST CHAR8 *Language, BOOLEAN Iso639) {
  // A missing list or language counts as unsupported, so neither branch below meets a null
  // pointer.
  if (Supported == nullptr || Language == nullptr) return FALSE;
  if (Iso639) {
    UINTN Length = AsciiLength(Supported);
    // Codes sit back to back without separators, so the scan moves in steps of three: "engfra" is
    // tested at 0 and 3. A trailing piece shorter than three characters is ignored.
    for (UINTN At = 0; At + 3 <= Length; At += 3)
      if (MemCompare(Supported + At, Language, 3) == 0) return TRUE;
    return FALSE;
  }
  for (CONST CHAR8 *Entry = Supported; *Entry != '\0';) {
    UINTN EntryLength = 0;
    while (Entry[EntryLength] != '\0' && Entry[EntryLength] != ';') EntryLength++;
    UINTN LanguageLength = AsciiLength(Language);
    // The entry must be a whole prefix of Language. Entry "en" matches "en" and "en-US", because
    // the character at index 2 is the terminator or "-", but not "eng", where it is "g". Empty
    // entries never match.
    if (EntryLength != 0 && EntryLength <= LanguageLength && MemCompare(Entry, Language, EntryLength) == 0 &&
        (Language[EntryLength] == '\0' || Language[EntryLength] == '-'))
      return TRUE;
    Entry += EntryLength;
    // Stepping over the separator keeps the loop moving even when an entry is empty, as in
    // "en;;fr".
    if (*Entry == ';') Entry++;
  }
  return FALSE;
}

EFI_STATUS EFIAPI VlanDriverNameText(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                     CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  // Both name protocols share this function, so the address of This tells which list format
  // applies: the older instance uses three-letter codes, anything else the RFC 4646 form. The
  // string handed out is static and must not be freed by the caller.
  if (This == nullptr || This->SupportedLanguages == nullptr ||
      !LanguageSupported(This->SupportedLanguages, Language, This == &gVlanConfigComponentName))
    return EFI_UNSUPPORTED;
  *DriverName = const_cast<CHAR16 *>(kDriverName);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanControllerNameText(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, CHAR8 *,
                                         CHAR16 **) {
  return EFI_UNSUPPORTED;
}

// The zero fill matters: UninstallVlanConfigForm reads null handles and pointers as "not created
// yet", so a new record can be torn down at any stage. The caller owns the pool block.
VlanConfigPrivate *PrivateNew() {
  auto *Private = static_cast<VlanConfigPrivate *>(PoolAllocZeroed(sizeof(VlanConfigPrivate)));
  if (Private == nullptr) return nullptr;
  Private->Signature = VLAN_CONFIG_PRIVATE_DATA_SIGNATURE;
  Private->ConfigAccess = {VlanFormExtract, VlanFormRoute, VlanFormAction};
  return Private;
}

// Undoes the opens Start made in the controller's name. Results are ignored because it also runs
// when the device path open was the call that failed.
VOID CloseControllerOpens(EFI_HANDLE Controller, EFI_HANDLE Image) {
  gBS->CloseProtocol(Controller, &gEfiVlanConfigProtocolGuid, Image, Controller);
  gBS->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, Image, Controller);
}

}  // namespace

// The two null handles are filled in by VlanDriverEntry before the binding is published.
EFI_DRIVER_BINDING_PROTOCOL gVlanConfigDriverBinding = {
    VlanBindingSupported, VlanBindingStart, VlanBindingStop, 0xA, nullptr, nullptr};
EFI_COMPONENT_NAME_PROTOCOL gVlanConfigComponentName = {VlanDriverNameText, VlanControllerNameText,
                                                        (CHAR8 *)"eng"};
EFI_COMPONENT_NAME2_PROTOCOL gVlanConfigComponentName2 = {VlanDriverNameText, VlanControllerNameText,
                                                          (CHAR8 *)"en"};

// Steps back from the embedded ConfigAccess member to its record, so the pointer must be the one
// installed from that record, not a copy of the structure.
VlanConfigPrivate *PrivateFromConfigAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess) {
  auto *Private = BASE_CR(ConfigAccess, VlanConfigPrivate, ConfigAccess);
  ASSERT(Private->Signature == VLAN_CONFIG_PRIVATE_DATA_SIGNATURE);
  return Private;
}

// Opening by driver tests two things at once: that the protocol is present and that no driver
// already holds it. The open is closed again straight away, since Start has to make the same open
// for itself.
EFI_STATUS EFIAPI VlanBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_VLAN_CONFIG_PROTOCOL *VlanConfig = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiVlanConfigProtocolGuid, (VOID **)&VlanConfig,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &gEfiVlanConfigProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI VlanBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Marker = nullptr;
  // A plain lookup that claims nothing; success means an earlier Start already left its record
  // here.
  if (gBS->OpenProtocol(Controller, &gVlanConfigPrivateGuid, &Marker, This->DriverBindingHandle, Controller,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    return EFI_ALREADY_STARTED;

  EFI_VLAN_CONFIG_PROTOCOL *VlanConfig = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiVlanConfigProtocolGuid, (VOID **)&VlanConfig,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  Status = gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath,
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    CloseControllerOpens(Controller, This->DriverBindingHandle);
    return Status;
  }

  // Private frees the record on every return until release() hands it to the marker.
  zorn::PoolPtr<VlanConfigPrivate> Private(PrivateNew());
  if (!Private) {
    CloseControllerOpens(Controller, This->DriverBindingHandle);
    return EFI_OUT_OF_RESOURCES;
  }
  // ImageHandle holds the binding handle, which is the agent of the opens above. The form code
  // opens and closes with the same value, and a close has to name the agent that opened.
  Private->ImageHandle = This->DriverBindingHandle;
  Private->ControllerHandle = Controller;
  Private->VlanConfig = VlanConfig;
  Private->ParentDevicePath = DevicePath;

  // The form comes before the marker, so a record found through the marker belongs to a form that
  // was fully installed.
  Status = InstallVlanConfigForm(Private.get());
  if (!EFI_ERROR(Status)) {
    Status =
        gBS->InstallMultipleProtocolInterfaces(&Controller, &gVlanConfigPrivateGuid, Private.get(), nullptr);
  }
  if (EFI_ERROR(Status)) {
    CloseControllerOpens(Controller, This->DriverBindingHandle);
    UninstallVlanConfigForm(Private.get());
    return Status;
  }
  (VOID) Private.release();  // the marker on the controller holds it now
  return EFI_SUCCESS;
}

// Called in two phases: with the form's handle as the one child, which removes the form but keeps
// the record, then with no children, which removes the marker and frees the record.
EFI_STATUS EFIAPI VlanBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  VlanConfigPrivate *Private = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gVlanConfigPrivateGuid, (VOID **)&Private, This->DriverBindingHandle,
                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  ASSERT(Private->Signature == VLAN_CONFIG_PRIVATE_DATA_SIGNATURE);

  // The form handle is the sole child this driver creates, so any other count or handle is refused
  // before anything is changed.
  if (NumberOfChildren != 0) {
    if (NumberOfChildren != 1 || ChildHandleBuffer == nullptr ||
        ChildHandleBuffer[0] != Private->DriverHandle)
      return EFI_DEVICE_ERROR;
    return UninstallVlanConfigForm(Private);
  }

  // The marker goes first. If its removal fails, the record is untouched and a later Stop can
  // still find it.
  Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &gVlanConfigPrivateGuid, Private, nullptr);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &gEfiVlanConfigProtocolGuid, This->DriverBindingHandle, Controller);
  // The form is normally gone already (its handle is a child, stopped first); a record
  // whose form is still installed gives it up here so nothing outlives the record.
  if (Private->DriverHandle != nullptr) UninstallVlanConfigForm(Private);
  PoolFree(Private);
  return EFI_SUCCESS;
}

EFI_STATUS VlanDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ASSERT(ImageHandle != nullptr && SystemTable != nullptr);
  // The HII protocol pointers tested next are globals that this call looks up.
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  ASSERT(gHiiDatabase != nullptr && gHiiString != nullptr && gHiiConfigRouting != nullptr);
  // Repeats the assertion as a real check, because ASSERT can be compiled out, and the form code
  // calls through gHiiConfigRouting without testing it.
  if (gHiiDatabase == nullptr || gHiiString == nullptr || gHiiConfigRouting == nullptr) return EFI_NOT_FOUND;
  VOID *Utilities = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr, &Utilities);
  ASSERT_EFI_ERROR(Status);

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage) == EFI_SUCCESS)
    LoadedImage->Unload = NetDriverDefaultUnload;

  // Both handles must be set before the install below: once the binding is visible the firmware
  // may call it, and Supported and Start pass This->DriverBindingHandle as their agent.
  gVlanConfigDriverBinding.ImageHandle = ImageHandle;
  gVlanConfigDriverBinding.DriverBindingHandle = ImageHandle;
  // One call installs all three protocols or none, so a failure leaves no partial set on the image
  // handle.
  Status = gBS->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDriverBindingProtocolGuid, &gVlanConfigDriverBinding, &gEfiComponentNameProtocolGuid,
      &gVlanConfigComponentName, &gEfiComponentName2ProtocolGuid, &gVlanConfigComponentName2, nullptr);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

}  // namespace merrow
