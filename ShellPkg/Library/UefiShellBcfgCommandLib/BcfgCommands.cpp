// The boot-option editor library: its string package and the one registration of
// "bcfg", made by whichever profile library asks first.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/ShellCommandLibraries.h>

#include "BcfgCommands.h"

// Publishes the editor's string package and registers "bcfg" with the shell at most once. The
// handle doubles as the registered flag: AddBcfgCommand and the constructor test it first, and the
// destructor clears it. The package must be added before the command entry, because the entry is
// given its handle.
EFI_HII_HANDLE mBcfgHiiHandle = nullptr;

namespace {

EFI_GUID kBcfgPackageListGuid = {
    0x5F5F605D, 0x1583, 0x4A2D, {0xA6, 0xB2, 0xEB, 0x12, 0xDA, 0xB4, 0xA2, 0xB6}};

CONST CHAR16 *EFIAPI BcfgHelpFileName(VOID) {
  return u"ShellCommands";
}

}  // namespace

extern "C" EFI_STATUS EFIAPI AddBcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                            CONST CHAR16 *ProfileName) {
  // A second profile asking for the command gets EFI_ALREADY_STARTED, and the first profile's
  // registration stays as it is.
  if (mBcfgHiiHandle != nullptr) return EFI_ALREADY_STARTED;
  mBcfgHiiHandle = HiiPackagesAdd(&kBcfgPackageListGuid, ImageHandle, BcfgHiiStrings, nullptr);
  if (mBcfgHiiHandle == nullptr) return EFI_DEVICE_ERROR;
  AddCommandEntry(u"bcfg", RunCommandBcfg, BcfgHelpFileName, ProfileName, FALSE, mBcfgHiiHandle, 27, 0);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellInstall1CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                                 EFI_SYSTEM_TABLE *SystemTable) {
  // Already registered counts as success here, so EFI_ALREADY_STARTED does not become a
  // constructor error.
  if (mBcfgHiiHandle != nullptr) return EFI_SUCCESS;
  return AddBcfgCommand(ImageHandle, SystemTable, u"Install1");
}

extern "C" EFI_STATUS EFIAPI ShellBcfgCommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                            EFI_SYSTEM_TABLE *SystemTable) {
  if (mBcfgHiiHandle != nullptr) HiiPackagesRemove(mBcfgHiiHandle);
  mBcfgHiiHandle = nullptr;
  return EFI_SUCCESS;
}
