// Not built yet: types are shown by their header and hex dump only.
#include <Library/UefiLib.h>

#include "SmbiosPrinters.h"

VOID PrintStructureTypeText(UINT8 Type) {
  PrintToConsole(u"%d\n", Type);
}

EFI_STATUS PrintSmbiosType(UINT8 Type, CONST SmbiosStructure &Structure) {
  return EFI_SUCCESS;
}
