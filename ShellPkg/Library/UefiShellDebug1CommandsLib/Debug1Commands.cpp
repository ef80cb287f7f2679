// The Debug1 command library: its string package and its command registrations.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLibraries.h>

#include "Debug1Commands.h"

// Publishes the library's strings to the HII database and registers its shell commands when the
// library is constructed, then withdraws the strings when it is destroyed. The handle below ties
// these together: the constructor sets it, registration passes it along with the command table,
// and handlers print their messages through it. Handlers call the shared parser first, then read
// their arguments from the list it returns.
EFI_HII_HANDLE mDebug1HiiHandle = nullptr;

namespace {

EFI_GUID kDebug1PackageListGuid = {
    0x25F200AA, 0xD3CB, 0x470A, {0xBF, 0x51, 0xE7, 0xD1, 0x62, 0xD2, 0x2E, 0x6F}};

CONST CHAR16 *EFIAPI Debug1HelpFileName(VOID) {
  return u"Debug1Commands";
}

// Registered in this order; the fixed aliases follow the first group.
const ShellCommandRow kCommands[] = {
    {u"setsize", RunCommandSetsize, 0, TRUE, 783},
    {u"comp", RunCommandComp, 0, TRUE, 782},
    {u"mode", RunCommandMode, 0, TRUE, 784},
    {u"memmap", RunCommandMemmap, 0, TRUE, 785},
    {u"eficompress", RunCommandEficompress, 0, TRUE, 786},
    {u"efidecompress", RunCommandEfidecompress, 0, TRUE, 787},
    {u"dmem", RunCommandDmem, 0, TRUE, 788},
    {u"loadpcirom", RunCommandLoadpcirom, 0, TRUE, 790},
    {u"mm", RunCommandMm, 0, TRUE, 789},
    {u"setvar", RunCommandSetvar, 0, TRUE, 791},
    {u"sermode", RunCommandSermode, 0, TRUE, 792},
    {u"pci", RunCommandPci, 0, TRUE, 793},
    {u"smbiosview", RunCommandSmbiosview, 0, TRUE, 794},
    {u"dmpstore", RunCommandDmpstore, 0, TRUE, 795},
    {u"dblk", RunCommandDblk, 0, TRUE, 796},
    {u"edit", RunCommandEdit, 0, TRUE, 797},
    {u"hexedit", RunCommandHexedit, 0, TRUE, 798},
};
// (command, alias)
const ShellCommandAlias kAliases[] = {
    {u"dmem", u"mem"},
};

}  // namespace

// On every failure path *List is null, so a handler can return at once with nothing to release.
SHELL_STATUS Debug1ParseCommandLine(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table,
                                    BOOLEAN SkipReattach, ListLink **List) {
  *List = nullptr;
  // dmem passes FALSE and gets both bindings refreshed on each run; dmpstore passes TRUE and works
  // with the protocol pointers as they already stand.
  if (!SkipReattach) {
    EFI_STATUS Status = ReattachShellProtocols();
    ASSERT_EFI_ERROR(Status);
    Status = PickUnicodeCollation();
    ASSERT_EFI_ERROR(Status);
  }
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(Table, List, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    *List = nullptr;
    // Only this status together with a Problem text is blamed on the user; any other parse failure
    // counts as an internal error.
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_UNKNOWN_FLAG, mDebug1HiiHandle, CommandName, Problem);
      // Problem is a pool string owned here, and it is freed only after the message has used it.
      PoolFree(Problem);
      return SHELL_INVALID_PARAMETER;
    }
    if (Problem != nullptr) PoolFree(Problem);
    ASSERT(FALSE);
    return SHELL_OUT_OF_RESOURCES;
  }
  // Without a command line (no shell parameters) there is nothing to run.
  if (*List == nullptr) return SHELL_INVALID_PARAMETER;
  return SHELL_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellDebug1CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                               EFI_SYSTEM_TABLE *SystemTable) {
  mDebug1HiiHandle = HiiPackagesAdd(&kDebug1PackageListGuid, ImageHandle, Debug1HiiStrings, nullptr);
  // Stopping here leaves no command registered without its strings.
  if (mDebug1HiiHandle == nullptr) return EFI_DEVICE_ERROR;
  AddCommandTable(kCommands, ARRAY_SIZE(kCommands), Debug1HelpFileName, u"Debug1", mDebug1HiiHandle);
  AddAliasTable(kAliases, ARRAY_SIZE(kAliases));
  // The boot-option editor joins this profile unless another registered it first.
  AddBcfgCommand(ImageHandle, SystemTable, u"Debug1");
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellDebug1CommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                              EFI_SYSTEM_TABLE *SystemTable) {
  // The handle is still null if adding the package failed, and then there is nothing to remove.
  if (mDebug1HiiHandle != nullptr) HiiPackagesRemove(mDebug1HiiHandle);
  mDebug1HiiHandle = nullptr;
  return EFI_SUCCESS;
}
