// Lets the user pick a file through the file explorer and prints what came back:
//   (no load options)  no filter and no handler; prints "chosen PATH" or "chosen none"
//   efi                the filter ".efi" and a handler that prints "handler PATH" and
//                      leaves the explorer
// then "status S". Returns the explorer's status.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/FileExplorerLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

extern "C" CONST EFI_GUID gFileExplorerVendorGuid = {
    0x5A6F726E, 0x4578, 0x706C, {0x6F, 0x72, 0x65, 0x72, 0x50, 0x72, 0x6F, 0x62}};

namespace {

VOID PrintPath(CONST CHAR16 *Label, CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  CHAR16 *Text = Path == NULL ? NULL : DevicePathAsText(Path, FALSE, FALSE);
  PrintToConsole(u"%s %s\n", Label, Text != NULL ? Text : u"none");
  if (Text != NULL) PoolFree(Text);
}

BOOLEAN EFIAPI PrintingHandler(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  PrintPath(u"handler", FilePath);
  return TRUE;
}

BOOLEAN OptionsAre(EFI_HANDLE ImageHandle, CONST CHAR16 *Word) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      Loaded->LoadOptions == NULL)
    return FALSE;
  CONST CHAR16 *Options = static_cast<CONST CHAR16 *>(Loaded->LoadOptions);
  UINTN Characters = Loaded->LoadOptionsSize / sizeof(CHAR16);
  // The first word names the image; the second is the mode.
  UINTN At = 0;
  while (At < Characters && Options[At] != 0 && Options[At] != u' ') At++;
  while (At < Characters && Options[At] == u' ') At++;
  UINTN Length = StrLen(Word);
  if (At + Length > Characters) return FALSE;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Options[At + Index] != Word[Index]) return FALSE;
  }
  return At + Length == Characters || Options[At + Length] == 0 || Options[At + Length] == u' ';
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  DevicePathLibConstructor(ImageHandle, SystemTable);
  Status = FileExplorerLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;

  BOOLEAN Filtered = OptionsAre(ImageHandle, u"efi");
  EFI_DEVICE_PATH_PROTOCOL *File = NULL;
  Status = ExplorerChooseFile(NULL, Filtered ? u".efi" : NULL, Filtered ? PrintingHandler : NULL, &File);
  PrintPath(u"chosen", File);
  if (File != NULL) PoolFree(File);
  PrintToConsole(u"status %r\n", Status);
  FileExplorerLibDestructor(ImageHandle, SystemTable);
  return Status;
}
