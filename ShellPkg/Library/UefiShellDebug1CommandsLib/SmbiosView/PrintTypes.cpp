// The dispatch of the structure printer to the printers of each type range.
#include "SmbiosPrinters.h"

EFI_STATUS PrintSmbiosType(UINT8 Type, CONST SmbiosStructure &Structure) {
  FieldPrinter P(Structure);
  if (Type <= 9) {
    PrintTypes0To9(Type, P);
    return EFI_SUCCESS;
  }
  return PrintTypes10To44(Type, P);
}
