// The driver's load and unload.
#include "IScsiDriver.h"

#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "IScsiAttempt.h"
#include "IScsiLibRoutines.h"

EFI_STATUS IScsiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = IScsiLibraryStartup(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  Status = IScsiPrivateInit(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  Status = IScsiCreateAttempts(kIScsiMaxAttempts);
  if (EFI_ERROR(Status)) {
    IScsiPrivateFree();
    return Status;
  }
  Status = gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &gEfiIScsiInitiatorNameProtocolGuid,
                                                  &gIScsiInitiatorName, nullptr);
  if (EFI_ERROR(Status)) {
    IScsiPrivateFree();
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)) ==
      EFI_SUCCESS) {
    Loaded->Unload = IScsiDriverUnload;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IScsiDriverUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiIScsiInitiatorNameProtocolGuid, &gIScsiInitiatorName, nullptr);
  if (EFI_ERROR(Status)) return Status;
  IScsiPrivateFree();
  return EFI_SUCCESS;
}
