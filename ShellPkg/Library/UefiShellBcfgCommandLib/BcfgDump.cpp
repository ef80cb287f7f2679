// bcfg dump: every option of the order, in order, each read and checked whole.
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>

#include "BcfgInternal.h"

namespace {

// An option as the dump shows it: a valid stored option, or one whose FilePathListLength
// is 0 (no path, shown as none; the optional data follows the description).
BOOLEAN DumpView(CONST VOID *Data, UINTN Size, LoadOptionView *View) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  if (Size < 8) return FALSE;
  if (Bytes[4] != 0 || Bytes[5] != 0) return LoadOptionParse(Data, Size, View);
  for (UINTN Offset = 6; Offset + 2 <= Size; Offset += 2) {
    if (Bytes[Offset] != 0 || Bytes[Offset + 1] != 0) continue;
    UINTN OptionalOffset = Offset + 2;
    View->Attributes =
        (UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24;
    View->FilePathListLength = 0;
    View->Description = (CONST CHAR16 *)(Bytes + 6);
    View->DescriptionSize = OptionalOffset - 6;
    View->FilePath = nullptr;
    View->OptionalDataSize = Size - OptionalOffset;
    View->OptionalData = View->OptionalDataSize != 0 ? Bytes + OptionalOffset : nullptr;
    return TRUE;
  }
  return FALSE;  // the description does not end inside the variable
}

}  // namespace

SHELL_STATUS BcfgDump(CONST BcfgOperation *Operation, UINTN OrderCount, BOOLEAN Verbose) {
  if (OrderCount == 0) {
    BcfgPlainMessage(STR_BCFG_NO_OPTIONS);
    return SHELL_SUCCESS;
  }
  UINTN Errors = 0;
  for (UINTN Position = 0; Position < OrderCount; Position++) {
    if (BreakKeyPressed()) return SHELL_ABORTED;
    CHAR16 Name[32];
    BcfgOptionName(Operation->Target, Operation->Order[Position], Name);
    VOID *Data = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(ReadVariableAlloc(Name, &gEfiGlobalVariableGuid, &Data, &Size))) {
      BcfgMessage(STR_BCFG_READ_FAILED, Name);
      Errors++;
      continue;
    }
    // A damaged option (too short, description not ended, a path that does not fit or
    // has a node of length 0) is reported and skipped: nothing past the variable is read.
    LoadOptionView View;
    if (!DumpView(Data, Size, &View)) {
      BcfgMessage(STR_BCFG_CORRUPT, Name);
      PoolFree(Data);
      Errors++;
      continue;
    }
    CHAR16 *PathText = View.FilePath != nullptr ? DevicePathAsText(View.FilePath, TRUE, FALSE) : nullptr;
    BcfgPlainMessage(STR_BCFG_OPTION_DUMP, Position, Name, View.Description, PathText,
                     View.OptionalDataSize != 0 ? u'Y' : u'N');
    if (Verbose && View.OptionalDataSize != 0)
      PrintHexRows(2, 0, View.OptionalDataSize, (VOID *)View.OptionalData);
    if (PathText != nullptr) PoolFree(PathText);
    PoolFree(Data);
  }
  return Errors != 0 ? SHELL_INVALID_PARAMETER : SHELL_SUCCESS;
}
