/*
 * Places a logging console between the shell and the real one: installing swaps the system table's
 * ConOut for a protocol inside the record, whose methods call the real console and then mirror
 * what succeeded into a history. The history is a ring of text rows with matching attribute rows,
 * and HistoryMode holds the cursor and attribute within it. OriginalStartRow is the history row at
 * the top of the live screen and CurrentStartRow the one at the top of the view; they differ while
 * the user is scrolled back. Redrawing and scrolling write to the real console directly, so
 * nothing is logged twice. The record must outlive its installation, and removal restores the
 * saved console before freeing it.
 */
#include "ConsoleLogger.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextInEx.h>

#include "ShellConsoleText.h"
#include "ShellCoreStrings.h"
#include "ShellInfo.h"

namespace {

// Goes from the protocol pointer a caller passes back to the record that embeds it. This works
// only for the LoggerConOut member of a live record; the signature check catches others in builds
// with assertions.
ConsoleLoggerRecord *RecordOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  ConsoleLoggerRecord *Record = BASE_CR(This, ConsoleLoggerRecord, LoggerConOut);
  ASSERT(Record->Signature == CONSOLE_LOGGER_SIGNATURE);
  return Record;
}

BOOLEAN NoConsoleOut() {
  return (gShellInfoObject.ShellInitSettings.OptionFlags & SHELL_OPTION_NO_CONSOLE_OUT) != 0;
}

// Number of rows in the ring, on which the index arithmetic below depends.
UINTN HistoryRows(CONST ConsoleLoggerRecord *Info) {
  return Info->ScreenCount * Info->RowsPerScreen;
}

// Must hold before the ring is touched. After a failed allocation the buffers are null and output
// continues unlogged; the row test also keeps HistoryRows - 1 from wrapping around.
BOOLEAN HasHistory(CONST ConsoleLoggerRecord *Info) {
  return Info->TextHistory != nullptr && Info->AttributeHistory != nullptr && HistoryRows(Info) != 0 &&
         Info->ColumnsPerScreen != 0;
}

// Turns a logical row, where 0 is the oldest, into its place in the ring. One subtraction is
// enough while both Row and FirstStoredRow are below HistoryRows: with 75 rows and FirstStoredRow
// 74, row 2 is stored at 76 - 75 = 1.
UINTN StoredRow(CONST ConsoleLoggerRecord *Info, UINTN Row) {
  UINTN Stored = Info->FirstStoredRow + Row;
  return Stored >= HistoryRows(Info) ? Stored - HistoryRows(Info) : Stored;
}

// Text rows have two cells more than the screen has columns. Logging leaves them zero, and
// RedrawScreenFromLog needs the first of them for a terminator after a full row. Attribute rows
// have no such spare cells.
CHAR16 *TextRow(ConsoleLoggerRecord *Info, UINTN Row) {
  return Info->TextHistory + StoredRow(Info, Row) * (Info->ColumnsPerScreen + 2);
}

UINT32 *AttributeRow(ConsoleLoggerRecord *Info, UINTN Row) {
  return Info->AttributeHistory + StoredRow(Info, Row) * Info->ColumnsPerScreen;
}

// Clears the pointers too, so a second call is harmless and HasHistory turns false. The start rows
// and the cursor are left for the caller to reset.
VOID FreeHistories(ConsoleLoggerRecord *Info) {
  if (Info->TextHistory != nullptr) PoolFree(Info->TextHistory);
  if (Info->AttributeHistory != nullptr) PoolFree(Info->AttributeHistory);
  Info->TextHistory = nullptr;
  Info->AttributeHistory = nullptr;
  Info->BufferSize = 0;
  Info->AttribSize = 0;
  Info->FirstStoredRow = 0;
}

// Replaces the history with an empty one in the current screen size; the old content is lost. At
// 80 x 25 with three screens that is 2 * 82 * 25 * 3 = 12300 bytes of text and 4 * 80 * 25 * 3 =
// 24000 of attributes. Zeroed text cells mean "not written" and are skipped when redrawing.
EFI_STATUS AllocateLogBuffers(ConsoleLoggerRecord *Info) {
  FreeHistories(Info);
  UINTN Columns = 0;
  UINTN Rows = 0;
  // During installation ConOut is still the real console. Later it is the logger itself, whose
  // QueryMode passes the question on.
  EFI_STATUS Status = gST->ConOut->QueryMode(gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, &Columns, &Rows);
  if (EFI_ERROR(Status)) return Status;
  Info->ColumnsPerScreen = Columns;
  Info->RowsPerScreen = Rows;
  UINTN TextSize = 2 * (Columns + 2) * Rows * Info->ScreenCount;
  UINTN AttribSize = 4 * Columns * Rows * Info->ScreenCount;
  Info->TextHistory = (CHAR16 *)PoolAllocZeroed(TextSize);
  Info->AttributeHistory = (UINT32 *)PoolAllocZeroed(AttribSize);
  if (Info->TextHistory == nullptr || Info->AttributeHistory == nullptr) {
    FreeHistories(Info);
    return EFI_OUT_OF_RESOURCES;
  }
  Info->BufferSize = TextSize;
  Info->AttribSize = AttribSize;
  // A copy by value, so the log's cursor starts where the real one is and then moves on its own.
  Info->HistoryMode = *Info->RealConOut->Mode;
  return EFI_SUCCESS;
}

// Stores spaces, not zeros, so that a redraw paints the row in Attribute.
VOID FillRow(ConsoleLoggerRecord *Info, UINTN Row, UINT32 Attribute) {
  CHAR16 *Text = TextRow(Info, Row);
  UINT32 *Attributes = AttributeRow(Info, Row);
  for (UINTN Column = 0; Column < Info->ColumnsPerScreen; Column++) {
    Text[Column] = u' ';
    Attributes[Column] = Attribute;
  }
}

// Moves the log cursor down one row and leaves its column alone, as a carriage return is handled
// separately.
VOID LogLineFeed(ConsoleLoggerRecord *Info) {
  UINTN Last = HistoryRows(Info) - 1;
  UINTN Row = (UINTN)Info->HistoryMode.CursorRow;
  if (Row < Last) {
    // On the bottom row of the live screen the real console scrolls, so the window slides along:
    // with 25 rows and a start of 0, row 24 moves the start to 1 and the cursor to 25. Both starts
    // move, which keeps a scrolled-back view at the same distance.
    if (Row == Info->OriginalStartRow + Info->RowsPerScreen - 1) {
      Info->OriginalStartRow++;
      Info->CurrentStartRow++;
    }
    Info->HistoryMode.CursorRow = (INT32)(Row + 1);
    return;
  }
  // The oldest row gives its place to the new last one.
  Info->FirstStoredRow = StoredRow(Info, 1);
  // Has to come after FirstStoredRow has moved: only then does Last refer to the recycled row.
  // Before that it would still be the newest row and its text would be wiped.
  FillRow(Info, Last, (UINT32)Info->HistoryMode.Attribute);
  Info->HistoryMode.CursorRow = (INT32)Last;
}

// Replays the text on the log's own cursor the way the screen would show it. Does nothing without
// a history.
VOID AppendToLog(ConsoleLoggerRecord *Info, CONST CHAR16 *String) {
  if (!HasHistory(Info)) return;
  for (; *String != 0; String++) {
    switch (*String) {
      case CHAR_LINEFEED:
        LogLineFeed(Info);
        break;
      case CHAR_CARRIAGE_RETURN:
        Info->HistoryMode.CursorColumn = 0;
        break;
      case CHAR_BACKSPACE:
        // Only moves the cursor; the character stays until something overwrites it.
        if (Info->HistoryMode.CursorColumn > 0) Info->HistoryMode.CursorColumn--;
        break;
      default: {
        // Wraps when the next character arrives, not when the row fills up. The column may
        // therefore equal ColumnsPerScreen for a while, and a full row followed by CR and LF takes
        // one row in the log.
        if ((UINTN)Info->HistoryMode.CursorColumn >= Info->ColumnsPerScreen) {
          Info->HistoryMode.CursorColumn = 0;
          LogLineFeed(Info);
        }
        UINTN Row = (UINTN)Info->HistoryMode.CursorRow;
        UINTN Column = (UINTN)Info->HistoryMode.CursorColumn;
        TextRow(Info, Row)[Column] = *String;
        AttributeRow(Info, Row)[Column] = (UINT32)Info->HistoryMode.Attribute;
        Info->HistoryMode.CursorColumn++;
        break;
      }
    }
  }
}

// Text the console refused is not logged. A warning, such as for an unknown glyph, is not an
// error, so that text is.
EFI_STATUS WriteAndLog(ConsoleLoggerRecord *Info, CHAR16 *String) {
  EFI_STATUS Status = Info->RealConOut->OutputString(Info->RealConOut, String);
  if (!EFI_ERROR(Status)) AppendToLog(Info, String);
  return Status;
}

// The comparison is exact: control with a further shift key doesn't count. Some consoles deliver
// the control character 0x13 instead of a letter, which is accepted whatever the shift state.
BOOLEAN IsControlS(CONST EFI_KEY_DATA &Key) {
  UINT32 Shift = Key.KeyState.KeyShiftState;
  BOOLEAN Control = Shift == (EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED) ||
                    Shift == (EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED);
  return (Key.Key.UnicodeChar == u's' && Control) || Key.Key.UnicodeChar == 0x13;
}

// Holds output while Ctrl-S has paused it; Ctrl-S again keeps the pause, any other key
// ends it (and is used up).
VOID WaitWhilePaused() {
  if (!gShellInfoObject.OutputPaused) return;
  // A Ctrl-S typed before a command took the keys is that command's key, not a pause.
  if (ShellCommandKeysOwned()) {
    gShellInfoObject.OutputPaused = FALSE;
    return;
  }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx = nullptr;
  // Without the extended input protocol no key could end the pause, so output goes on rather than
  // hang.
  if (gST->ConsoleInHandle == nullptr ||
      EFI_ERROR(
          gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, (VOID **)&InputEx)) ||
      InputEx == nullptr) {
    return;
  }
  while (gShellInfoObject.OutputPaused) {
    // Cleared before waiting and set again only when no key was ready or it was another Ctrl-S. A
    // failed wait or any other read error thus ends the pause.
    gShellInfoObject.OutputPaused = FALSE;
    UINTN Index = 0;
    if (EFI_ERROR(gBS->WaitForEvent(1, &InputEx->WaitForKeyEx, &Index))) return;
    EFI_KEY_DATA Key{};
    EFI_STATUS Status = InputEx->ReadKeyStrokeEx(InputEx, &Key);
    if (Status == EFI_NOT_READY || (!EFI_ERROR(Status) && IsControlS(Key)))
      gShellInfoObject.OutputPaused = TRUE;
  }
}

// Asks whether to go on after a full page. Returns EFI_SUCCESS to go on.
EFI_STATUS PageBreakPrompt(ConsoleLoggerRecord *Info) {
  BOOLEAN Quit = FALSE;
  // Switched off during the question: text written through this logger would otherwise find the
  // page still full and ask again from within. Setting it back to TRUE is right because paging was
  // on when this was called.
  gShellInfoObject.PageBreakEnabled = FALSE;
  EFI_STATUS Status = shell_console::AskQuitOrContinue(STR_CORE_PAGE_QUIT, &Quit);
  gShellInfoObject.PageBreakEnabled = TRUE;
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  if (Quit) {
    // Makes LoggerOutputString refuse further text until ConsoleLoggerStartPrompt, so a command
    // that ignores the break event also falls silent.
    Info->OutputEnabled = FALSE;
    EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
    if (Shell != nullptr && Shell->ExecutionBreak != nullptr) gBS->SignalEvent(Shell->ExecutionBreak);
    return EFI_DEVICE_ERROR;
  }
  Info->PageRowCount = 0;
  return EFI_SUCCESS;
}

// Writes String in pieces, one per screen row, and stops after each page for the prompt.
// A row ends at a line feed or when the text reaches the right edge of the screen (a
// line of ColumnsPerScreen - 1 characters and its line feed are one row).
EFI_STATUS WriteWithPageBreak(ConsoleLoggerRecord *Info, CONST CHAR16 *String) {
  UINTN Length = StrLen(String);
  // A copy is needed because the loop puts temporary terminators into the text, and the caller's
  // string is const.
  CHAR16 *Copy = (CHAR16 *)PoolAllocateCopy((Length + 1) * sizeof(CHAR16), String);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_SUCCESS;
  // Starts from the real cursor, since an earlier call may have left a row half written.
  UINTN Column = (UINTN)Info->RealConOut->Mode->CursorColumn;
  CHAR16 *Piece = Copy;
  for (CHAR16 *Walk = Copy; *Walk != 0 && !EFI_ERROR(Status); Walk++) {
    BOOLEAN RowEnds = FALSE;
    if (*Walk == CHAR_LINEFEED) {
      RowEnds = TRUE;
    } else if (*Walk == CHAR_CARRIAGE_RETURN) {
      Column = 0;
    } else if (*Walk == CHAR_BACKSPACE) {
      if (Column > 0) Column--;
    } else {
      Column++;
      if (Column >= Info->ColumnsPerScreen) {
        RowEnds = TRUE;
        Column = 0;
      }
    }
    if (RowEnds) {
      // Cuts the text after this character, writes the row and puts the character back. At the end
      // of the string Walk[1] is the terminator itself, so Piece ends up empty.
      CHAR16 Saved = Walk[1];
      Walk[1] = 0;
      Status = WriteAndLog(Info, Piece);
      Walk[1] = Saved;
      Piece = Walk + 1;
      Info->PageRowCount++;
    }
    // PageRowCount carries over from call to call. With 25 rows the question comes after 24,
    // leaving one for the prompt. The first test keeps a one-row screen from asking at every
    // character.
    if (!EFI_ERROR(Status) && Info->RowsPerScreen > 1 && Info->PageRowCount >= Info->RowsPerScreen - 1) {
      Status = PageBreakPrompt(Info);
    }
  }
  // Writes what is left without a row end. It isn't counted as a row; after an error or a quit it
  // is dropped.
  if (!EFI_ERROR(Status) && *Piece != 0) Status = WriteAndLog(Info, Piece);
  PoolFree(Copy);
  return Status;
}

// A failed reset leaves the log as it was. After a good one the log starts empty, and the returned
// status is that of the allocation.
EFI_STATUS EFIAPI LoggerReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  EFI_STATUS Status = Info->RealConOut->Reset(Info->RealConOut, ExtendedVerification);
  if (EFI_ERROR(Status)) return Status;
  Status = AllocateLogBuffers(Info);
  if (ExtendedVerification) {
    Info->OriginalStartRow = 0;
    Info->CurrentStartRow = 0;
  }
  return Status;
}

// The checks run in order: output switched off, null text, a pause, then output stopped by a quit
// at the page prompt. Text that passes is written whole, or row by row when page breaks are on.
EFI_STATUS EFIAPI LoggerOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  WaitWhilePaused();
  if (!Info->OutputEnabled) return EFI_DEVICE_ERROR;
  if (!gShellInfoObject.PageBreakEnabled) return WriteAndLog(Info, String);
  return WriteWithPageBreak(Info, String);
}

EFI_STATUS EFIAPI LoggerTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  return Info->RealConOut->TestString(Info->RealConOut, String);
}

EFI_STATUS EFIAPI LoggerQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                  UINTN *Rows) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  return Info->RealConOut->QueryMode(Info->RealConOut, ModeNumber, Columns, Rows);
}

EFI_STATUS EFIAPI LoggerClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);

EFI_STATUS EFIAPI LoggerSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  EFI_STATUS Status = Info->RealConOut->SetMode(Info->RealConOut, ModeNumber);
  if (EFI_ERROR(Status)) return Status;
  // The real console may have put its mode data elsewhere, and callers read it through this
  // pointer.
  Info->LoggerConOut.Mode = Info->RealConOut->Mode;
  Status = AllocateLogBuffers(Info);
  // Must precede the clear, which blanks and places the cursor from OriginalStartRow; a row from
  // the old screen size could lie outside the new history.
  Info->OriginalStartRow = 0;
  Info->CurrentStartRow = 0;
  EFI_STATUS ClearStatus = LoggerClearScreen(This);
  return EFI_ERROR(Status) ? Status : ClearStatus;
}

EFI_STATUS EFIAPI LoggerSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  EFI_STATUS Status = Info->RealConOut->SetAttribute(Info->RealConOut, Attribute);
  // Characters logged from now on are stored with this attribute; earlier ones keep theirs.
  if (!EFI_ERROR(Status)) Info->HistoryMode.Attribute = (INT32)Attribute;
  return Status;
}

EFI_STATUS EFIAPI LoggerClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  EFI_STATUS Status = Info->RealConOut->ClearScreen(Info->RealConOut);
  if (EFI_ERROR(Status)) return Status;
  if (HasHistory(Info)) {
    UINT32 Attribute = (UINT32)Info->RealConOut->Mode->Attribute;
    // Blanks the live screen and the rows below it. Rows above OriginalStartRow stay, so text from
    // before the clear can still be scrolled back to.
    for (UINTN Row = Info->OriginalStartRow; Row < HistoryRows(Info); Row++) FillRow(Info, Row, Attribute);
  }
  Info->HistoryMode.CursorColumn = 0;
  Info->HistoryMode.CursorRow = (INT32)Info->OriginalStartRow;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoggerSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  EFI_STATUS Status = Info->RealConOut->SetCursorPosition(Info->RealConOut, Column, Row);
  if (EFI_ERROR(Status)) return Status;
  Info->HistoryMode.CursorColumn = (INT32)Column;
  // Row counts from the top of the screen but the log counts from its oldest row: with a start of
  // 50, screen row 3 is log row 53.
  Info->HistoryMode.CursorRow = (INT32)(Info->OriginalStartRow + Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoggerEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  ConsoleLoggerRecord *Info = RecordOf(This);
  EFI_STATUS Status = Info->RealConOut->EnableCursor(Info->RealConOut, Visible);
  // Remembered so that a redraw can show or hide the cursor as before.
  if (!EFI_ERROR(Status)) Info->HistoryMode.CursorVisible = Visible;
  return Status;
}

EFI_STATUS UpdateTableCrc() {
  // The checksum covers its own field, which has to be zero during the calculation.
  gST->Hdr.CRC32 = 0;
  if (gBS->CalculateCrc32 == nullptr) return EFI_SUCCESS;
  return gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &gST->Hdr.CRC32);
}

}  // namespace

// Builds the record, publishes its protocol on the image handle and only then switches the system
// table over, so an earlier failure leaves the console untouched. The zeroed record starts with
// both start rows and the page count at 0.
EFI_STATUS InstallConsoleLogger(UINTN ScreenCount, ConsoleLoggerRecord **ConsoleInfo) {
  if (ConsoleInfo == nullptr || ScreenCount == 0) return EFI_INVALID_PARAMETER;
  ConsoleLoggerRecord *Info = (ConsoleLoggerRecord *)PoolAllocZeroed(sizeof(ConsoleLoggerRecord));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  Info->Signature = CONSOLE_LOGGER_SIGNATURE;
  // Saved before anything is replaced: AllocateLogBuffers reads its mode, and removal puts it
  // back.
  Info->RealConOut = gST->ConOut;
  Info->RealConOutHandle = gST->ConsoleOutHandle;
  Info->ScreenCount = ScreenCount;
  Info->LoggerConOut.Reset = LoggerReset;
  Info->LoggerConOut.OutputString = LoggerOutputString;
  Info->LoggerConOut.TestString = LoggerTestString;
  Info->LoggerConOut.QueryMode = LoggerQueryMode;
  Info->LoggerConOut.SetMode = LoggerSetMode;
  Info->LoggerConOut.SetAttribute = LoggerSetAttribute;
  Info->LoggerConOut.ClearScreen = LoggerClearScreen;
  Info->LoggerConOut.SetCursorPosition = LoggerSetCursorPosition;
  Info->LoggerConOut.EnableCursor = LoggerEnableCursor;
  // Points at the real console's mode data, so callers see the real cursor, while HistoryMode is
  // the log's private copy.
  Info->LoggerConOut.Mode = gST->ConOut->Mode;
  Info->OutputEnabled = TRUE;
  EFI_STATUS Status = AllocateLogBuffers(Info);
  if (!EFI_ERROR(Status)) {
    EFI_HANDLE Handle = gImageHandle;
    Status = gBS->InstallProtocolInterface(&Handle, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Info->LoggerConOut);
  }
  if (EFI_ERROR(Status)) {
    FreeHistories(Info);
    PoolFree(Info);
    return Status;
  }
  gST->ConsoleOutHandle = gImageHandle;
  gST->ConOut = &Info->LoggerConOut;
  UpdateTableCrc();
  *ConsoleInfo = Info;
  return EFI_SUCCESS;
}

// Needs the record that InstallConsoleLogger returned. It is freed whatever the uninstall reports,
// so the pointer is dead afterwards, also on an error.
EFI_STATUS RemoveConsoleLogger(ConsoleLoggerRecord *ConsoleInfo) {
  if (ConsoleInfo == nullptr) return EFI_INVALID_PARAMETER;
  ASSERT(ConsoleInfo->Signature == CONSOLE_LOGGER_SIGNATURE);
  FreeHistories(ConsoleInfo);
  // The system table goes back to the real console before the record is freed; otherwise the next
  // output would call into released memory.
  gST->ConsoleOutHandle = ConsoleInfo->RealConOutHandle;
  gST->ConOut = ConsoleInfo->RealConOut;
  UpdateTableCrc();
  EFI_STATUS Status = gBS->UninstallProtocolInterface(gImageHandle, &gEfiSimpleTextOutProtocolGuid,
                                                      &ConsoleInfo->LoggerConOut);
  ConsoleInfo->Signature = 0;
  PoolFree(ConsoleInfo);
  return Status;
}

// Undoes a quit at the page prompt and begins a new page. Null is ignored.
VOID ConsoleLoggerStartPrompt(ConsoleLoggerRecord *ConsoleInfo) {
  if (ConsoleInfo == nullptr) return;
  ConsoleInfo->OutputEnabled = TRUE;
  ConsoleInfo->PageRowCount = 0;
}

// Paints the rows from CurrentStartRow onto the real console, bypassing pause, page breaks and
// logging. An error doesn't stop it; the first one is returned at the end. It doesn't clear the
// screen, which the two scrolling functions do beforehand.
EFI_STATUS RedrawScreenFromLog(ConsoleLoggerRecord *Info) {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Info->RealConOut;
  UINTN Remembered = (UINTN)Out->Mode->Attribute;
  EFI_STATUS First = EFI_SUCCESS;
  auto Note = [&First](EFI_STATUS Status) {
    if (EFI_ERROR(Status) && !EFI_ERROR(First)) First = Status;
  };
  Note(Out->EnableCursor(Out, FALSE));
  Note(Out->SetCursorPosition(Out, 0, 0));
  if (HasHistory(Info)) {
    UINTN Columns = Info->ColumnsPerScreen;
    for (UINTN ScreenRow = 0; ScreenRow < Info->RowsPerScreen; ScreenRow++) {
      UINTN Row = Info->CurrentStartRow + ScreenRow;
      if (Row >= HistoryRows(Info)) break;
      // Leaves out the bottom right cell, since writing there would scroll the screen.
      UINTN End = (ScreenRow + 1 == Info->RowsPerScreen) ? Columns - 1 : Columns;
      CHAR16 *Text = TextRow(Info, Row);
      UINT32 *Attributes = AttributeRow(Info, Row);
      UINTN Column = 0;
      while (Column < End) {
        if (Text[Column] == 0) {
          Column++;
          continue;
        }
        UINTN Start = Column;
        UINT32 Attribute = Attributes[Column];
        while (Column < End && Text[Column] != 0 && Attributes[Column] == Attribute) Column++;
        // A run of cells with one attribute is written in a single call by ending it in place for
        // a moment. On a full row Column equals Columns and the terminator lands in the row's
        // spare cell.
        CHAR16 Saved = Text[Column];
        Text[Column] = 0;
        Note(Out->SetAttribute(Out, Attribute));
        Note(Out->SetCursorPosition(Out, Start, ScreenRow));
        Note(Out->OutputString(Out, Text + Start));
        Text[Column] = Saved;
      }
    }
  }
  // Back at the live screen, the cursor and attribute are those of the log. In a scrolled view the
  // cursor stays hidden and only the attribute from before the redraw is restored.
  if (Info->CurrentStartRow == Info->OriginalStartRow) {
    Note(Out->SetAttribute(Out, (UINTN)Info->HistoryMode.Attribute));
    UINTN Column = (UINTN)Info->HistoryMode.CursorColumn;
    // The log's cursor may sit just past the last column until the next character wraps, a
    // position the console would refuse.
    if (Info->ColumnsPerScreen != 0 && Column >= Info->ColumnsPerScreen) Column = Info->ColumnsPerScreen - 1;
    Note(Out->SetCursorPosition(Out, Column, (UINTN)Info->HistoryMode.CursorRow - Info->OriginalStartRow));
    Note(Out->EnableCursor(Out, Info->HistoryMode.CursorVisible));
  } else {
    Note(Out->SetAttribute(Out, Remembered));
  }
  return First;
}

// Moves the view by half a screen, or less near an end: with 25 rows the step is 12, but from row
// 5 backwards it is 5. Forward stops at the live screen. With no room left nothing is cleared or
// redrawn.
EFI_STATUS ScrollLogView(BOOLEAN Forward, ConsoleLoggerRecord *Info) {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Step = Info->RowsPerScreen / 2;
  UINTN Room = Forward ? Info->OriginalStartRow - Info->CurrentStartRow : Info->CurrentStartRow;
  if (Step > Room) Step = Room;
  if (Step == 0) return EFI_SUCCESS;
  // Clears the real console, because LoggerClearScreen would also blank the logged rows. If it
  // fails, the view position has not changed yet.
  EFI_STATUS Status = Info->RealConOut->ClearScreen(Info->RealConOut);
  if (EFI_ERROR(Status)) return Status;
  if (Forward) {
    Info->CurrentStartRow += Step;
  } else {
    Info->CurrentStartRow -= Step;
  }
  return RedrawScreenFromLog(Info);
}

// Returns to the live screen in one step, where the redraw also restores the cursor. A view that
// is already there is left alone.
EFI_STATUS StopLogScrolling(ConsoleLoggerRecord *Info) {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  if (Info->CurrentStartRow == Info->OriginalStartRow) return EFI_SUCCESS;
  EFI_STATUS Status = Info->RealConOut->ClearScreen(Info->RealConOut);
  if (EFI_ERROR(Status)) return Status;
  Info->CurrentStartRow = Info->OriginalStartRow;
  return RedrawScreenFromLog(Info);
}
