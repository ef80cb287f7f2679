// Start and unload of the RAM disk driver.
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/LoadedImage.h>

#include "Belmark.h"
#include "FileChooser.h"

namespace belmark {

// Brings the driver up and takes it down again. BelmarkEntry runs the library constructors,
// refuses to start beside an existing RAM disk protocol, builds the form, installs the interface
// with the form's record on one handle and arms the ready-to-boot event. BelmarkUnload finds the
// record through that handle in gDriver, removes the disks, and then undoes the rest; a failure on
// the way returns early and leaves what remains in place.
DriverState gDriver;

namespace {

// A writable copy, because HandleProtocol takes a pointer to a non-const GUID.
EFI_GUID mRecordGuid = BelmarkFileGuid;

EFI_STATUS InstallInterface(RamDiskConfigPrivate *Config) {
  gDriver.InterfaceHandle = nullptr;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &gDriver.InterfaceHandle, &gEfiRamDiskProtocolGuid, &gRamDiskProtocol, &mRecordGuid, Config, nullptr);
  ListInit(&gRegisteredRamDisks);
  return Status;
}

}  // namespace

EFI_STATUS BelmarkEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = DevicePathLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  // The HII library is judged by the three protocol pointers it fills, as the form needs them all.
  ASSERT(gHiiDatabase != nullptr && gHiiString != nullptr && gHiiConfigRouting != nullptr);
  if (EFI_ERROR(Status)) return Status;
  if (gHiiDatabase == nullptr || gHiiString == nullptr || gHiiConfigRouting == nullptr) return EFI_NOT_FOUND;
  // Once this has succeeded, each failing return below has to call FileChooserCleanup.
  Status = FileChooserStart(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  gDriver = {};
  gDriver.ImageHandle = ImageHandle;
  gAcpi = {};

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    FileChooserCleanup();
    return Status;
  }
  Loaded->Unload = BelmarkUnload;

  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, &Existing))) {
    DEBUG((DebugInfo, "Driver already started!\n"));
    FileChooserCleanup();
    return EFI_ALREADY_STARTED;
  }

  RamDiskConfigPrivate *Config = nullptr;
  Status = CreateConfigForm(&Config);
  if (!EFI_ERROR(Status)) Status = InstallInterface(Config);
  if (EFI_ERROR(Status)) {
    // Config is still null when CreateConfigForm failed, which RemoveConfigForm accepts.
    RemoveConfigForm(Config);
    FileChooserCleanup();
    return Status;
  }

  // The major version is in the upper 16 bits, so 0x1FFFF is the highest 1.x value, and
  // CreateEventEx came with 2.0 (0x20000). The driver keeps running without NFIT publishing, and
  // ReadyToBoot stays null.
  if (SystemTable->Hdr.Revision <= 0x1FFFF) {
    DEBUG((DEBUG_ERROR, "EFI1.1 can't support ReadyToBootEvent!\n"));
    ASSERT(FALSE);
    return EFI_SUCCESS;
  }
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RamDiskAcpiCheck, nullptr,
                              &gEfiEventReadyToBootGuid, &gDriver.ReadyToBoot);
  ASSERT_EFI_ERROR(Status);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BelmarkUnload(EFI_HANDLE ImageHandle) {
  RamDiskConfigPrivate *Config = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(gDriver.InterfaceHandle, &mRecordGuid, reinterpret_cast<VOID **>(&Config));
  if (EFI_ERROR(Status)) return Status;
  ASSERT(Config->Signature == ConfigSignature);
  // The operating system must not be told of memory freed here: the ranges of disks made
  // on the form go first. Disks registered through the interface keep theirs (their
  // memory stays the caller's). A disk a driver still holds keeps the driver loaded.
  ListLink *Link = GetFirstNode(&gRegisteredRamDisks);
  while (!ListIsHead(&gRegisteredRamDisks, Link)) {
    RamDiskPrivate *Disk = DiskOfLink(Link);
    Link = ListNext(&gRegisteredRamDisks, Link);
    // A refusal ends the unload with the interface and form still installed; disks removed in
    // earlier rounds are not brought back.
    Status = RemoveDisk(Disk, Disk->CreateMethod == CreatedByForm);
    if (EFI_ERROR(Status)) return Status;
  }
  Status = gBS->UninstallMultipleProtocolInterfaces(gDriver.InterfaceHandle, &gEfiRamDiskProtocolGuid,
                                                    &gRamDiskProtocol, &mRecordGuid, Config, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // The notification would otherwise run in an image that is gone.
  if (gDriver.ReadyToBoot != nullptr) gBS->CloseEvent(gDriver.ReadyToBoot);
  gDriver.ReadyToBoot = nullptr;
  // The record was published beside the interface, so it is freed after the uninstall above has
  // succeeded.
  RemoveConfigForm(Config);
  FileChooserCleanup();
  return EFI_SUCCESS;
}

}  // namespace belmark
