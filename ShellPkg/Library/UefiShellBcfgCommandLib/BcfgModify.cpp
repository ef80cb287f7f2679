// bcfg mod, modf, modp and modh: an option read back as a record, one field replaced,
// and the record written under the same name.
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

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

  EFI_DEVICE_PATH_PROTOCOL *NewPath = nullptr;
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (Operation->Type == BcfgTypeModh) {
    Result = HandlePath(Operation, &NewPath);
  } else if (Operation->Type != BcfgTypeMod) {
    Result = BcfgFilePath(Operation->FileName, Operation->Type == BcfgTypeModp, &NewPath);
  }
  if (Result != SHELL_SUCCESS) return Result;

  CHAR16 Name[32];
  BcfgOptionName(Operation->Target, Operation->Order[Operation->Number1], Name);
  LoadOptionRecord Record{};
  if (EFI_ERROR(LoadOptionRecordFromVariable(Name, &Record))) {
    BcfgPlainMessage(STR_BCFG_NO_OPTIONS);
    if (NewPath != nullptr) PoolFree(NewPath);
    return SHELL_NOT_FOUND;
  }
  if (Operation->Type == BcfgTypeMod) {
    CHAR16 *Copy = (CHAR16 *)PoolAllocateCopy(StrSize(Operation->Description), Operation->Description);
    if (Copy == nullptr) {
      LoadOptionRecordFree(&Record);
      return SHELL_OUT_OF_RESOURCES;
    }
    PoolFree(Record.Description);
    Record.Description = Copy;
  } else {
    PoolFree(Record.FilePath);
    Record.FilePath = NewPath;
  }
  EFI_STATUS Status = Record.FilePath != nullptr ? LoadOptionRecordWrite(&Record) : EFI_INVALID_PARAMETER;
  LoadOptionRecordFree(&Record);
  if (EFI_ERROR(Status)) {
    BcfgMessage(STR_BCFG_SET_FAILED, Name);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}
