// Shared pieces of the boot-option editor: messages, names and the paths of handles and
// files.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "BcfgInternal.h"

namespace {

// Maps a boot or driver target to its variable names, and turns handles and file arguments into
// device paths for load options. The name helpers depend only on their arguments. The two path
// builders set *Path to null first and leave an allocated path there only on success, which the
// caller then owns.
constexpr UINT8 kMediaDevicePathType = 4;
constexpr UINT8 kMediaHardDriveSubType = 1;

// The first media hard-drive node of Path, or null.
CONST EFI_DEVICE_PATH_PROTOCOL *FirstHardDriveNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    if (DevicePathType(Node) == kMediaDevicePathType && DevicePathSubType(Node) == kMediaHardDriveSubType)
      return Node;
  }
  return nullptr;
}

}  // namespace

CONST CHAR16 *BcfgOrderName(UINT32 Target) {
  return Target == BcfgTargetBootOrder ? u"BootOrder" : u"DriverOrder";
}

UINT32 BcfgOptionType(UINT32 Target) {
  return Target == BcfgTargetBootOrder ? LoadOptionTypeBoot : LoadOptionTypeDriver;
}

// Name must have room for 32 CHAR16, since that size is passed on unchecked by the caller's array.
// Only the low 16 bits of Number count: 0x1000A gives the same name as 0xA.
VOID BcfgOptionName(UINT32 Target, UINTN Number, CHAR16 *Name) {
  LoadOptionVariableName(BcfgOptionType(Target), Number & 0xFFFF, Name, 32 * sizeof(CHAR16));
}

// Driver relations, parents and child controllers are counted in turn, and one hit is enough. A
// device path decides the answer only when all three found nothing and WithPath is set.
BOOLEAN BcfgHandleIsController(EFI_HANDLE Handle, BOOLEAN WithPath) {
  UINTN Count = 0;
  if (!EFI_ERROR(CollectRelatedHandles(nullptr, Handle, RelationDriverBinding | RelationDeviceDriver, &Count,
                                       nullptr)) &&
      Count != 0)
    return TRUE;
  // Cleared before each query so that a number left by the previous one cannot pass for a hit.
  Count = 0;
  if (!EFI_ERROR(CollectRelatedHandles(nullptr, Handle, RelationParent, &Count, nullptr)) && Count != 0)
    return TRUE;
  Count = 0;
  if (!EFI_ERROR(CollectChildControllers(Handle, &Count, nullptr)) && Count != 0) return TRUE;
  if (!WithPath) return FALSE;
  VOID *Path = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path)) && Path != nullptr;
}

// Joins the path of the device the image was loaded from with the image's own file path.
EFI_STATUS BcfgDriverImagePath(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image, gImageHandle,
                                        nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  Status = gBS->OpenProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath,
                             gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    *Path = JoinDevicePaths(DevicePath, Image->FilePath);
    gBS->CloseProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid, gImageHandle, nullptr);
    if (*Path == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  gBS->CloseProtocol(Handle, &gEfiLoadedImageProtocolGuid, gImageHandle, nullptr);
  return Status;
}

// FileWord may expand to several files, but only a single one that opened is accepted. With
// FromPartition the result starts at the first hard-drive node, without the hardware nodes in
// front of it.
SHELL_STATUS BcfgFilePath(CONST CHAR16 *FileWord, BOOLEAN FromPartition, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = nullptr;
  EFI_SHELL_FILE_INFO *List = nullptr;
  if (EFI_ERROR(ExpandFileArgument(FileWord, EFI_FILE_MODE_READ, &List)) || List == nullptr ||
      IsListEmpty(&List->Link)) {
    BcfgMessage(STR_BCFG_CANNOT_OPEN, FileWord);
    if (List != nullptr) ReleaseFileList(&List);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  EFI_SHELL_FILE_INFO *First = (EFI_SHELL_FILE_INFO *)GetFirstNode(&List->Link);
  if (!ListIsHead(&List->Link, ListNext(&List->Link, &First->Link))) {
    BcfgMessage(STR_BCFG_MULTIPLE_FILES, FileWord);
    Result = SHELL_INVALID_PARAMETER;
  } else if (EFI_ERROR(First->Status)) {
    BcfgMessage(STR_BCFG_FILE_NOT_OPENED, FileWord);
    Result = SHELL_INVALID_PARAMETER;
  } else {
    EFI_DEVICE_PATH_PROTOCOL *Full = mShellProtocol->GetDevicePathFromFilePath(First->FullName);
    if (Full == nullptr) {
      BcfgMessage(STR_BCFG_NO_FILE_PATH, First->FullName);
      Result = SHELL_UNSUPPORTED;
    } else if (!FromPartition) {
      *Path = Full;
    } else {
      CONST EFI_DEVICE_PATH_PROTOCOL *Partition = FirstHardDriveNode(Full);
      if (Partition == nullptr) {
        Result = SHELL_INVALID_PARAMETER;
      } else {
        *Path = CloneDevicePath(Partition);
        if (*Path == nullptr) Result = SHELL_OUT_OF_RESOURCES;
      }
      // Partition points into Full, so Full can be freed only after the clone. Without
      // FromPartition, Full itself goes to the caller and must stay allocated.
      PoolFree(Full);
    }
  }
  ReleaseFileList(&List);
  return Result;
}
