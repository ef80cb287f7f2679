// The network command library: its string package and its command registrations.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLibraries.h>

#include "Network1Commands.h"

EFI_HII_HANDLE mNetwork1HiiHandle = nullptr;

namespace {

EFI_GUID kNetwork1PackageListGuid = {
    0xF3D301BB, 0xF4A5, 0x45A8, {0xB0, 0xB7, 0xFA, 0x99, 0x9C, 0x62, 0x37, 0xAE}};

CONST CHAR16 *EFIAPI Network1HelpFileName(VOID) {
  return u"ShellCommands";
}

const ShellCommandRow kCommands[] = {
    {u"ping", RunCommandPing, 0, TRUE, STR_GET_HELP_PING},
    {u"ifconfig", RunCommandIfconfig, 0, TRUE, STR_GET_HELP_IFCONFIG},
};

}  // namespace

namespace network1 {

SHELL_STATUS ParseArguments(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table, ListLink **Arguments) {
  *Arguments = nullptr;
  EFI_STATUS Status = ReattachShellProtocols();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return SHELL_DEVICE_ERROR;
  Status = PickUnicodeCollation();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || mCollation == nullptr) return SHELL_DEVICE_ERROR;
  CHAR16 *Problem = nullptr;
  Status = ParseCommandOptions(Table, Arguments, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    SHELL_STATUS Result = SHELL_INVALID_PARAMETER;
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_PARAM_INV, mNetwork1HiiHandle, CommandName, Problem);
    } else if (Status == EFI_OUT_OF_RESOURCES) {
      Result = SHELL_OUT_OF_RESOURCES;
    }
    if (Problem != nullptr) PoolFree(Problem);
    *Arguments = nullptr;
    return Result;
  }
  return SHELL_SUCCESS;
}

}  // namespace network1

extern "C" EFI_STATUS EFIAPI ShellNetwork1CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                                 EFI_SYSTEM_TABLE *SystemTable) {
  mNetwork1HiiHandle = HiiPackagesAdd(&kNetwork1PackageListGuid, ImageHandle, Network1HiiStrings, nullptr);
  if (mNetwork1HiiHandle == nullptr) return EFI_DEVICE_ERROR;
  AddCommandTable(kCommands, ARRAY_SIZE(kCommands), Network1HelpFileName, u"network1", mNetwork1HiiHandle);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellNetwork1CommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                                EFI_SYSTEM_TABLE *SystemTable) {
  if (mNetwork1HiiHandle != nullptr) HiiPackagesRemove(mNetwork1HiiHandle);
  mNetwork1HiiHandle = nullptr;
  return EFI_SUCCESS;
}
