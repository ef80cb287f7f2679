// The Level1 command library: its string package and its command registrations.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/ShellCommandLibraries.h>

#include "Level1Commands.h"

// Ties the command handlers to the shell through one string package. The constructor adds the
// package first, because the resulting handle goes into the registration of the kCommands table;
// the handlers then print their messages through the same global handle. The destructor removes
// the package and resets the handle.
EFI_HII_HANDLE mLevel1HiiHandle = nullptr;

namespace {

EFI_GUID kLevel1PackageListGuid = {
    0xDEC5DAA4, 0x6781, 0x4820, {0x9C, 0x63, 0xA7, 0xB0, 0xE4, 0xF1, 0xDB, 0x31}};

CONST CHAR16 *EFIAPI Level1HelpFileName(VOID) {
  return u"ShellCommands";
}

// Registered in this order; the fixed aliases follow the first group.
const ShellCommandRow kCommands[] = {
    {u"stall", RunCommandStall, 1, FALSE, 24},   {u"for", RunCommandFor, 1, FALSE, 17},
    {u"goto", RunCommandGoto, 1, FALSE, 19},     {u"if", RunCommandIf, 1, FALSE, 21},
    {u"shift", RunCommandShift, 1, FALSE, 22},   {u"exit", RunCommandExit, 1, TRUE, 16},
    {u"else", RunCommandElse, 1, FALSE, 23},     {u"endif", RunCommandEndif, 1, FALSE, 20},
    {u"endfor", RunCommandEndfor, 1, FALSE, 18},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI ShellLevel1CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                               EFI_SYSTEM_TABLE *SystemTable) {
  mLevel1HiiHandle = HiiPackagesAdd(&kLevel1PackageListGuid, ImageHandle, Level1HiiStrings, nullptr);
  // Without the string package nothing is registered, so no handler from the table can run with a
  // null message handle.
  if (mLevel1HiiHandle == nullptr) return EFI_DEVICE_ERROR;
  AddCommandTable(kCommands, ARRAY_SIZE(kCommands), Level1HelpFileName, u"", mLevel1HiiHandle);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellLevel1CommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                              EFI_SYSTEM_TABLE *SystemTable) {
  // The handle is still null if the constructor failed, in which case there is no package to
  // remove.
  if (mLevel1HiiHandle != nullptr) HiiPackagesRemove(mLevel1HiiHandle);
  mLevel1HiiHandle = nullptr;
  return EFI_SUCCESS;
}
