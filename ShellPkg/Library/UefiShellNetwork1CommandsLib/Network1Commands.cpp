// The network command library: its string package and its command registrations.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLibraries.h>

#include "Network1Commands.h"

// Registers ping and ifconfig with the shell and holds the string package handle with which their
// handlers print. The constructor installs the package before it adds the command table, because
// the table is registered with the handle; the destructor removes the package and clears the
// handle. ParseArguments gives both handlers the same way into the shell's parser.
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
  return CommandLineParse(CommandName, Table, FALSE, STR_GEN_PARAM_INV, mNetwork1HiiHandle, Arguments);
}

}  // namespace network1

extern "C" EFI_STATUS EFIAPI ShellNetwork1CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                                 EFI_SYSTEM_TABLE *SystemTable) {
  mNetwork1HiiHandle = HiiPackagesAdd(&kNetwork1PackageListGuid, ImageHandle, Network1HiiStrings, nullptr);
  // Without the package no command is registered, as the help ids of the rows refer to its
  // strings.
  if (mNetwork1HiiHandle == nullptr) return EFI_DEVICE_ERROR;
  AddCommandTable(kCommands, ARRAY_SIZE(kCommands), Network1HelpFileName, u"network1", mNetwork1HiiHandle);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellNetwork1CommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                                EFI_SYSTEM_TABLE *SystemTable) {
  if (mNetwork1HiiHandle != nullptr) HiiPackagesRemove(mNetwork1HiiHandle);
  // Cleared so that a second call does not remove the package again.
  mNetwork1HiiHandle = nullptr;
  return EFI_SUCCESS;
}
