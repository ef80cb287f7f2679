// The image entry of Drevel; the services table pointer is already in place.
#include "Drevel.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  return DrevelEntry(FileHandle, PeiServices);
}
