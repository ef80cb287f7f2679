// The console logger: the shell's own text output that passes everything to the real
// console output, keeps the last screens of text and attributes for scrolling back,
// carries out page-break output and honours the Ctrl-S pause.
#pragma once

#include <Protocol/SimpleTextOut.h>
#include <Uefi.h>

#define CONSOLE_LOGGER_SIGNATURE SIGNATURE_32('c', 'o', 'P', 'D')

struct ConsoleLoggerRecord {
  UINTN Signature;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL LoggerConOut;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *RealConOut;
  EFI_HANDLE RealConOutHandle;
  UINTN ScreenCount;
  // ScreenCount x RowsPerScreen rows of ColumnsPerScreen + 2 characters; the last two
  // of each row stay NUL.
  CHAR16 *TextHistory;
  UINTN BufferSize;
  UINTN OriginalStartRow;  // history row at the top of the live screen
  UINTN CurrentStartRow;   // history row at the top of the screen now
  UINTN RowsPerScreen;
  UINTN ColumnsPerScreen;
  UINT32 *AttributeHistory;  // one per history cell
  UINTN AttribSize;
  SIMPLE_TEXT_OUTPUT_MODE HistoryMode;  // CursorRow is a history row
  BOOLEAN OutputEnabled;
  UINTN PageRowCount;
  // The histories are rings: history row 0 is stored at this row, so that a line feed
  // at the bottom moves no text.
  UINTN FirstStoredRow;
};

// Replaces the system table's console output by a logger keeping ScreenCount screens.
// On failure nothing is changed.
EFI_STATUS InstallConsoleLogger(UINTN ScreenCount, ConsoleLoggerRecord **ConsoleInfo);
// Puts the real console output back and frees the logger.
EFI_STATUS RemoveConsoleLogger(ConsoleLoggerRecord *ConsoleInfo);

// A new prompt begins: output is accepted again and the page-break row count restarts.
VOID ConsoleLoggerStartPrompt(ConsoleLoggerRecord *ConsoleInfo);

// Moves the view half a screen back (Forward FALSE) or forth within the kept history.
EFI_STATUS ScrollLogView(BOOLEAN Forward, ConsoleLoggerRecord *ConsoleInfo);
// Draws the rows of the current view from the history.
EFI_STATUS RedrawScreenFromLog(ConsoleLoggerRecord *ConsoleInfo);
// Returns to the live view when the view was scrolled back.
EFI_STATUS StopLogScrolling(ConsoleLoggerRecord *ConsoleInfo);
