// The image entry of Lantry; the services table pointer is already in place.
#include "Lantry.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  return LantryEntry(FileHandle, PeiServices);
}
