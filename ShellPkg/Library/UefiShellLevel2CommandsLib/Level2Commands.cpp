// The Level2 command library: its string package and its command registrations.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/ShellCommandLibraries.h>

#include "Level2Commands.h"

// Publishes the library's string package and registers its commands and aliases when the library
// is constructed, and removes the package when it is destructed. The handle below links the two:
// the constructor sets it, both command tables are registered with it, and the handlers print
// their messages through it. It must therefore be set before the first table is added.
EFI_HII_HANDLE mLevel2HiiHandle = nullptr;

namespace {

EFI_GUID kLevel2PackageListGuid = {
    0xF95A7CCC, 0x4C55, 0x4426, {0xA7, 0xB4, 0xDC, 0x89, 0x61, 0x95, 0x0B, 0xAE}};

// Both command tables share this callback; it returns a string literal, so the result must not be
// freed.
CONST CHAR16 *EFIAPI Level2HelpFileName(VOID) {
  return u"ShellCommands";
}

// Registered in this order; the fixed aliases follow the first group.
const ShellCommandRow kCommands[] = {
    {u"attrib", RunCommandAttrib, 2, TRUE, 135}, {u"cd", RunCommandCd, 2, TRUE, 136},
    {u"cp", RunCommandCp, 2, TRUE, 137},         {u"load", RunCommandLoad, 2, TRUE, 149},
    {u"map", RunCommandMap, 2, TRUE, 138},       {u"mkdir", RunCommandMkdir, 2, TRUE, 139},
    {u"mv", RunCommandMv, 2, TRUE, 140},         {u"parse", RunCommandParse, 2, TRUE, 141},
    {u"reset", RunCommandReset, 2, TRUE, 142},   {u"set", RunCommandSet, 2, FALSE, 144},
    {u"ls", RunCommandLs, 2, TRUE, 148},         {u"rm", RunCommandRm, 2, TRUE, 143},
    {u"vol", RunCommandVol, 2, TRUE, 150},
};
const ShellCommandRow kLateCommands[] = {
    {u"date", RunCommandDate, 3, TRUE, 145},
    {u"time", RunCommandTime, 3, TRUE, 146},
    {u"timezone", RunCommandTimezone, 3, TRUE, 147},
};
// (command, alias)
const ShellCommandAlias kAliases[] = {
    {u"rm", u"del"},     {u"ls", u"dir"}, {u"cp", u"copy"}, {u"mkdir", u"md"},  {u"cd ..", u"cd.."},
    {u"cd \\", u"cd\\"}, {u"mv", u"ren"}, {u"mv", u"move"}, {u"map", u"mount"},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI ShellLevel2CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                               EFI_SYSTEM_TABLE *SystemTable) {
  mLevel2HiiHandle = HiiPackagesAdd(&kLevel2PackageListGuid, ImageHandle, Level2HiiStrings, nullptr);
  // Stopping here leaves no command or alias registered with a null string handle.
  if (mLevel2HiiHandle == nullptr) return EFI_DEVICE_ERROR;
  // The row count comes from the array itself, so a row added to the table is registered without
  // another change.
  AddCommandTable(kCommands, ARRAY_SIZE(kCommands), Level2HelpFileName, u"", mLevel2HiiHandle);
  AddAliasTable(kAliases, ARRAY_SIZE(kAliases));
  AddCommandTable(kLateCommands, ARRAY_SIZE(kLateCommands), Level2HelpFileName, u"", mLevel2HiiHandle);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellLevel2CommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                              EFI_SYSTEM_TABLE *SystemTable) {
  // The handle is still null when the constructor failed, and then there is no package to remove.
  if (mLevel2HiiHandle != nullptr) HiiPackagesRemove(mLevel2HiiHandle);
  // Clearing the handle makes a repeated call skip the removal.
  mLevel2HiiHandle = nullptr;
  return EFI_SUCCESS;
}
