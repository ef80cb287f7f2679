// The built-in command libraries of the Shell image: each constructor adds its string
// package and registers its commands and aliases; each destructor removes the package.
// The image entry runs the constructors in the order below and the destructors in
// reverse.
#pragma once

#include <Uefi.h>

extern "C" {
EFI_STATUS EFIAPI ShellLevel2CommandsLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellLevel1CommandsLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellLevel3CommandsLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellDriver1CommandsLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Also has the boot-option editor registered under the profile "Debug1".
EFI_STATUS EFIAPI ShellDebug1CommandsLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The install profile's constructor: registers "bcfg" under "Install1" only when the
// boot-option editor's package was not added yet (so after the debug library, nothing).
EFI_STATUS EFIAPI ShellInstall1CommandsLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellNetwork1CommandsLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI ShellLevel2CommandsLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellLevel1CommandsLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellLevel3CommandsLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellDriver1CommandsLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellDebug1CommandsLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Removes the boot-option editor's package when it was added.
EFI_STATUS EFIAPI ShellBcfgCommandsLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ShellNetwork1CommandsLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The boot-option editor: adds its string package (once) and registers "bcfg" under
// ProfileName. EFI_ALREADY_STARTED when the package was added already.
EFI_STATUS EFIAPI AddBcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, CONST CHAR16 *ProfileName);
}
