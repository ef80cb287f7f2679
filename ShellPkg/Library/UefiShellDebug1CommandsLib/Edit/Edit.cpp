// edit: the full-screen text editor's command, its main loop, keys, pointer and menu
// functions.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimplePointer.h>

#include "TextEditor.h"

namespace {

// Runs a full-screen editor over one shared file buffer. The entry point at the end prepares the
// screen, loads a file, runs the main loop and restores the console. Each pass of the loop polls
// the pointer and the keyboard, lets a handler change the buffer and set redraw flags, and then
// redraws. Keys reach the menu functions through the tables below, or move the cursor and edit the
// current line. Handlers return a status: running out of memory ends the editor, while other
// failures become a status bar message.
CONST CHAR16 kCommand[] = u"edit";

// Console colours and mode found at start, put back when the editor ends.
UINT32 mTextEditorSavedAttribute = 0;
UINTN mTextEditorSavedMode = 0;
// Ends the main loop once TRUE. Initialisation resets it, so a value left from an earlier run
// cannot stop a new one at once.
BOOLEAN mTextEditorExit = FALSE;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() {
  return gST->ConOut;
}
// Short name for the one buffer that all handlers edit. It returns a reference, so assignments
// through it change the shared state.
FileBuffer &B() {
  return mFileBuffer;
}

// Declared ahead because the key tables below take the addresses of these functions before their
// definitions.
EFI_STATUS TextEditorGoToLine(VOID);
EFI_STATUS TextEditorSaveFile(VOID);
EFI_STATUS TextEditorExit(VOID);
EFI_STATUS TextEditorSearch(VOID);
EFI_STATUS TextEditorSearchReplace(VOID);
EFI_STATUS TextEditorCutLine(VOID);
EFI_STATUS TextEditorPasteLine(VOID);
EFI_STATUS TextEditorOpenFile(VOID);
EFI_STATUS TextEditorSwitchFileType(VOID);
EFI_STATUS TextEditorHelpShow(VOID);

// The table is handed over without a count, so the all-zero entry must stay last and new entries
// go before it. F9 and F11 both lead to the file type switch.
CONST EditorMenuItem kTextEditorMenu[] = {
    {STR_EDIT_MENU_GOTO_LINE, STR_EDIT_KEY_F1, TextEditorGoToLine},
    {STR_EDIT_MENU_SAVE_FILE, STR_EDIT_KEY_F2, TextEditorSaveFile},
    {STR_EDIT_MENU_EXIT, STR_EDIT_KEY_F3, TextEditorExit},
    {STR_EDIT_MENU_SEARCH, STR_EDIT_KEY_F4, TextEditorSearch},
    {STR_EDIT_MENU_SEARCH_REPLACE, STR_EDIT_KEY_F5, TextEditorSearchReplace},
    {STR_EDIT_MENU_CUT_LINE, STR_EDIT_KEY_F6, TextEditorCutLine},
    {STR_EDIT_MENU_PASTE_LINE, STR_EDIT_KEY_F7, TextEditorPasteLine},
    {STR_EDIT_MENU_OPEN_FILE, STR_EDIT_KEY_F8, TextEditorOpenFile},
    {STR_EDIT_MENU_FILE_TYPE, STR_EDIT_KEY_F9, TextEditorSwitchFileType},
    {STR_EDIT_MENU_FILE_TYPE, STR_EDIT_KEY_F11, TextEditorSwitchFileType},
    {0, 0, nullptr},
};

// Indexed by the letter's place in the alphabet, with slot 0 unused: S is the 19th letter, so its
// function stands at index 19. The order of the rows is therefore the binding, and moving a row
// rebinds a key.
CONST EditorMenuFunction kTextEditorCtrlKeys[27] = {
    nullptr,                   // 0
    nullptr,                   // A
    nullptr,                   // B
    nullptr,                   // C
    nullptr,                   // D
    TextEditorHelpShow,        // E
    TextEditorSearch,          // F
    TextEditorGoToLine,        // G
    nullptr,                   // H
    nullptr,                   // I
    nullptr,                   // J
    TextEditorCutLine,         // K
    nullptr,                   // L
    nullptr,                   // M
    nullptr,                   // N
    TextEditorOpenFile,        // O
    nullptr,                   // P
    TextEditorExit,            // Q
    TextEditorSearchReplace,   // R
    TextEditorSaveFile,        // S
    TextEditorSwitchFileType,  // T
    TextEditorPasteLine,       // U
    nullptr,                   // V
    nullptr,                   // W
    nullptr,                   // X
    nullptr,                   // Y
    nullptr,                   // Z
};

// String ids of the help screen from top to bottom, with 0 as the end mark. Blank ids space the
// text out above the closing divider.
CONST EFI_STRING_ID kTextEditorHelpList[] = {
    STR_EDIT_HELP_TITLE,   STR_EDIT_HELP_BLANK, STR_EDIT_HELP_HEADER,  STR_EDIT_HELP_DIVIDER,
    STR_EDIT_HELP_GOTO,    STR_EDIT_HELP_SAVE,  STR_EDIT_HELP_EXIT,    STR_EDIT_HELP_SEARCH,
    STR_EDIT_HELP_REPLACE, STR_EDIT_HELP_CUT,   STR_EDIT_HELP_PASTE,   STR_EDIT_HELP_OPEN,
    STR_EDIT_HELP_TYPE,    STR_EDIT_HELP_BLANK, STR_EDIT_HELP_CLOSE,   STR_EDIT_HELP_BLANK,
    STR_EDIT_HELP_BLANK,   STR_EDIT_HELP_BLANK, STR_EDIT_HELP_BLANK,   STR_EDIT_HELP_BLANK,
    STR_EDIT_HELP_BLANK,   STR_EDIT_HELP_BLANK, STR_EDIT_HELP_DIVIDER, 0};

// Meaningful only after TextEditorInit has queried the console mode; before that the size is not
// set.
UINTN Rows() {
  return mTextEditor.ScreenRows;
}
UINTN Columns() {
  return mTextEditor.ScreenColumns;
}

EFI_STATUS Ask(CONST CHAR16 *Prompt, UINTN Limit) {
  return EditorAsk(Prompt, Limit, Rows(), Columns());
}
CHAR16 AskChoice(CONST CHAR16 *Prompt, CONST CHAR16 *Allowed) {
  return EditorAskChoice(Prompt, Allowed, Rows(), Columns());
}

// Keeps a column within the text or just behind its end, where typing appends. With a line of 4
// characters, column 9 becomes 5 and column 3 stays. A null line leaves the column unchanged.
UINTN ClampColumn(EditorLine *Line, UINTN Column) {
  return Line != nullptr && Column > Line->Length + 1 ? Line->Length + 1 : Column;
}

// Returns TRUE when the edit must not go on, with the message already set. Callers then return
// success, since a refusal is not a failure that should end the editor or be reported as a disk
// error.
BOOLEAN RefuseReadOnly() {
  if (!B().ReadOnly) return FALSE;
  StatusBarMessageSet(u"Read Only File Can Not Be Modified");
  return TRUE;
}

// Removes Line (not the current one) from the list and frees it.
VOID LineRemove(EditorLine *Line) {
  // The line must be unlinked before it is freed, as the link lives inside it. FirstLine is read
  // again from the list head afterwards, in case the removed line was the first.
  EditorLinkRemove(&Line->Link);
  EditorLineFree(Line);
  B().LineCount--;
  B().FirstLine = LineOfLink(B().ListHead->ForwardLink);
}

// Deletes the character under the cursor. Behind the last character it joins the next line to this
// one instead, and at the end of the last line it does nothing and leaves the modified mark alone.
EFI_STATUS KeyDelete() {
  if (RefuseReadOnly()) return EFI_SUCCESS;
  EditorLine *Line = B().CurrentLine;
  if (B().CursorFile.Column <= Line->Length) {
    LineCharDelete(Line, B().CursorFile.Column);
    mTextLineRedraw = TRUE;
  } else if (B().CursorFile.Row < B().LineCount) {
    EditorLine *Next = LineOfLink(Line->Link.ForwardLink);
    // The text is appended before the next line is removed, so a failed allocation returns with
    // both lines still in the list.
    if (EFI_ERROR(LineAppendText(Line, Next))) return EFI_OUT_OF_RESOURCES;
    LineRemove(Next);
    mTextAreaRedraw = TRUE;
    // A join moves up every line below, so the whole text area is due for redraw and the
    // single-line request is dropped.
    mTextLineRedraw = FALSE;
  } else {
    return EFI_SUCCESS;
  }
  B().Modified = TRUE;
  return EFI_SUCCESS;
}

// Deletes the character before the cursor, or at column 1 joins this line to the one above.
// KeyHandle has already refused read-only buffers, so there is no check here.
EFI_STATUS KeyBackspace() {
  EditorLine *Line = B().CurrentLine;
  if (B().CursorFile.Column > 1) {
    LineCharDelete(Line, B().CursorFile.Column - 1);
    FileBufferCursorLeft();
    mTextLineRedraw = TRUE;
  } else if (B().CursorFile.Row > 1) {
    // Line still holds the old current line. Moving left from column 1 must make the previous line
    // current, because the append below uses CurrentLine as its target and Line as its source.
    FileBufferCursorLeft();
    if (EFI_ERROR(LineAppendText(B().CurrentLine, Line))) return EFI_OUT_OF_RESOURCES;
    LineRemove(Line);
    mTextAreaRedraw = TRUE;
  } else {
    return EFI_SUCCESS;
  }
  B().Modified = TRUE;
  return EFI_SUCCESS;
}

// Ends the line at the cursor and moves the rest to a new line below. With "abcdef" and the cursor
// at column 3, Rest is 6 - 3 + 1 = 4: "cdef" goes to the new line and "ab" stays. Behind the last
// character Rest is 0 and the new line is empty.
EFI_STATUS KeySplitLine() {
  EditorLine *Line = B().CurrentLine;
  UINTN Column = B().CursorFile.Column;
  UINTN Rest = Line->Length >= Column ? Line->Length - Column + 1 : 0;
  EditorLine *New = EditorLineNew(Line->Text + Column - 1, Rest);
  // The old line is cut only after the copy exists, so a failed allocation loses no text.
  if (New == nullptr) return EFI_OUT_OF_RESOURCES;
  Line->Text[Column - 1] = 0;
  Line->Length = Column - 1;
  EditorLinkInsertAfter(&Line->Link, &New->Link);
  B().LineCount++;
  // The new line must be linked and counted before the cursor moves, since its row does not exist
  // until then.
  FileBufferCursorTo(B().CursorFile.Row + 1, 1);
  mTextAreaRedraw = TRUE;
  B().Modified = TRUE;
  return EFI_SUCCESS;
}

// Overwrites the character under the cursor in overwrite mode; in insert mode, or behind the last
// character, it makes room and inserts.
VOID KeyType(CHAR16 Char) {
  EditorLine *Line = B().CurrentLine;
  UINTN Column = B().CursorFile.Column;
  if (!B().InsertMode && Column <= Line->Length) {
    Line->Text[Column - 1] = Char;
  } else {
    if (Line->Length >= Line->Capacity) {
      // Capacity leaves out the terminator, hence the extra one in both sizes: a capacity of 8
      // means 9 characters now and 17 afterwards, and Capacity becomes 16. Growing by 8 avoids an
      // allocation for each key.
      CHAR16 *Grown = (CHAR16 *)PoolRealloc((Line->Capacity + 1) * sizeof(CHAR16),
                                            (Line->Capacity + 9) * sizeof(CHAR16), Line->Text);
      // The key is dropped without a change: the old text, length and cursor stay as they were.
      if (Grown == nullptr) return;
      Line->Text = Grown;
      Line->Capacity += 8;
    }
    // Shifts the tail and its terminator right by one. With Length 5 and Column 3 that is 5 - 3 +
    // 2 = 4 characters, indexes 2 to 5. Source and target overlap, so MemCopy has to cope with
    // overlapping ranges.
    MemCopy(&Line->Text[Column], &Line->Text[Column - 1], (Line->Length - Column + 2) * sizeof(CHAR16));
    Line->Text[Column - 1] = Char;
    Line->Length++;
  }
  FileBufferCursorRight();
  mTextLineRedraw = TRUE;
  B().Modified = TRUE;
}

// Tries a key in stages: control-key commands, then refusal of other modifiers, then the scan
// code, and last the character. Cursor moves return before the read-only check, so a read-only
// file can still be browsed.
EFI_STATUS KeyHandle(CONST EFI_KEY_DATA *Key) {
  FileBuffer &Buf = B();
  UINT16 Scan = Key->Key.ScanCode;
  CHAR16 Char = Key->Key.UnicodeChar;
  if (MenuBarCtrlKeyDispatch(Key) == EFI_SUCCESS) return EFI_SUCCESS;
  // Shift alone is how capitals and symbols are typed; only other modifiers make an
  // unknown command.
  if (EditorKeyHasCommandModifier(Key)) {
    StatusBarMessageSet(u"Unknown Command");
    return EFI_SUCCESS;
  }
  UINTN Row = Buf.CursorFile.Row;
  UINTN Column = Buf.CursorFile.Column;
  // Rows left for text when two are taken off for the rest of the screen: 25 rows give 23. The
  // fallback of 1 keeps the page keys moving and the subtraction from wrapping.
  UINTN TextRows = Rows() > 2 ? Rows() - 2 : 1;
  switch (Scan) {
    case SCAN_NULL:
      break;
    case SCAN_UP:
      // FileBufferLineAt takes a distance from the current line. The target line may be shorter
      // than this one, so the column is clamped to that line, not to the current one.
      if (Row > 1) FileBufferCursorTo(Row - 1, ClampColumn(FileBufferLineAt(-1), Column));
      return EFI_SUCCESS;
    case SCAN_DOWN:
      if (Row < Buf.LineCount) FileBufferCursorTo(Row + 1, ClampColumn(FileBufferLineAt(1), Column));
      return EFI_SUCCESS;
    case SCAN_RIGHT:
      FileBufferCursorRight();
      return EFI_SUCCESS;
    case SCAN_LEFT:
      FileBufferCursorLeft();
      return EFI_SUCCESS;
    case SCAN_HOME:
      FileBufferCursorTo(Row, 1);
      return EFI_SUCCESS;
    case SCAN_END:
      FileBufferCursorTo(Row, Buf.CurrentLine->Length + 1);
      return EFI_SUCCESS;
    case SCAN_INSERT:
      Buf.InsertMode = !Buf.InsertMode;
      return EFI_SUCCESS;
    case SCAN_DELETE:
      return KeyDelete();
    case SCAN_PAGE_UP: {
      // Moves up a page, but not above row 1: from row 10 with 23 text rows the gap is 9, which
      // ends at row 1. On row 1 the gap is 0 and nothing moves.
      UINTN Gap = TextRows < Row - 1 ? TextRows : Row - 1;
      if (Gap > 0) FileBufferCursorTo(Row - Gap, ClampColumn(FileBufferLineAt(-(INTN)Gap), Column));
      return EFI_SUCCESS;
    }
    case SCAN_PAGE_DOWN: {
      // Moves down a page, but not past the last line: from row 10 of 20 with 23 text rows the gap
      // is 10, which ends at row 20. The comparison adds to Row so that no unsigned subtraction
      // can wrap.
      UINTN Gap = Buf.LineCount >= Row + TextRows ? TextRows : Buf.LineCount - Row;
      if (Gap > 0) FileBufferCursorTo(Row + Gap, ClampColumn(FileBufferLineAt((INTN)Gap), Column));
      return EFI_SUCCESS;
    }
    default:
      if (Scan >= SCAN_F1 && Scan <= SCAN_F12) return MenuBarFunctionKeyDispatch(&Key->Key);
      StatusBarMessageSet(u"Unknown Command");
      return EFI_SUCCESS;
  }
  // Covers backspace, line splits and typing in one place. The Delete key has returned from the
  // switch by now, which is why KeyDelete makes its own check.
  if (Buf.ReadOnly) {
    StatusBarMessageSet(u"Read Only File Can Not Be Modified");
    return EFI_SUCCESS;
  }
  if (Char == 0 || Char == CHAR_TAB) return EFI_SUCCESS;
  if (Char == CHAR_BACKSPACE) return KeyBackspace();
  if (Char == CHAR_LINEFEED || Char == CHAR_CARRIAGE_RETURN) return KeySplitLine();
  if (Char >= 0x20 && Char <= 0x7F) {
    KeyType(Char);
    return EFI_SUCCESS;
  }
  StatusBarMessageSet(u"Unknown Command");
  return EFI_SUCCESS;
}

// Polls the pointer once, without waiting. GetState fails when nothing has changed since the last
// call, and then there is nothing to do.
VOID PointerHandle() {
  auto *Pointer = (EFI_SIMPLE_POINTER_PROTOCOL *)mTextEditor.Pointer;
  EFI_SIMPLE_POINTER_STATE State{};
  if (EFI_ERROR(Pointer->GetState(Pointer, &State))) return;
  BOOLEAN Changed = FALSE;
  if (State.RelativeMovementX != 0 || State.RelativeMovementY != 0) {
    // The accumulators live in the editor state, so they carry over from one poll to the next.
    INT32 Dx = EditorPointerCells(&mTextEditor.PointerAccumX, State.RelativeMovementX, Columns(),
                                  Pointer->Mode->ResolutionX);
    INT32 Dy = EditorPointerCells(&mTextEditor.PointerAccumY, State.RelativeMovementY, Rows(),
                                  Pointer->Mode->ResolutionY);
    INTN NewColumn = (INTN)B().MouseScreen.Column + Dx;
    // The pointer is held to columns 1 to Columns() and rows 2 to Rows() - 1, so it cannot enter
    // the first or last screen row. The sum is signed because a movement to the left or up may
    // take it below zero.
    if (NewColumn < 1) NewColumn = 1;
    if ((UINTN)NewColumn > Columns()) NewColumn = (INTN)Columns();
    INTN NewRow = (INTN)B().MouseScreen.Row + Dy;
    if (NewRow < 2) NewRow = 2;
    if ((UINTN)NewRow > Rows() - 1) NewRow = (INTN)Rows() - 1;
    B().MouseScreen = {(UINTN)NewRow, (UINTN)NewColumn};
    Changed = TRUE;
  }
  if (State.LeftButton) {
    // Turns the screen row into a file row by the cursor's own offset: with the cursor on file row
    // 30 at screen row 10, a click on screen row 5 means file row 25. A click below the text falls
    // on the last line.
    UINTN Row = B().MouseScreen.Row + B().CursorFile.Row - B().CursorScreen.Row;
    if (Row > B().LineCount) Row = B().LineCount;
    if (Row < 1) Row = 1;
    EditorLine *Line = FileBufferLineAt((INTN)Row - (INTN)B().CursorFile.Row);
    if (Line == nullptr) Line = B().CurrentLine;
    UINTN Column = ClampColumn(Line, B().MouseScreen.Column);
    FileBufferCursorTo(Row, Column);
    B().MouseScreen = B().CursorScreen;
    Changed = TRUE;
  }
  if (Changed) {
    mMouseMoved = TRUE;
    mMouseCellRedraw = TRUE;
  }
}

// The name as shown in the save question, cut to 50 characters.
CHAR16 *SavePrompt(CONST CHAR16 *Name) {
  if (StrLen(Name) <= 49) return AppendFormatted(nullptr, u"File to Save: [%s]", Name);
  // A longer name shows its first 46 characters and three dots, 49 in all; the 47th element holds
  // the terminator.
  CHAR16 Cut[47];
  MemCopy(Cut, Name, 46 * sizeof(CHAR16));
  Cut[46] = 0;
  return AppendFormatted(nullptr, u"File to Save: [%s...]", Cut);
}

// Accepts up to 6 characters. A cancelled or empty prompt changes nothing, and 0 or a number past
// the last line is refused before the cursor moves.
EFI_STATUS TextEditorGoToLine(VOID) {
  if (Ask(u"Go To Line: ", 6) != EFI_SUCCESS || mInputBarText[0] == 0) return EFI_SUCCESS;
  UINTN Line = TextToUnsignedOrAllOnes(mInputBarText);
  if (Line == 0 || Line > B().LineCount) {
    StatusBarMessageSet(u"No Such Line");
    return EFI_SUCCESS;
  }
  FileBufferCursorTo(Line, 1);
  return EFI_SUCCESS;
}

// Asks for a name, decides whether it may be written, and writes at a single place near the end. A
// read-only buffer can be saved under another name, but not over its own file.
EFI_STATUS TextEditorSaveFile(VOID) {
  CHAR16 *Prompt = SavePrompt(B().FileName);
  if (Prompt == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Ask(Prompt, 100);
  EditorPoolFree(Prompt);
  if (Status != EFI_SUCCESS) return EFI_SUCCESS;
  // An empty answer keeps the current name. The answer is copied because the overwrite question
  // below also uses the input bar's prompt functions.
  CHAR16 *Name = EditorTextCopy(mInputBarText[0] == 0 ? B().FileName : mInputBarText);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  BOOLEAN Write = FALSE;
  if (!EditorFileNameValid(Name)) {
    StatusBarMessageSet(u"Invalid File Name");
  } else if (CompareTextIgnoringCase(&Name, &B().FileName) == 0) {
    if (B().ReadOnly) {
      StatusBarMessageSet(u"Access Denied");
    } else {
      Write = TRUE;
    }
  } else if (PathExistsCheck(Name) == EFI_NOT_FOUND) {
    Write = TRUE;
  } else {
    SHELL_FILE_HANDLE Handle = nullptr;
    if (EFI_ERROR(OpenByPathName(Name, &Handle, EFI_FILE_MODE_READ, 0)) || Handle == nullptr) {
      StatusBarMessageSet(u"Open Failed");
    } else {
      EFI_FILE_INFO *Info = InfoOfOpenFile(Handle);
      CloseOpenFile(&Handle);
      if (Info == nullptr) {
        StatusBarMessageSet(u"Access Denied");
      } else if ((Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
        StatusBarMessageSet(u"Access Denied - Read Only");
      } else {
        Write = AskChoice(u"File exists. Overwrite (Yes/No/Cancel) ? ", u"YNC") == u'Y';
      }
      EditorPoolFree(Info);
    }
  }
  Status = EFI_SUCCESS;
  if (Write) {
    // Set even if the text was never edited, as when an unchanged file is saved under a new name,
    // so the write starts from a buffer marked modified.
    B().Modified = TRUE;
    Status = FileBufferWrite(Name);
  }
  EditorPoolFree(Name);
  return Status;
}

// An unmodified buffer exits without a question. After Yes the exit flag is set only if the write
// succeeds, so a failed save keeps the editor and its text open; Cancel or no answer also stays.
EFI_STATUS TextEditorExit(VOID) {
  if (!B().Modified) {
    mTextEditorExit = TRUE;
    return EFI_SUCCESS;
  }
  CHAR16 Answer = AskChoice(u"File modified. Save (Yes/No/Cancel) ? ", u"YNC");
  if (Answer == u'Y') {
    EFI_STATUS Status = FileBufferWrite(B().FileName);
    if (EFI_ERROR(Status)) return Status;
    mTextEditorExit = TRUE;
  } else if (Answer == u'N') {
    mTextEditorExit = TRUE;
  }
  return EFI_SUCCESS;
}

// Finds Text from the cursor (Offset characters on) to the end of the file.
EFI_STATUS FileBufferFind(CONST CHAR16 *Text, UINTN Offset) {
  UINTN TextLength = StrLen(Text);
  EditorLine *Line = B().CurrentLine;
  UINTN Row = B().CursorFile.Row;
  // Columns count from 1 and indexes from 0. Offset lets a repeated search step over the match the
  // cursor stands on, and it applies to the first line only.
  UINTN Start = B().CursorFile.Column - 1 + Offset;
  for (;;) {
    if (Line->Text != nullptr && Line->Length >= TextLength) {
      for (UINTN Index = Start; Index + TextLength <= Line->Length; Index++) {
        if (MemCompare(&Line->Text[Index], Text, TextLength * sizeof(CHAR16)) == 0) {
          // The cursor is put on the match, which FileBufferReplaceHere relies on. The redraw
          // happens here because the callers ask a question next, before the main loop can draw
          // again.
          FileBufferCursorTo(Row, Index + 1);
          FileBufferRedraw();
          return EFI_SUCCESS;
        }
      }
    }
    ListLink *Next = Line->Link.ForwardLink;
    // The list is circular, so reaching its head means the last line has been searched. The search
    // does not wrap round to the start.
    if (Next == B().ListHead) return EFI_NOT_FOUND;
    Line = LineOfLink(Next);
    Row++;
    Start = 0;
  }
}

// Replaces SearchLength characters of Line at Index by Replacement.
EFI_STATUS ReplaceInLine(EditorLine *Line, UINTN Index, UINTN SearchLength, CONST CHAR16 *Replacement) {
  UINTN ReplaceLength = StrLen(Replacement);
  UINTN NewLength = Line->Length - SearchLength + ReplaceLength;
  if (NewLength > Line->Capacity) {
    CHAR16 *Grown = (CHAR16 *)PoolRealloc((Line->Capacity + 1) * sizeof(CHAR16),
                                          (NewLength + 1) * sizeof(CHAR16), Line->Text);
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    Line->Text = Grown;
    Line->Capacity = NewLength;
  }
  // Moves the tail with its terminator before the new text is written, as a longer replacement
  // would otherwise overwrite it. With Length 10, Index 4 and 3 characters replaced by 5, the 4
  // characters from index 7 move to index 9 and the length becomes 12.
  MemCopy(&Line->Text[Index + ReplaceLength], &Line->Text[Index + SearchLength],
          (Line->Length - Index - SearchLength + 1) * sizeof(CHAR16));
  MemCopy(&Line->Text[Index], Replacement, ReplaceLength * sizeof(CHAR16));
  Line->Length = NewLength;
  return EFI_SUCCESS;
}

// The cursor must stand on the match, where FileBufferFind leaves it. The cursor itself does not
// move.
EFI_STATUS FileBufferReplaceHere(CONST CHAR16 *Replacement, UINTN SearchLength) {
  EFI_STATUS Status = ReplaceInLine(B().CurrentLine, B().CursorFile.Column - 1, SearchLength, Replacement);
  if (EFI_ERROR(Status)) return Status;
  mTextLineRedraw = TRUE;
  B().Modified = TRUE;
  return EFI_SUCCESS;
}

// Replaces all matches from the cursor to the end of the file without asking; text before the
// cursor is left alone.
EFI_STATUS FileBufferReplaceRest(CONST CHAR16 *Search, CONST CHAR16 *Replacement) {
  UINTN SearchLength = StrLen(Search);
  UINTN ReplaceLength = StrLen(Replacement);
  EditorLine *Line = B().CurrentLine;
  UINTN Start = B().CursorFile.Column - 1;
  if (Start > Line->Length) Start = Line->Length;
  for (;;) {
    UINTN Index = Start;
    while (SearchLength > 0 && Index + SearchLength <= Line->Length) {
      if (MemCompare(&Line->Text[Index], Search, SearchLength * sizeof(CHAR16)) != 0) {
        Index++;
        continue;
      }
      EFI_STATUS Status = ReplaceInLine(Line, Index, SearchLength, Replacement);
      if (EFI_ERROR(Status)) return Status;
      // Goes on behind the inserted text. Replacing "a" by "aa" would otherwise match its own
      // result again and never finish.
      Index += ReplaceLength;
    }
    ListLink *Next = Line->Link.ForwardLink;
    if (Next == B().ListHead) break;
    Line = LineOfLink(Next);
    Start = 0;
  }
  B().Modified = TRUE;
  mTextAreaRedraw = TRUE;
  FileBufferRedraw();
  return EFI_SUCCESS;
}

// The copy is needed because the input bar's text is shared by later prompts. Each further search
// skips the whole match, so "aa" in "aaaa" is found at columns 1 and 3, not at 2.
EFI_STATUS TextEditorSearch(VOID) {
  if (Ask(u"Enter Search String: ", 40) != EFI_SUCCESS || mInputBarText[0] == 0) return EFI_SUCCESS;
  CHAR16 *Search = EditorTextCopy(mInputBarText);
  if (Search == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Offset = 0;
  for (;;) {
    FileBufferRemember();
    if (EFI_ERROR(FileBufferFind(Search, Offset))) {
      StatusBarMessageSet(u"Search String Not Found");
      break;
    }
    if (AskChoice(u"Find Next (Yes/No) ?", u"YN") != u'Y') break;
    Offset = StrLen(Search);
  }
  EditorPoolFree(Search);
  return EFI_SUCCESS;
}

// Finds, asks and replaces until the user stops or no match is left. An empty replacement is
// accepted and deletes the match, while an empty search string ends the command.
EFI_STATUS TextEditorSearchReplace(VOID) {
  if (Ask(u"Enter Search String: ", 40) != EFI_SUCCESS || mInputBarText[0] == 0) return EFI_SUCCESS;
  CHAR16 *Search = EditorTextCopy(mInputBarText);
  if (Search == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Ask(u"Replace With: ", 40) != EFI_SUCCESS) {
    EditorPoolFree(Search);
    return EFI_SUCCESS;
  }
  CHAR16 *Replacement = EditorTextCopy(mInputBarText);
  if (Replacement == nullptr) {
    EditorPoolFree(Search);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Offset = 0;
  for (;;) {
    FileBufferRemember();
    if (EFI_ERROR(FileBufferFind(Search, Offset))) {
      StatusBarMessageSet(u"Search String Not Found");
      break;
    }
    CHAR16 Answer = AskChoice(u"Replace (Yes/No/All/Cancel) ?", u"YNAC");
    if (Answer == 0 || Answer == u'C') break;
    BOOLEAN Replaced = FALSE;
    if (Answer == u'Y' || Answer == u'A') {
      // Checked only once a replacement is chosen, so that a read-only file can still be searched
      // with this command.
      if (RefuseReadOnly()) break;
      if (Answer == u'A') {
        Status = FileBufferReplaceRest(Search, Replacement);
        break;
      }
      Status = FileBufferReplaceHere(Replacement, StrLen(Search));
      if (EFI_ERROR(Status)) break;
      Replaced = TRUE;
      // The loop here keeps the main loop from drawing, so the title with its modified mark and
      // the changed line are drawn before the next question.
      TitleBarDraw(B().FileName, B().Kind, B().ReadOnly, B().Modified, Columns(), Rows(), 0, 0);
      FileBufferCursorShow();
      FileBufferRedraw();
    }
    if (AskChoice(u"Find Next (Yes/No) ?", u"YN") != u'Y') break;
    UINTN ReplaceLength = StrLen(Replacement);
    Offset = Replaced ? (ReplaceLength == 0 ? 1 : ReplaceLength) : StrLen(Search);
  }
  EditorPoolFree(Search);
  EditorPoolFree(Replacement);
  return Status;
}

EFI_STATUS TextEditorCutLine(VOID) {
  if (B().ReadOnly) {
    StatusBarMessageSet(u"Read Only File Can Not Be Modified");
    EditorLineFree(mTextEditor.ClipLine);
    mTextEditor.ClipLine = nullptr;
    return EFI_SUCCESS;
  }
  EditorLine *Line = B().CurrentLine;
  BOOLEAN Last = Line->Link.ForwardLink == B().ListHead;
  if (Last && Line->Length == 0) {
    StatusBarMessageSet(u"Nothing to Cut");
    return EFI_SUCCESS;
  }
  // A cut last line first gets an empty line behind it, so the list never runs empty and the
  // cursor has a line to stand on.
  if (Last && FileBufferLineAppend() == nullptr) return EFI_OUT_OF_RESOURCES;
  EditorLine *Next = LineOfLink(Line->Link.ForwardLink);
  EditorLinkRemove(&Line->Link);
  B().LineCount--;
  B().CurrentLine = Next;
  B().FirstLine = LineOfLink(B().ListHead->ForwardLink);
  // The cursor keeps its row; its line is now the one that followed.
  B().CursorFile.Column = 1;
  B().CursorScreen.Column = 1;
  B().FirstVisible.Column = 1;
  B().Modified = TRUE;
  mTextAreaRedraw = TRUE;
  // The cut line itself becomes the clipboard, without a copy, and the clipboard owns it from
  // here. The line held before must be freed first or it would leak.
  EditorLineFree(mTextEditor.ClipLine);
  mTextEditor.ClipLine = Line;
  return EFI_SUCCESS;
}

EFI_STATUS TextEditorPasteLine(VOID) {
  if (mTextEditor.ClipLine == nullptr) {
    StatusBarMessageSet(u"No Line to Paste");
    return EFI_SUCCESS;
  }
  if (RefuseReadOnly()) return EFI_SUCCESS;
  // Inserts a copy and keeps the clipboard line, so the same line can be pasted repeatedly. The
  // copy goes above the current line and takes over the cursor's row, so the row number stays the
  // same.
  EditorLine *Copy = EditorLineNew(mTextEditor.ClipLine->Text, mTextEditor.ClipLine->Length);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  Copy->Ending = mTextEditor.ClipLine->Ending;
  EditorLinkInsertBefore(&B().CurrentLine->Link, &Copy->Link);
  B().CurrentLine = Copy;
  B().LineCount++;
  B().FirstLine = LineOfLink(B().ListHead->ForwardLink);
  B().CursorFile.Column = 1;
  B().CursorScreen.Column = 1;
  B().FirstVisible.Column = 1;
  B().Modified = TRUE;
  mTextAreaRedraw = TRUE;
  return EFI_SUCCESS;
}

// Settles unsaved changes first: Cancel or no answer stops, a failed save stops with its error,
// and No goes on without saving. An empty name repeats the question.
EFI_STATUS TextEditorOpenFile(VOID) {
  if (B().Modified) {
    CHAR16 Answer = AskChoice(u"File modified. Save (Yes/No/Cancel) ? ", u"YNC");
    if (Answer == 0 || Answer == u'C') return EFI_SUCCESS;
    if (Answer == u'Y') {
      EFI_STATUS Status = FileBufferWrite(B().FileName);
      if (EFI_ERROR(Status)) return Status;
      TitleBarDraw(B().FileName, B().Kind, B().ReadOnly, B().Modified, Columns(), Rows(), 0, 0);
      FileBufferCursorShow();
    }
  }
  for (;;) {
    EFI_STATUS Status = Ask(u"File Name to Open: ", 100);
    // EFI_NOT_READY is itself an error code, so it has to be tested before the general error
    // check.
    if (Status == EFI_NOT_READY) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return FileBufferLoad(B().FileName, TRUE);
    if (mInputBarText[0] != 0) break;
  }
  CHAR16 *Name = EditorTextCopy(mInputBarText);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!EditorFileNameValid(Name)) {
    Status = FileBufferLoad(B().FileName, TRUE);
    // Set after the reload, so that a message from loading cannot replace it.
    StatusBarMessageSet(u"Invalid File Name");
  } else if (EFI_ERROR(FileBufferLoad(Name, FALSE))) {
    // The failure's message stays on the status bar.
    FileBufferLoad(B().FileName, TRUE);
    Status = EFI_LOAD_ERROR;
  }
  EditorPoolFree(Name);
  return Status;
}

// Changes only the kind recorded for the buffer, not its lines. The buffer counts as modified
// because the kind differs from before.
EFI_STATUS TextEditorSwitchFileType(VOID) {
  if (RefuseReadOnly()) return EFI_SUCCESS;
  B().Kind = B().Kind == BufferKindUnicode ? BufferKindAscii : BufferKindUnicode;
  B().Modified = TRUE;
  return EFI_SUCCESS;
}

// The help screen covers the text, so the whole text area is marked and drawn again once it
// closes.
EFI_STATUS TextEditorHelpShow(VOID) {
  EditorHelpScreenShow(kTextEditorHelpList, mTextEditor.Keys);
  FileBufferCursorShow();
  mTextAreaRedraw = TRUE;
  FileBufferRedraw();
  return EFI_SUCCESS;
}

// Prefers the pointer on the console input handle and otherwise takes the first one in the system
// that can be opened. Returns null if there is none, and the editor then works by keyboard alone.
VOID *FindPointer() {
  VOID *Pointer = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimplePointerProtocolGuid, &Pointer)) &&
      Pointer != nullptr) {
    return Pointer;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiSimplePointerProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  Pointer = nullptr;
  for (UINTN Index = 0; Index < Count && Pointer == nullptr; Index++) {
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimplePointerProtocolGuid, &Pointer)))
      Pointer = nullptr;
  }
  // LocateHandleBuffer allocates the array and leaves freeing it to the caller. The protocol
  // pointer found through it stays valid.
  EditorPoolFree(Handles);
  return Pointer;
}

// Fails with the message to show (already shown) when a part cannot start.
EFI_STATUS TextEditorInit(VOID) {
  // Clears the state of an earlier run, including the clipboard pointer, so it must come before
  // any field is set.
  MemClear(&mTextEditor, sizeof(mTextEditor));
  mTextEditor.Buffer = &mFileBuffer;
  mTextEditor.Colors = (UINT32)(Out()->Mode->Attribute & 0xFF);
  mTextEditorSavedAttribute = mTextEditor.Colors;
  mTextEditorSavedMode = (UINTN)Out()->Mode->Mode;
  Out()->QueryMode(Out(), mTextEditorSavedMode, &mTextEditor.ScreenColumns, &mTextEditor.ScreenRows);
  EFI_STATUS Status = gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                          (VOID **)&mTextEditor.Keys);
  // The extended input protocol is required, as the loop reads keys with their modifiers. Fewer
  // than 3 rows would leave no text row between the first and last screen rows.
  if (EFI_ERROR(Status) || mTextEditor.Keys == nullptr || mTextEditor.ScreenRows < 3 ||
      mTextEditor.ScreenColumns < 1) {
    Out()->ClearScreen(Out());
    Out()->EnableCursor(Out(), TRUE);
    PrintHiiMessage(-1, -1, nullptr, STR_EDIT_INIT_FAILED, mDebug1HiiHandle);
    return EFI_ABORTED;
  }
  mTextEditor.Pointer = FindPointer();
  if (mTextEditor.Pointer != nullptr) mTextEditor.MouseSupported = TRUE;
  EFI_STRING_ID Failed = 0;
  if (EFI_ERROR(TitleBarInit(u"UEFI EDIT"))) {
    Failed = STR_EDIT_TITLEBAR_FAILED;
  } else {
    // The control-key table is set before the menu bar starts, and each later part starts only if
    // the ones before it succeeded.
    mMenuBarCtrlKeys = kTextEditorCtrlKeys;
    if (EFI_ERROR(MenuBarInit(kTextEditorMenu))) {
      Failed = STR_EDIT_MENUBAR_FAILED;
    } else if (EFI_ERROR(StatusBarInit())) {
      Failed = STR_EDIT_STATUSBAR_FAILED;
    } else {
      InputBarInit(mTextEditor.Keys);
      if (EFI_ERROR(FileBufferInit())) Failed = STR_EDIT_FILEBUFFER_FAILED;
    }
  }
  if (Failed != 0) {
    PrintHiiMessage(-1, -1, nullptr, Failed, mDebug1HiiHandle);
    Out()->ClearScreen(Out());
    Out()->EnableCursor(Out(), TRUE);
    PrintHiiMessage(-1, -1, nullptr, STR_EDIT_INIT_FAILED, mDebug1HiiHandle);
    return EFI_ABORTED;
  }
  Out()->ClearScreen(Out());
  Out()->EnableCursor(Out(), TRUE);
  mTextFullRedraw = TRUE;
  mTextEditorExit = FALSE;
  mMouseMoved = FALSE;
  FileBufferRemember();
  return EFI_SUCCESS;
}

// Polls instead of waiting for a key, since the pointer has to be watched as well. With no key
// pending, CheckEvent returns an error status that skips the handler but still reaches the redraw.
EFI_STATUS TextEditorLoop(VOID) {
  EFI_STATUS Status = EFI_SUCCESS;
  while (!mTextEditorExit) {
    mMouseMoved = FALSE;
    FileBufferRemember();
    if (mTextEditor.MouseSupported) PointerHandle();
    Status = gBS->CheckEvent(mTextEditor.Keys->WaitForKeyEx);
    EFI_KEY_DATA Key{};
    if (!EFI_ERROR(Status)) Status = mTextEditor.Keys->ReadKeyStrokeEx(mTextEditor.Keys, &Key);
    if (!EFI_ERROR(Status)) {
      mMouseCellRedraw = TRUE;
      mStatusBarNeedsDraw = TRUE;
      Status = KeyHandle(&Key);
      CONST CHAR16 *Message = StatusBarMessage();
      // Keeps a more exact message if a handler has set one. Running out of memory is left out
      // because it ends the loop below and is reported after the screen is restored.
      if (EFI_ERROR(Status) && Status != EFI_OUT_OF_RESOURCES && (Message == nullptr || Message[0] == 0)) {
        StatusBarMessageSet(u"Disk Error. Try Again");
      }
    }
    TextEditorRedraw();
    if (Status == EFI_OUT_OF_RESOURCES) break;
  }
  return Status;
}

// With no current directory, the root of the first file system on the path becomes
// current: the first element's mapping ("FS0:" of "FS0:\\efi\\tools\\;...") and "\\".
// An element without a mapping names no file system, and nothing changes.
VOID CurrentDirectoryFromPath(VOID) {
  if (mShellProtocol == nullptr || mShellProtocol->GetCurDir(nullptr) != nullptr) return;
  CONST CHAR16 *Path = mShellProtocol->GetEnv(u"path");
  if (Path == nullptr) return;
  UINTN Colon = 0;
  while (Path[Colon] != 0 && Path[Colon] != u';' && Path[Colon] != u':') Colon++;
  // Stopping at a semicolon or at the end means the first element has no mapping, and a colon at
  // index 0 means the mapping has no name.
  if (Path[Colon] != u':' || Colon == 0) return;
  // For "FS0:" Colon is 3, so 6 characters are allocated: four for the mapping, one for the
  // backslash and a zeroed one as terminator. The owner frees them on return.
  zorn::PoolString Root(PoolAllocZeroed((Colon + 3) * sizeof(CHAR16)));
  if (!Root) return;
  MemCopy(Root.get(), Path, (Colon + 1) * sizeof(CHAR16));
  Root[Colon + 1] = u'\\';
  mShellProtocol->SetCurDir(nullptr, Root.get());
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandEdit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  // The count includes the command's own name at position 0, so 2 allows one file name.
  if (CountPositionalArguments(Arguments) > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  CurrentDirectoryFromPath();
  // While the editor runs, every key is its own (Ctrl-S saves; it does not pause output).
  ShellCommandSetKeysOwned(TRUE);
  // Gives the keys back on every return from here on, including the early one after a failed
  // initialisation.
  zorn::ScopeExit GiveKeysBack([] { ShellCommandSetKeysOwned(FALSE); });
  EFI_STATUS Status = TextEditorInit();
  if (!EFI_ERROR(Status)) {
    CONST CHAR16 *Name = PositionalArgument(Arguments, 1);
    if (Name != nullptr) FileBufferNameSet(Name);
    // Without an argument the buffer's own name from initialisation is loaded. If loading fails,
    // the loop is skipped but the cleanup and error report below still run.
    Status = FileBufferLoad(B().FileName, FALSE);
    if (!EFI_ERROR(Status)) {
      TextEditorRedraw();
      Status = TextEditorLoop();
    }
  } else {
    ReleaseArgumentList(Arguments);
    return SHELL_SUCCESS;
  }
  // Copied before the status bar is cleaned up, because the text is printed only after the screen
  // has been restored. Running out of memory has its own message and needs no copy.
  CHAR16 *Message = Status == EFI_OUT_OF_RESOURCES ? nullptr : EditorTextCopy(StatusBarMessage());
  TitleBarCleanup();
  StatusBarCleanup();
  InputBarCleanup();
  MenuBarCleanup();
  if (EFI_ERROR(FileBufferCleanup()))
    PrintHiiMessage(-1, -1, nullptr, STR_EDIT_CLEANUP_FAILED, mDebug1HiiHandle);
  // The mode comes first, then the colours, and clearing last, because ClearScreen fills the
  // screen with the background colour in force. Messages printed before this point would be wiped.
  if ((UINTN)Out()->Mode->Mode != mTextEditorSavedMode) Out()->SetMode(Out(), mTextEditorSavedMode);
  Out()->SetAttribute(Out(), mTextEditorSavedAttribute);
  Out()->ClearScreen(Out());
  if (Status == EFI_OUT_OF_RESOURCES) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_ALLOC_FAILED, mDebug1HiiHandle, kCommand);
  } else if (EFI_ERROR(Status)) {
    if (Message != nullptr && Message[0] != 0) {
      PrintHiiMessage(-1, -1, nullptr, STR_EDIT_ERROR, mDebug1HiiHandle, Message);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_EDIT_UNKNOWN_ERROR, mDebug1HiiHandle);
    }
  }
  EditorPoolFree(Message);
  ReleaseArgumentList(Arguments);
  return SHELL_SUCCESS;
}
