// Prints one line on the console output and one debug message, then returns.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DEBUG((DEBUG_INFO, "HelloConsole: started, firmware revision %x\n", gST->FirmwareRevision));
  CHAR16 Line[] = u"Hello from a UEFI image.\r\n";
  return gST->ConOut->OutputString(gST->ConOut, Line);
}
