// The Level3 command library: its string package and its command registrations.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/ShellCommandLibraries.h>

#include "Level3Commands.h"

// Holds the handle of the string package that the handlers pass when they print messages. The
// constructor publishes the package first and then registers the command and alias tables, and the
// destructor withdraws the package again. Handlers may therefore print through the handle only
// between those two calls.
EFI_HII_HANDLE mLevel3HiiHandle = nullptr;

namespace {

EFI_GUID kLevel3PackageListGuid = {
    0x4344558D, 0x4EF9, 0x4725, {0xB1, 0xE4, 0x33, 0x76, 0xE8, 0xD6, 0x97, 0x4F}};

CONST CHAR16 *EFIAPI Level3HelpFileName(VOID) {
  return u"ShellCommands";
}

// Registered in this order; the fixed aliases follow the first group.
const ShellCommandRow kCommands[] = {
    {u"type", RunCommandType, 3, TRUE, 39},   {u"touch", RunCommandTouch, 3, TRUE, 38},
    {u"ver", RunCommandVer, 3, TRUE, 40},     {u"alias", RunCommandAlias, 3, TRUE, 33},
    {u"cls", RunCommandCls, 3, TRUE, 34},     {u"echo", RunCommandEcho, 3, FALSE, 35},
    {u"pause", RunCommandPause, 3, TRUE, 37}, {u"getmtc", RunCommandGetmtc, 3, TRUE, 36},
    {u"help", RunCommandHelp, 3, TRUE, 32},
};
// (command, alias)
const ShellCommandAlias kAliases[] = {
    {u"type", u"cat"},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI ShellLevel3CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                               EFI_SYSTEM_TABLE *SystemTable) {
  mLevel3HiiHandle = HiiPackagesAdd(&kLevel3PackageListGuid, ImageHandle, Level3HiiStrings, nullptr);
  // Returning here leaves no command registered whose messages and help would have no strings
  // behind them.
  if (mLevel3HiiHandle == nullptr) return EFI_DEVICE_ERROR;
  AddCommandTable(kCommands, ARRAY_SIZE(kCommands), Level3HelpFileName, u"", mLevel3HiiHandle);
  // Added after the commands, since an alias row names a command from that table.
  AddAliasTable(kAliases, ARRAY_SIZE(kAliases));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellLevel3CommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                              EFI_SYSTEM_TABLE *SystemTable) {
  // The handle is null when the constructor could not add the package; clearing it afterwards
  // keeps a removed handle from being used again.
  if (mLevel3HiiHandle != nullptr) HiiPackagesRemove(mLevel3HiiHandle);
  mLevel3HiiHandle = nullptr;
  return EFI_SUCCESS;
}
