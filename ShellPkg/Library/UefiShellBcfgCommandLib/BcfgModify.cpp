// bcfg mod, modf, modp and modh: an option read back, its description or its first path
// replaced, and the option written under the same name with the rest as it was.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BcfgInternal.h"

namespace {

// The path of a modh handle: a controller's own path for a boot option, a driver
// image's path for a driver option.
SHELL_STATUS HandlePath(CONST BcfgOperation *Operation, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = nullptr;
  EFI_HANDLE Handle = HandleOfIndex(Operation->HandleIndex);
  if (Handle == nullptr) {
    BcfgMessage(STR_BCFG_INVALID_ARG, u"Handle Number");
    return SHELL_INVALID_PARAMETER;
  }
  if (BcfgHandleIsController(Handle, TRUE)) {
    if (Operation->Target == BcfgTargetDriverOrder) {
      BcfgMessage(STR_BCFG_INVALID_ARG, u"Handle should point to driver image.");
      return SHELL_NOT_FOUND;
    }
    EFI_DEVICE_PATH_PROTOCOL *Own = nullptr;
    // A controller without a path of its own leaves the record without one; the write
    // step refuses that.
    if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Own)) &&
        Own != nullptr) {
      *Path = CloneDevicePath(Own);
      if (*Path == nullptr) return SHELL_OUT_OF_RESOURCES;
    }
    return SHELL_SUCCESS;
  }
  if (Operation->Target == BcfgTargetBootOrder) {
    BcfgMessage(STR_BCFG_INVALID_ARG, u"Handle should point to controller.");
    return SHELL_NOT_FOUND;
  }
  return EFI_ERROR(BcfgDriverImagePath(Handle, Path)) ? SHELL_NOT_FOUND : SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS BcfgModifyOption(CONST BcfgOperation *Operation, UINTN OrderCount) {
  if ((Operation->Type == BcfgTypeMod && Operation->Description == nullptr) ||
      ((Operation->Type == BcfgTypeModf || Operation->Type == BcfgTypeModp) &&
       Operation->FileName == nullptr) ||
      (Operation->Type == BcfgTypeModh && Operation->HandleIndex == 0) || Operation->Number1 >= OrderCount)
    return SHELL_INVALID_PARAMETER;

  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> NewPath;
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (Operation->Type == BcfgTypeModh) {
    Result = HandlePath(Operation, NewPath.out());
  } else if (Operation->Type != BcfgTypeMod) {
    Result = BcfgFilePath(Operation->FileName, Operation->Type == BcfgTypeModp, NewPath.out());
  }
  if (Result != SHELL_SUCCESS) return Result;

  CHAR16 Name[32];
  BcfgOptionName(Operation->Target, Operation->Order[Operation->Number1], Name);
  zorn::PoolPtr<UINT8[]> Stored;
  UINTN StoredSize = 0;
  LoadOptionView View;
  if (EFI_ERROR(ReadVariableAlloc(Name, &gEfiGlobalVariableGuid, Stored.outVoid(), &StoredSize)) ||
      !LoadOptionParse(Stored.get(), StoredSize, &View)) {
    BcfgPlainMessage(STR_BCFG_NO_OPTIONS);
    return SHELL_NOT_FOUND;
  }
  // The option keeps every path of its list: mod keeps the list whole, the others put the
  // new path in place of the first one and keep those after it.
  CONST UINT8 *Paths = (CONST UINT8 *)View.FilePath;
  UINTN FirstSize =
      Operation->Type == BcfgTypeMod ? View.FilePathListLength : DevicePathByteSize(View.FilePath);
  CONST UINT8 *Head = Operation->Type == BcfgTypeMod ? Paths : (CONST UINT8 *)NewPath.get();
  UINTN HeadSize =
      Operation->Type == BcfgTypeMod ? View.FilePathListLength : DevicePathByteSize(NewPath.get());
  CONST CHAR16 *Description = Operation->Type == BcfgTypeMod ? Operation->Description : View.Description;
  UINTN DescriptionSize = Operation->Type == BcfgTypeMod ? StrSize(Description) : View.DescriptionSize;
  UINTN ListSize = HeadSize + (View.FilePathListLength - FirstSize);
  // A record without a path (a modh controller that has none) is not written.
  if (HeadSize == 0 || FirstSize > View.FilePathListLength || ListSize > 0xFFFF) {
    BcfgMessage(STR_BCFG_SET_FAILED, Name);
    return SHELL_INVALID_PARAMETER;
  }
  UINTN Size = 6 + DescriptionSize + ListSize + View.OptionalDataSize;
  zorn::PoolPtr<UINT8[]> Updated = zorn::PoolAllocArray<UINT8>(Size);
  if (!Updated) {
    BcfgMessage(STR_BCFG_ALLOC_FAILED);
    return SHELL_OUT_OF_RESOURCES;
  }
  UINT8 *At = Updated.get();
  MemCopy(At, Stored.get(), 4);  // the attributes
  At[4] = (UINT8)ListSize;
  At[5] = (UINT8)(ListSize >> 8);
  At += 6;
  MemCopy(At, Description, DescriptionSize);
  At += DescriptionSize;
  MemCopy(At, Head, HeadSize);
  At += HeadSize;
  MemCopy(At, Paths + FirstSize, View.FilePathListLength - FirstSize);
  At += View.FilePathListLength - FirstSize;
  if (View.OptionalDataSize != 0) MemCopy(At, View.OptionalData, View.OptionalDataSize);
  if (EFI_ERROR(gRT->SetVariable(Name, &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES, Size,
                                 Updated.get()))) {
    BcfgMessage(STR_BCFG_SET_FAILED, Name);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}
