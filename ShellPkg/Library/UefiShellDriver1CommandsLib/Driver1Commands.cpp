// The Driver1 command library: its string package and its command registrations.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/ShellCommandLibraries.h>

#include "Driver1Commands.h"

// Sets up and tears down the command library. The constructor adds the string package, keeps its
// handle in this variable and then registers the command table with it; the commands print their
// messages through the same handle. The destructor removes the package again.
EFI_HII_HANDLE mDriver1HiiHandle = nullptr;

namespace {

EFI_GUID kDriver1PackageListGuid = {
    0x0AF0B742, 0x63EC, 0x45BD, {0x8D, 0xB6, 0x71, 0xAD, 0x7F, 0x2F, 0xE8, 0xE8}};

// Handed to the registration as a function, to be called when the help file's name is needed.
CONST CHAR16 *EFIAPI Driver1HelpFileName(VOID) {
  return u"Driver1Commands";
}

// Registered in this order; the fixed aliases follow the first group.
const ShellCommandRow kCommands[] = {
    {u"connect", RunCommandConnect, 0, TRUE, 93},     {u"devices", RunCommandDevices, 0, TRUE, 92},
    {u"openinfo", RunCommandOpeninfo, 0, TRUE, 94},   {u"disconnect", RunCommandDisconnect, 0, TRUE, 89},
    {u"reconnect", RunCommandReconnect, 0, TRUE, 96}, {u"unload", RunCommandUnload, 0, TRUE, 97},
    {u"drvdiag", RunCommandDrvdiag, 0, TRUE, 95},     {u"dh", RunCommandDh, 0, TRUE, 90},
    {u"drivers", RunCommandDrivers, 0, TRUE, 88},     {u"devtree", RunCommandDevtree, 0, TRUE, 91},
    {u"drvcfg", RunCommandDrvcfg, 0, TRUE, 87},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI ShellDriver1CommandsLibConstructor(EFI_HANDLE ImageHandle,
                                                                EFI_SYSTEM_TABLE *SystemTable) {
  mDriver1HiiHandle = HiiPackagesAdd(&kDriver1PackageListGuid, ImageHandle, Driver1HiiStrings, nullptr);
  // Without strings the commands could not print their messages, so none are registered and
  // loading fails.
  if (mDriver1HiiHandle == nullptr) return EFI_DEVICE_ERROR;
  AddCommandTable(kCommands, ARRAY_SIZE(kCommands), Driver1HelpFileName, u"Driver1", mDriver1HiiHandle);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellDriver1CommandsLibDestructor(EFI_HANDLE ImageHandle,
                                                               EFI_SYSTEM_TABLE *SystemTable) {
  // The handle is null if the constructor failed; clearing it afterwards keeps a removed package
  // from being used or removed twice.
  if (mDriver1HiiHandle != nullptr) HiiPackagesRemove(mDriver1HiiHandle);
  mDriver1HiiHandle = nullptr;
  return EFI_SUCCESS;
}
