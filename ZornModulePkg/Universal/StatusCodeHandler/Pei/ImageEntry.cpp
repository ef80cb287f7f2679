// The image entry of Pellum; the services table pointer is already in place.
#include "Pellum.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  return PellumEntry(FileHandle, PeiServices);
}
