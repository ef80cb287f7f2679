// Start and unload of the platform settings driver.
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/LoadedImage.h>

#include "Yelmar.h"
#include "YelmarForms.h"
#include "YelmarStrings.h"

namespace yelmar {

// Starts the driver and takes it down again, with gYelmar holding what the notification and the
// unload need. Start applies the stored resolution, installs the device path and configuration
// access on the image handle, adds the form packages, and then waits for a graphics device through
// an event. A step that fails after the protocols are installed undoes the earlier ones. Unload
// releases whichever of the event and the mode list exists at that time.
YelmarState gYelmar;

namespace {

#pragma pack(push, 1)
// Packed so that the nodes follow each other without gaps: 4 + 16 + 4 = 24 bytes.
struct VendorDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Names both the driver's device path and its package list.
constexpr EFI_GUID PackageListGuid = {
    0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};

// Lengths are little-endian byte pairs. The vendor node counts its 4-byte header and the 16-byte
// GUID, hence 20; the end node is a bare header of 4.
VendorDevicePath mVendorPath = {{0x01, 0x04, {20, 0}}, PackageListGuid, {0x7F, 0xFF, {4, 0}}};

// The GUID and interface pairs must be the ones YelmarEntry installed, as the firmware matches
// interfaces by pointer.
EFI_STATUS UninstallInterfaces(EFI_HANDLE ImageHandle) {
  return gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDevicePathProtocolGuid, &mVendorPath,
                                                  &gEfiHiiConfigAccessProtocolGuid, &gYelmarConfigAccess,
                                                  nullptr);
}

}  // namespace

EFI_STATUS YelmarEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || gHiiDatabase == nullptr || gHiiString == nullptr || gHiiConfigRouting == nullptr)
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  LoadedImage->Unload = YelmarUnload;
  gYelmar = {};
  gYelmar.ImageHandle = ImageHandle;

  // Returns nothing: a missing or unreadable setting does not keep the form from being installed.
  ExecutePlatformConfig();

  Status =
      gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &gEfiDevicePathProtocolGuid, &mVendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &gYelmarConfigAccess, nullptr);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  EFI_GUID ListGuid = PackageListGuid;
  // Needed before the event is signalled, because the notification stores strings and updates the
  // form through this handle.
  gYelmar.HiiHandle = HiiPackagesAdd(&ListGuid, ImageHandle, YelmarHiiForms, YelmarHiiStrings, nullptr);
  if (gYelmar.HiiHandle == nullptr) {
    UninstallInterfaces(ImageHandle);
    return EFI_OUT_OF_RESOURCES;
  }

  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GraphicsOutputNotify, nullptr,
                            &gYelmar.GraphicsEvent);
  if (!EFI_ERROR(Status)) {
    Status = gBS->RegisterProtocolNotify(&gEfiGraphicsOutputProtocolGuid, gYelmar.GraphicsEvent,
                                         &gYelmar.GraphicsRegistration);
    if (EFI_ERROR(Status)) {
      gBS->CloseEvent(gYelmar.GraphicsEvent);
      gYelmar.GraphicsEvent = nullptr;
    }
  }
  if (EFI_ERROR(Status)) {
    HiiPackagesRemove(gYelmar.HiiHandle);
    gYelmar.HiiHandle = nullptr;
    UninstallInterfaces(ImageHandle);
    return Status;
  }
  // Runs the notification once by hand, so that a graphics device already present is handled
  // without waiting for a new one. It may close the event and clear GraphicsEvent.
  Status = gBS->SignalEvent(gYelmar.GraphicsEvent);
  ASSERT_EFI_ERROR(Status);
  return EFI_SUCCESS;
}

// After a successful start either the event is open and there is no mode list, or the list is
// published and the event is closed. The event goes before the packages, so that no notification
// can update a form that has been removed.
EFI_STATUS EFIAPI YelmarUnload(EFI_HANDLE ImageHandle) {
  if (gYelmar.GraphicsEvent == nullptr) {
    ASSERT(gYelmar.Modes != nullptr);
    PoolFree(gYelmar.Modes);
  } else {
    ASSERT(gYelmar.Modes == nullptr);
    gBS->CloseEvent(gYelmar.GraphicsEvent);
    gYelmar.GraphicsEvent = nullptr;
  }
  gYelmar.Modes = nullptr;
  gYelmar.ModeCount = 0;
  HiiPackagesRemove(gYelmar.HiiHandle);
  gYelmar.HiiHandle = nullptr;
  UninstallInterfaces(ImageHandle);
  return EFI_SUCCESS;
}

}  // namespace yelmar
