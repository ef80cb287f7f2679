// The structure printer's common part: the header of every structure and the dispatch
// on its type.
#include <Library/UefiLib.h>

#include "SmbiosPrinters.h"

namespace {

VOID Message(EFI_STRING_ID Id) {
  PrintHiiMessage(-1, -1, nullptr, Id, mDebug1HiiHandle);
}

}  // namespace

EFI_STATUS PrintSmbiosStructure(CONST SmbiosStructure &Structure) {
  Message(STR_SMBIOS_STRUCTURE_TYPE);
  PrintStructureTypeText(Structure.Type());
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_FORMAT_LENGTH, mDebug1HiiHandle, Structure.Length);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STRUCTURE_HANDLE, mDebug1HiiHandle, Structure.Handle());
  UINT8 Type = Structure.Type();
  if (Type <= 44) return PrintSmbiosType(Type, Structure);
  if (Type == 126) {
    Message(STR_SMBIOS_INACTIVE);
  } else if (Type == 127) {
    Message(STR_SMBIOS_END_OF_TABLE);
  } else {
    Message(STR_SMBIOS_TYPE_UNDEFINED);
  }
  return EFI_SUCCESS;
}
