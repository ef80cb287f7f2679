// bcfg dump: every option of the order, in order, each read and checked whole.
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>

#include "BcfgInternal.h"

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
    if (Size < 8 || !LoadOptionParse(Data, Size, &View)) {
      BcfgMessage(STR_BCFG_CORRUPT, Name);
      PoolFree(Data);
      Errors++;
      continue;
    }
    CHAR16 *PathText = DevicePathAsText(View.FilePath, TRUE, FALSE);
    BcfgPlainMessage(STR_BCFG_OPTION_DUMP, Position, Name, View.Description, PathText,
                     View.OptionalDataSize != 0 ? u'Y' : u'N');
    if (Verbose && View.OptionalDataSize != 0)
      PrintHexRows(2, 0, View.OptionalDataSize, (VOID *)View.OptionalData);
    if (PathText != nullptr) PoolFree(PathText);
    PoolFree(Data);
  }
  return Errors != 0 ? SHELL_INVALID_PARAMETER : SHELL_SUCCESS;
}
