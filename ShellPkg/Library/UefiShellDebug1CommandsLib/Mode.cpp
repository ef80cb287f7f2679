// mode: lists the console output modes, or switches to the first one with the given
// columns and rows.
#include <Library/UefiBootServicesTableLib.h>

#include "Debug1Commands.h"

namespace {

CONST CHAR16 kCommand[] = u"mode";

// Walks the mode numbers from 0 and asks the protocol for each size. A star marks the row whose
// number equals the current mode.
VOID ListModes(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  PrintHiiMessage(-1, -1, nullptr, STR_MODE_LIST_HEAD, mDebug1HiiHandle);
  for (UINTN Mode = 0; Mode < (UINTN)ConOut->Mode->MaxMode; Mode++) {
    UINTN Columns = 0, Rows = 0;
    // A number below MaxMode can still be unsupported, as UEFI lets mode 1 be. QueryMode then
    // fails, and the loop skips that number instead of ending the list.
    if (EFI_ERROR(ConOut->QueryMode(ConOut, Mode, &Columns, &Rows))) continue;
    PrintHiiMessage(-1, -1, nullptr, STR_MODE_LIST_ITEM, mDebug1HiiHandle, Columns, Rows,
                    Mode == (UINTN)ConOut->Mode->Mode ? u'*' : u' ');
  }
}

// TRUE when a mode with exactly these columns and rows was set.
BOOLEAN SetMatchingMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut, UINTN Columns, UINTN Rows) {
  for (UINTN Mode = 0; Mode < (UINTN)ConOut->Mode->MaxMode; Mode++) {
    UINTN ModeColumns = 0, ModeRows = 0;
    if (EFI_ERROR(ConOut->QueryMode(ConOut, Mode, &ModeColumns, &ModeRows))) continue;
    if (ModeColumns != Columns || ModeRows != Rows) continue;
    // The first size match decides the result: if SetMode refuses it, later modes of the same size
    // are not tried.
    if (!EFI_ERROR(ConOut->SetMode(ConOut, Mode))) return TRUE;
    PrintHiiMessage(-1, -1, nullptr, STR_MODE_SET_FAIL, mDebug1HiiHandle, kCommand);
    return FALSE;
  }
  return FALSE;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandMode(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  UINTN Count = CountPositionalArguments(Arguments);
  // The count includes the command name at position 0, so 1 means no operands and 3 means columns
  // and rows.
  if (Count == 1) {
    ListModes(ConOut);
  } else if (Count == 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, kCommand);
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count > 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    Result = SHELL_INVALID_PARAMETER;
  } else {
    // The loop does not stop at the first bad operand, so two bad ones give two messages.
    BOOLEAN Valid = TRUE;
    for (UINTN Position = 1; Position <= 2; Position++) {
      CONST CHAR16 *Text = PositionalArgument(Arguments, Position);
      if (!IsNumberString(Text, FALSE)) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, Text);
        Valid = FALSE;
      }
    }
    // Conversion also runs on rejected text, but Valid is tested first below, so that value never
    // reaches SetMatchingMode.
    UINTN Columns = TextToUnsignedOrAllOnes(PositionalArgument(Arguments, 1));
    UINTN Rows = TextToUnsignedOrAllOnes(PositionalArgument(Arguments, 2));
    if (!Valid || !SetMatchingMode(ConOut, Columns, Rows)) {
      PrintHiiMessage(-1, -1, nullptr, STR_MODE_NO_MATCH, mDebug1HiiHandle, kCommand);
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  // The count branches all meet here, so the list is released after an argument error as well as
  // after success.
  ReleaseArgumentList(Arguments);
  return Result;
}
