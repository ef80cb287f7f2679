// The file directory (item 0x19, big-endian) and the boolean files.
#include <Library/BaseLib/StringRoutines.h>
#include <Library/QemuFwCfgLib.h>

#include "FwCfgState.h"

namespace {

constexpr UINTN kNameLength = 56;

}  // namespace

extern "C" {

EFI_STATUS EFIAPI FwCfgFindFile(CONST CHAR8 *Name, UINT16 *Item, UINTN *Size) {
  if (!gFwCfgState.Available) return EFI_UNSUPPORTED;
  FwCfgSelectItem(FW_CFG_ITEM_FILE_DIRECTORY);
  UINT32 Count = __builtin_bswap32(FwCfgReadUint32());
  // More entries than selectors for files means a broken interface: reading them all
  // would take up to 2^32 entries through the data port.
  if (Count > FW_CFG_MAX_FILES) {
    DEBUG((DEBUG_ERROR, "%a: directory count %u beyond the file selectors\n", "FwCfgFindFile", Count));
    return EFI_NOT_FOUND;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32 FileSize = 0;
    UINT16 FileSelect = 0;
    UINT16 Reserved = 0;
    CHAR8 FileName[kNameLength + 1];
    FwCfgReadBytes(sizeof FileSize, &FileSize);
    FwCfgReadBytes(sizeof FileSelect, &FileSelect);
    FwCfgReadBytes(sizeof Reserved, &Reserved);
    FwCfgReadBytes(kNameLength, FileName);
    // A name that fills all 56 bytes has no terminator: it cannot match, and the
    // comparison must not run past the entry.
    BOOLEAN Terminated = FALSE;
    for (UINTN Char = 0; Char < kNameLength && !Terminated; Char++) Terminated = FileName[Char] == 0;
    FileName[kNameLength] = 0;
    if (Terminated && AsciiCompare(Name, FileName) == 0) {
      *Item = __builtin_bswap16(FileSelect);
      *Size = __builtin_bswap32(FileSize);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FwCfgParseBool(CONST CHAR8 *FileName, BOOLEAN *Value) {
  UINT16 Item = 0;
  UINTN Size = 0;
  EFI_STATUS Status = FwCfgFindFile(FileName, &Item, &Size);
  if (EFI_ERROR(Status)) return Status;
  if (Size > 3) return EFI_BAD_BUFFER_SIZE;
  UINT8 Text[3] = {0, 0, 0};
  FwCfgSelectItem(Item);
  FwCfgReadBytes(Size, Text);
  bool Terminated =
      Size == 1 || (Size == 2 && Text[1] == '\n') || (Size == 3 && Text[1] == '\r' && Text[2] == '\n');
  if (!Terminated) return EFI_PROTOCOL_ERROR;
  switch (Text[0]) {
    case 'Y':
    case 'y':
    case '1':
      *Value = TRUE;
      return EFI_SUCCESS;
    case 'N':
    case 'n':
    case '0':
      *Value = FALSE;
      return EFI_SUCCESS;
    default:
      return EFI_PROTOCOL_ERROR;
  }
}

}  // extern "C"
