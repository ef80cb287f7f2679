// The Shell image's entry: brings the libraries up in their order, runs ShellMain, and
// takes the libraries down again in reverse. Command libraries join the list of
// constructors below as they are built into the image.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/ShellCommandLib.h>
#include <Library/ShellCommandLibraries.h>
#include <Library/ShellLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiDxeServices.h>
#include <Pi/PiHob.h>

#include "ShellCoreWiring.h"
#include "ShellMain.h"
#include "ShellMappings.h"
#include "ShellScript.h"

// The HII font and image interfaces (either may be absent), the HOB list and the DXE
// services table, found once at the entry.
VOID *gShellHiiFont = nullptr;
VOID *gShellHiiImage = nullptr;
VOID *gShellHobList = nullptr;
VOID *gShellDxeServices = nullptr;

namespace {

EFI_GUID kHiiFontProtocolGuid = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
EFI_GUID kHiiImageProtocolGuid = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

VOID *ConfigurationTableEntry(EFI_SYSTEM_TABLE *SystemTable, CONST EFI_GUID *Guid) {
  if (SystemTable->ConfigurationTable == nullptr) return nullptr;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(&SystemTable->ConfigurationTable[Index].VendorGuid, Guid))
      return SystemTable->ConfigurationTable[Index].VendorTable;
  }
  return nullptr;
}

// The foundation and shell libraries: table pointers, device-path utilities, HII
// services, the HOB list and DXE services, and the shell and handle-parsing state.
EFI_STATUS RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  Status = DevicePathLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  ASSERT(gHiiString != nullptr && gHiiDatabase != nullptr && gHiiConfigRouting != nullptr);
  if (gHiiString == nullptr || gHiiDatabase == nullptr || gHiiConfigRouting == nullptr) return EFI_NOT_FOUND;
  if (EFI_ERROR(gBS->LocateProtocol(&kHiiFontProtocolGuid, nullptr, &gShellHiiFont))) gShellHiiFont = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kHiiImageProtocolGuid, nullptr, &gShellHiiImage)))
    gShellHiiImage = nullptr;
  gShellHobList = ConfigurationTableEntry(SystemTable, &gEfiHobListGuid);
  gShellDxeServices = ConfigurationTableEntry(SystemTable, &gEfiDxeServicesTableGuid);
  Status = ShellLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  HandleParsingShutdown();
  return EFI_SUCCESS;
}

// The built-in command libraries, in registration order (the debug library also has the
// boot-option editor registered; the install profile then finds it there). A library
// whose package cannot be added is fatal.
EFI_STATUS RunCommandLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS(EFIAPI *const Constructors[])
  (EFI_HANDLE, EFI_SYSTEM_TABLE *) = {ShellLevel2CommandsLibConstructor, ShellLevel1CommandsLibConstructor,
                                      ShellLevel3CommandsLibConstructor, ShellDriver1CommandsLibConstructor,
                                      ShellDebug1CommandsLibConstructor, ShellInstall1CommandsLibConstructor,
                                      ShellNetwork1CommandsLibConstructor};
  for (auto Constructor : Constructors) {
    EFI_STATUS Status = Constructor(ImageHandle, SystemTable);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

VOID RunCommandLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ShellNetwork1CommandsLibDestructor(ImageHandle, SystemTable);
  ShellBcfgCommandsLibDestructor(ImageHandle, SystemTable);
  ShellDebug1CommandsLibDestructor(ImageHandle, SystemTable);
  ShellDriver1CommandsLibDestructor(ImageHandle, SystemTable);
  ShellLevel3CommandsLibDestructor(ImageHandle, SystemTable);
  ShellLevel1CommandsLibDestructor(ImageHandle, SystemTable);
  ShellLevel2CommandsLibDestructor(ImageHandle, SystemTable);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ShellImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The shell stops on a failed assertion with a breakpoint, for a debugger to resume.
  gAssertStopsWithBreakpoint = TRUE;
  ConnectShellCoreParts();
  EFI_STATUS Status = RunLibraryConstructors(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  Status = ShellCommandLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  if (!EFI_ERROR(Status)) Status = RunCommandLibraryConstructors(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = ShellMain(ImageHandle, SystemTable);
  // The mapping nodes and any script record still on the stack go with the shell.
  FreeAllMappings();
  while (ActiveScriptFile() != nullptr) SetActiveScript(nullptr);
  RunCommandLibraryDestructors(ImageHandle, SystemTable);
  ShellCommandLibDestructor(ImageHandle, SystemTable);
  HandleParsingShutdown();
  ShellLibDestructor(ImageHandle, SystemTable);
  return Status;
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ShellImageEntry(ImageHandle, SystemTable);
}
