// load: loads driver images and starts them, then (unless -nc) connects every
// controller so the new drivers can bind.
#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "CommandSteps.h"

namespace {

CONST CHAR16 kLoad[] = u"load";

const ShellOptionSpec kLoadOptions[] = {{u"-nc", OptionFlag}, {nullptr, OptionTableEnd}};

EFI_STATUS ConnectEveryController() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count; Index++)
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  PoolFree(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS StartLoadedImage(EFI_HANDLE Image, CONST CHAR16 *FileName, BOOLEAN Connect) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded, gImageHandle,
                                        nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Loaded == nullptr ||
      (Loaded->ImageCodeType != EfiBootServicesCode && Loaded->ImageCodeType != EfiRuntimeServicesCode)) {
    PrintHiiMessage(-1, -1, nullptr, STR_LOAD_NOT_DRIVER, mLevel2HiiHandle, FileName);
    // An image that was never started is unloaded by Exit.
    gBS->Exit(Image, EFI_INVALID_PARAMETER, 0, nullptr);
    return EFI_INVALID_PARAMETER;
  }
  Status = gBS->StartImage(Image, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_LOAD_START_ERROR, mLevel2HiiHandle, FileName, Status);
    return Status;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_LOAD_LOADED, mLevel2HiiHandle, FileName, Loaded->ImageBase, Status);
  return Connect ? ConnectEveryController() : EFI_SUCCESS;
}

}  // namespace

// Loads and starts one driver image named by a full shell path.
EFI_STATUS LoadOneDriver(CONST CHAR16 *FileName, BOOLEAN Connect) {
  PickUnicodeCollation();
  EFI_DEVICE_PATH_PROTOCOL *Path = mShellProtocol->GetDevicePathFromFilePath(FileName);
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    // An image refused by security is still loaded and must be unloaded.
    if (Status == EFI_SECURITY_VIOLATION && Image != nullptr) gBS->UnloadImage(Image);
    PrintHiiMessage(-1, -1, nullptr, STR_LOAD_NOT_IMAGE, mLevel2HiiHandle, FileName);
  } else {
    Status = StartLoadedImage(Image, FileName, Connect);
  }
  PoolFree(Path);
  return Status;
}

extern "C" SHELL_STATUS EFIAPI RunCommandLoad(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kLoad, kLoadOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  if (PositionalArgument(List, 1) == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_FEW, mLevel2HiiHandle, kLoad);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN Connect = !OptionIsPresent(List, u"-nc");
  // Every failure counts, not only the last argument's: a driver that did not start is
  // reported in the status even when a later one starts.
  BOOLEAN AnyLoadFailed = FALSE;
  for (UINTN Position = 1;; Position++) {
    CONST CHAR16 *Argument = PositionalArgument(List, Position);
    if (Argument == nullptr) break;
    EFI_SHELL_FILE_INFO *Files = nullptr;
    if (EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ, &Files)) || Files == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_FILE_NOT_FOUND, mLevel2HiiHandle, kLoad, Argument);
      Status = SHELL_NOT_FOUND;
      continue;
    }
    for (ListLink *Link = GetFirstNode(&Files->Link); !ListIsHead(&Files->Link, Link);
         Link = ListNext(&Files->Link, Link)) {
      EFI_SHELL_FILE_INFO *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
      if (EFI_ERROR(LoadOneDriver(Entry->FullName, Connect))) AnyLoadFailed = TRUE;
    }
    if (EFI_ERROR(ReleaseFileList(&Files))) AnyLoadFailed = TRUE;
  }
  if (Status == SHELL_SUCCESS && AnyLoadFailed) Status = SHELL_DEVICE_ERROR;
  return Status;
}
