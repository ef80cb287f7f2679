// The editors' title, status and question bars, their menus and shared helpers.
#include "EditorBars.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

namespace {

// Draws the editors' one-row bars on the text console, asks questions on the last row and turns
// key strokes into calls through menu tables. The texts and the function-key table are pool copies
// held in module variables: Init and Set calls fill them, draws and reads use them, and the
// cleanup calls free them. The question bar shares the last row with the status bar, so EditorAsk
// marks the status bar for redrawing after a question. A question needs its prompt, then its
// limit, then the read; the answer stays in mInputBarText.
CHAR16 *mTitleBarTitle = nullptr;

CHAR16 *mStatusBarMessage = nullptr;
// Set by a message change and cleared by a finished draw, so a new message is painted even when no
// redraw was asked for.
BOOLEAN mStatusBarMessageChanged = FALSE;

EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *mInputBarKeys = nullptr;
CHAR16 *mInputBarPrompt = nullptr;
UINTN mInputBarLimit = 0;

EditorMenuItem *mMenuBarItems = nullptr;
// Counts the entries before the terminator; 0 makes every function key unknown.
UINTN mMenuBarItemCount = 0;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() {
  return gST->ConOut;
}

// Reads the next key stroke, waiting for it; read errors mean wait again.
VOID WaitForKey(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Keys, EFI_KEY_DATA *Key) {
  for (;;) {
    UINTN Index = 0;
    EFI_STATUS Status = gBS->WaitForEvent(1, &Keys->WaitForKeyEx, &Index);
    if (EFI_ERROR(Status) || Index != 0) continue;
    if (!EFI_ERROR(Keys->ReadKeyStrokeEx(Keys, Key))) return;
  }
}

// InputBarRead uses this to recognise single-key questions by their wording, so rewording a prompt
// can change how it is answered.
BOOLEAN TextContains(CONST CHAR16 *Text, CONST CHAR16 *Part) {
  UINTN PartLength = StrLen(Part);
  for (; *Text != 0; Text++) {
    if (WideCompareN(Text, Part, PartLength) == 0) return TRUE;
  }
  return FALSE;
}

// Keeps the last column free, as filling the bottom-right cell would scroll the screen. With 80
// columns and a 10-character prompt Room is 69; a 70th character moves Shown on by one, so the end
// of the text stays visible.
VOID InputBarEcho(UINTN LastColumn, UINTN LastRow, UINTN Length) {
  UINTN PromptLength = StrLen(mInputBarPrompt);
  UINTN Room = LastColumn > PromptLength + 1 ? LastColumn - 1 - PromptLength : 0;
  CONST CHAR16 *Shown = mInputBarText;
  UINTN ShownLength = Length;
  if (Length > Room) {
    Shown += Length - Room;
    ShownLength = Room;
  }
  Out()->EnableCursor(Out(), FALSE);
  PrintColored((INT32)PromptLength, (INT32)(LastRow - 1), u"%s", Shown);
  // One blank is enough to wipe a deleted character, because the text shrinks by a single
  // character between two echoes.
  if (PromptLength + ShownLength < LastColumn - 1) {
    PrintColored((INT32)(PromptLength + ShownLength), (INT32)(LastRow - 1), u" ");
  }
  Out()->EnableCursor(Out(), TRUE);
  Out()->SetCursorPosition(Out(), PromptLength + ShownLength, LastRow - 1);
}

}  // namespace

BOOLEAN mStatusBarNeedsDraw = FALSE;
// The bar owns this buffer and the next InputBarLimitSet frees it, so a caller that needs the
// answer for longer must copy it.
CHAR16 *mInputBarText = nullptr;
CONST EditorMenuFunction *mMenuBarCtrlKeys = nullptr;

UINTN EditorSwappedAttribute(UINTN Attribute) {
  // For example 0x1E gives (6 << 4) | 1 = 0x61; the bright bit 0x08 is lost.
  return ((Attribute & 0x07) << 4) | ((Attribute >> 4) & 0x07);
}

BOOLEAN EditorKeyHasCommandModifier(CONST EFI_KEY_DATA *Key) {
  UINT32 Shift = Key->KeyState.KeyShiftState;
  return (Shift & EFI_SHIFT_STATE_VALID) != 0 && (Shift & kNonShiftModifiers) != 0;
}

// The caller frees the copy. Null comes back for null text as well as for a failed allocation, so
// TitleBarInit and StatusBarMessageSet report both as EFI_OUT_OF_RESOURCES.
CHAR16 *EditorTextCopy(CONST CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  return (CHAR16 *)PoolAllocateCopy((StrLen(Text) + 1) * sizeof(CHAR16), Text);
}

// Rows count from 1 here but from 0 in PrintColored. The blanks take the current attribute, so the
// callers set the colours first.
VOID EditorRowClear(UINTN Row, UINTN LastColumn, UINTN LastRow) {
  CHAR16 Blanks[200];
  for (UINTN Index = 0; Index < 199; Index++) Blanks[Index] = u' ';
  Blanks[199] = 0;
  if (Row == 0) Row = 1;
  // The bottom-right cell is never written: writing it would scroll the screen.
  UINTN Width = Row == LastRow && LastColumn > 0 ? LastColumn - 1 : LastColumn;
  for (UINTN Column = 0; Column < Width;) {
    // Wide rows go out in pieces: 240 columns take 199 blanks and then 41. The terminator moves to
    // the end of the piece, and the blank is put back for the next round.
    UINTN Piece = Width - Column > 199 ? 199 : Width - Column;
    Blanks[Piece] = 0;
    PrintColored((INT32)Column, (INT32)(Row - 1), u"%s", Blanks);
    Blanks[Piece] = u' ';
    Column += Piece;
  }
}

EFI_STATUS TitleBarInit(CONST CHAR16 *Title) {
  EditorPoolFree(mTitleBarTitle);
  mTitleBarTitle = EditorTextCopy(Title);
  return mTitleBarTitle == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// The prints at -1, -1 carry on at the cursor, so the pieces must stay in this order. Without a
// file name only the title appears.
EFI_STATUS TitleBarDraw(CONST CHAR16 *FileName, UINT32 Kind, BOOLEAN ReadOnly, BOOLEAN Modified,
                        UINTN LastColumn, UINTN LastRow, UINTN Offset, UINTN Size) {
  UINTN Saved = (UINTN)Out()->Mode->Attribute;
  Out()->SetAttribute(Out(), EditorSwappedAttribute(Saved) & 0x7F);
  EditorRowClear(1, LastColumn, LastRow);
  if (mTitleBarTitle != nullptr) PrintColored(0, 0, u"%s ", mTitleBarTitle);
  if (FileName != nullptr) {
    CONST CHAR16 *Name = FileName;
    for (CONST CHAR16 *Scan = FileName; *Scan != 0; Scan++) {
      if (*Scan == u'\\') Name = Scan + 1;
    }
    UINTN Length = StrLen(Name);
    // The name field is 23 cells wide either way, which keeps what follows in place: a 5-character
    // name gets 3 and then 15 blanks, a 30-character one is cut to 17 characters plus 6 for the
    // dots and blanks.
    if (Length <= 20) {
      PrintColored(-1, -1, u"%s   ", Name);
      for (; Length < 20; Length++) PrintColored(-1, -1, u" ");
    } else {
      for (UINTN Index = 0; Index < 17; Index++) PrintColored(-1, -1, u"%c", Name[Index]);
      PrintColored(-1, -1, u"...   ");
    }
    if (Kind == BufferKindAscii || Kind == BufferKindUnicode) {
      PrintColored(-1, -1, Kind == BufferKindAscii ? u"     ASCII     " : u"     UNICODE   ");
      PrintColored(-1, -1, ReadOnly ? u"ReadOnly   " : u"           ");
    } else if (Kind == BufferKindDisk || Kind == BufferKindMemory) {
      PrintColored(-1, -1, u"Offset %X | Size %X", Offset, Size);
    }
    if (Modified) PrintColored(-1, -1, u"Modified");
  }
  Out()->SetAttribute(Out(), Saved);
  return EFI_SUCCESS;
}

VOID TitleBarCleanup(VOID) {
  EditorPoolFree(mTitleBarTitle);
  mTitleBarTitle = nullptr;
}

// Drops the old message pointer without freeing it, so StatusBarCleanup must come before a second
// init. Both flags end up set, which makes the first draw paint.
EFI_STATUS StatusBarInit(VOID) {
  mStatusBarNeedsDraw = TRUE;
  mStatusBarMessage = nullptr;
  mStatusBarMessageChanged = FALSE;
  return StatusBarMessageSet(u"");
}

EFI_STATUS StatusBarMessageSet(CONST CHAR16 *Text) {
  mStatusBarMessageChanged = TRUE;
  // Text must not be the pointer that StatusBarMessage returns, since that memory is freed before
  // the copy is made.
  EditorPoolFree(mStatusBarMessage);
  mStatusBarMessage = EditorTextCopy(Text);
  return mStatusBarMessage == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// The bar keeps ownership; the pointer goes stale when the message is next set, cleared by a draw
// or cleaned up.
CONST CHAR16 *StatusBarMessage(VOID) {
  return mStatusBarMessage;
}

EFI_STATUS StatusBarDraw(UINTN LastRow, UINTN LastColumn, UINTN FileRow, UINTN FileColumn,
                         BOOLEAN InsertMode) {
  // With neither a new message nor a redraw request nothing is painted. A redraw without a new
  // message blanks the old one.
  if (!mStatusBarMessageChanged) {
    if (!mStatusBarNeedsDraw) return EFI_SUCCESS;
    // A message stays until the next redraw that is asked for after it.
    StatusBarMessageSet(u"");
  }
  UINTN Saved = (UINTN)Out()->Mode->Attribute;
  Out()->EnableCursor(Out(), FALSE);
  Out()->SetAttribute(Out(), EditorSwappedAttribute(Saved) & 0x7F);
  EditorRowClear(LastRow, LastColumn, LastRow);
  CONST CHAR16 *Message = mStatusBarMessage != nullptr ? mStatusBarMessage : u"";
  // The value -1 in either position hides both numbers.
  if (FileRow != (UINTN)-1 && FileColumn != (UINTN)-1) {
    PrintColored(0, (INT32)(LastRow - 1), u" %d,%d       %s", FileRow, FileColumn, Message);
  } else {
    PrintColored(0, (INT32)(LastRow - 1), u"  %s", Message);
  }
  // The mode text is 20 cells long, so starting 21 from the right leaves the last column free:
  // with 80 columns it fills columns 59 to 78. It is printed last and covers the end of a long
  // message.
  if (LastColumn >= 21) {
    PrintColored((INT32)(LastColumn - 21), (INT32)(LastRow - 1), u"|%s|   Help: Ctrl-E",
                 InsertMode ? u"INS" : u"OVR");
  }
  Out()->SetAttribute(Out(), Saved);
  Out()->EnableCursor(Out(), TRUE);
  mStatusBarNeedsDraw = FALSE;
  mStatusBarMessageChanged = FALSE;
  return EFI_SUCCESS;
}

VOID StatusBarCleanup(VOID) {
  EditorPoolFree(mStatusBarMessage);
  mStatusBarMessage = nullptr;
}

// Forgets earlier buffers without freeing them, so a used bar needs InputBarCleanup first.
VOID InputBarInit(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Keys) {
  mInputBarPrompt = nullptr;
  mInputBarText = nullptr;
  mInputBarLimit = 0;
  mInputBarKeys = Keys;
}

EFI_STATUS InputBarPromptSet(CONST CHAR16 *Prompt) {
  EditorPoolFree(mInputBarPrompt);
  mInputBarPrompt = AppendFormatted(nullptr, u"%s ", Prompt);
  return mInputBarPrompt == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS InputBarLimitSet(UINTN Limit) {
  EditorPoolFree(mInputBarText);
  mInputBarLimit = Limit;
  // The extra cell holds the ending zero, and the zero fill makes the text a valid empty string.
  // After a failure the pointer is null and InputBarRead refuses to start.
  mInputBarText = (CHAR16 *)PoolAllocZeroed((Limit + 1) * sizeof(CHAR16));
  return mInputBarText == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Collects keys until Enter, ESC or, for a Yes/No prompt, the first printable character. Enter
// succeeds even with nothing typed, so callers must expect an empty answer.
EFI_STATUS InputBarRead(UINTN LastRow, UINTN LastColumn) {
  if (mInputBarPrompt == nullptr || mInputBarText == nullptr || mInputBarKeys == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN SavedAttribute = (UINTN)Out()->Mode->Attribute;
  UINTN SavedColumn = (UINTN)Out()->Mode->CursorColumn;
  UINTN SavedRow = (UINTN)Out()->Mode->CursorRow;
  Out()->SetAttribute(Out(), EditorSwappedAttribute(SavedAttribute));
  EditorRowClear(LastRow, LastColumn, LastRow);
  Out()->SetCursorPosition(Out(), 0, LastRow - 1);
  PrintHiiMessage(-1, -1, nullptr, STR_EDIT_PLAIN_TEXT, mDebug1HiiHandle, mInputBarPrompt);
  BOOLEAN YesNo = TextContains(mInputBarPrompt, u"Yes/No");
  // A Yes/No question echoes nothing, so the cursor and colours go back at once instead of after
  // the answer.
  if (YesNo) {
    Out()->SetCursorPosition(Out(), SavedColumn, SavedRow);
    Out()->SetAttribute(Out(), SavedAttribute);
  }
  UINTN Length = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    EFI_KEY_DATA Key{};
    WaitForKey(mInputBarKeys, &Key);
    // Shift alone is how capitals and symbols are typed; other modifiers make a command.
    if (EditorKeyHasCommandModifier(&Key)) continue;
    if (Key.Key.ScanCode == SCAN_ESC) {
      Length = 0;
      mInputBarText[0] = 0;
      Status = EFI_NOT_READY;
      break;
    }
    CHAR16 Char = Key.Key.UnicodeChar;
    // Arrows, function keys and others with a scan code type nothing. ESC has one too, so it must
    // be tested before this line.
    if (Key.Key.ScanCode != SCAN_NULL) continue;
    if (Char == CHAR_LINEFEED || Char == CHAR_CARRIAGE_RETURN) {
      mInputBarText[Length] = 0;
      break;
    }
    if (Char == CHAR_BACKSPACE) {
      if (Length > 0) {
        Length--;
        mInputBarText[Length] = 0;
        if (!YesNo) InputBarEcho(LastColumn, LastRow, Length);
      }
      continue;
    }
    if (Char >= 0x20 && Char <= 0x7F) {
      // A full answer swallows further characters but still takes Backspace, Enter and ESC. This
      // bound keeps the ending zero inside the buffer.
      if (Length >= mInputBarLimit) continue;
      mInputBarText[Length++] = Char;
      mInputBarText[Length] = 0;
      if (YesNo) break;
      InputBarEcho(LastColumn, LastRow, Length);
    }
  }
  Out()->SetCursorPosition(Out(), SavedColumn, SavedRow);
  Out()->SetAttribute(Out(), SavedAttribute);
  return Status;
}

VOID InputBarCleanup(VOID) {
  EditorPoolFree(mInputBarPrompt);
  EditorPoolFree(mInputBarText);
  mInputBarPrompt = nullptr;
  mInputBarText = nullptr;
  mInputBarLimit = 0;
}

// Items must end with an entry whose Function is null; that entry is copied too. The caller's
// table is not needed afterwards.
EFI_STATUS MenuBarInit(CONST EditorMenuItem *Items) {
  UINTN Count = 0;
  while (Items[Count].Function != nullptr) Count++;
  EditorPoolFree(mMenuBarItems);
  mMenuBarItems = (EditorMenuItem *)PoolAllocateCopy((Count + 1) * sizeof(EditorMenuItem), Items);
  mMenuBarItemCount = mMenuBarItems == nullptr ? 0 : Count;
  return mMenuBarItems == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

VOID MenuBarCleanup(VOID) {
  EditorPoolFree(mMenuBarItems);
  mMenuBarItems = nullptr;
  mMenuBarItemCount = 0;
}

// SCAN_F1 maps to entry 0, so F3 runs entry 2. A key outside the table leaves a message for the
// next status draw and counts as handled.
EFI_STATUS MenuBarFunctionKeyDispatch(CONST EFI_INPUT_KEY *Key) {
  if (Key->ScanCode < SCAN_F1 || (UINTN)(Key->ScanCode - SCAN_F1) >= mMenuBarItemCount) {
    StatusBarMessageSet(u"Unknown Command");
    return EFI_SUCCESS;
  }
  return mMenuBarItems[Key->ScanCode - SCAN_F1].Function();
}

// EFI_NOT_FOUND means that the key is not a bound command. EFI_SUCCESS says only that a function
// ran, as its own status is dropped.
EFI_STATUS MenuBarCtrlKeyDispatch(CONST EFI_KEY_DATA *KeyData) {
  if (mMenuBarCtrlKeys == nullptr || KeyData->Key.ScanCode != SCAN_NULL) return EFI_NOT_FOUND;
  UINT32 Shift = KeyData->KeyState.KeyShiftState;
  CHAR16 Char = KeyData->Key.UnicodeChar;
  UINTN Index = 0;
  // A larger value means the valid bit plus some modifier. The mask 0x7FFFFFF3 spares just the two
  // Ctrl bits, so Ctrl together with Shift or Alt is refused. Ctrl-E gives index 5 whether it
  // comes as 0x45, 0x65 or 5.
  if (Shift > EFI_SHIFT_STATE_VALID) {
    if ((Shift & (EFI_RIGHT_CONTROL_PRESSED | EFI_LEFT_CONTROL_PRESSED)) == 0 || (Shift & 0x7FFFFFF3u) != 0) {
      return EFI_NOT_FOUND;
    }
    if (Char >= u'A' && Char <= u'Z') {
      Index = Char - 0x40u;
    } else if (Char >= u'a' && Char <= u'z') {
      Index = Char - 0x60u;
    } else if (Char >= 1 && Char <= 26) {
      Index = Char;  // the control code itself, as consoles deliver Ctrl with a letter
    } else {
      return EFI_NOT_FOUND;
    }
  } else {
    // Without modifiers the character must itself be a control code. Plain Tab (9) and Enter (13)
    // land here too, so binding entry 9 or 13 also catches those keys.
    if (Char > 26) return EFI_NOT_FOUND;
    Index = Char;
  }
  if (mMenuBarCtrlKeys[Index] == nullptr) return EFI_NOT_FOUND;
  mMenuBarCtrlKeys[Index]();
  return EFI_SUCCESS;
}

// Checks the form only, not whether the path exists. A name ending in a backslash or colon fails
// for its empty last part, while forbidden characters are looked for in the whole path.
BOOLEAN EditorFileNameValid(CONST CHAR16 *Name) {
  if (Name == nullptr) return FALSE;
  CONST CHAR16 *Last = Name;
  for (CONST CHAR16 *Scan = Name; *Scan != 0; Scan++) {
    if (*Scan == u'\\' || *Scan == u':') Last = Scan + 1;
  }
  UINTN LastLength = StrLen(Last);
  if (LastLength < 1 || LastLength > 255) return FALSE;
  for (CONST CHAR16 *Scan = Name; *Scan != 0; Scan++) {
    CHAR16 Char = *Scan;
    if (Char < 0x20 || Char == u'"' || Char == u'*' || Char == u'/' || Char == u'<' || Char == u'>' ||
        Char == u'?' || Char == u'|') {
      return FALSE;
    }
  }
  return TRUE;
}

// Tries NewFile0, NewFile1 and so on; any result but EFI_NOT_FOUND counts as taken. The caller
// frees the name, and null means no memory or no number left.
CHAR16 *EditorDefaultFileName(CONST CHAR16 *Extension) {
  for (UINT32 Number = 0;; Number++) {
    CHAR16 *Name = AppendFormatted(nullptr, u"NewFile%d.%s", Number, Extension);
    if (Name == nullptr) return nullptr;
    if (PathExistsCheck(Name) == EFI_NOT_FOUND) return Name;
    EditorPoolFree(Name);
    if (Number == MAX_UINT32) return nullptr;
  }
}

VOID EditorHelpScreenShow(CONST EFI_STRING_ID *List, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Keys) {
  UINTN Columns = 0, Rows = 0;
  Out()->QueryMode(Out(), (UINTN)Out()->Mode->Mode, &Columns, &Rows);
  // Rows that would reach the status bar are left out: the line end of the last screen
  // row would scroll the whole screen.
  for (UINTN Index = 0; List[Index] != 0 && Index + 2 < Rows; Index++) {
    CHAR16 *Text = HiiStringFetch(mDebug1HiiHandle, List[Index], nullptr);
    if (Text == nullptr) continue;
    PrintColored(0, (INT32)(Index + 1), u"%E%s%N", Text);
    EditorPoolFree(Text);
  }
  for (;;) {
    EFI_KEY_DATA Key{};
    WaitForKey(Keys, &Key);
    UINT32 Shift = Key.KeyState.KeyShiftState;
    // Ctrl-W can arrive as code 0x17 or as a letter with a Ctrl bit; clearing 0x20 folds w (0x77)
    // into W (0x57).
    if (Shift <= EFI_SHIFT_STATE_VALID) {
      if (Key.Key.UnicodeChar == 0x17) return;
    } else if ((Shift & (EFI_RIGHT_CONTROL_PRESSED | EFI_LEFT_CONTROL_PRESSED)) != 0 &&
               (Shift & 0x7FFFFFF3u) == 0) {
      CHAR16 Char = Key.Key.UnicodeChar;
      if (Char == 0x17 || (Char & ~0x20u) == u'W') return;
    }
  }
}

EFI_STATUS EditorAsk(CONST CHAR16 *Prompt, UINTN Limit, UINTN LastRow, UINTN LastColumn) {
  EFI_STATUS Status = InputBarPromptSet(Prompt);
  if (!EFI_ERROR(Status)) Status = InputBarLimitSet(Limit);
  if (!EFI_ERROR(Status)) Status = InputBarRead(LastRow, LastColumn);
  // Asked for even after a failure or ESC, because the question may already have replaced the
  // status row.
  mStatusBarNeedsDraw = TRUE;
  return Status;
}

// An empty answer or a letter outside Allowed asks again. Small letters are raised first, so y
// matches Y. A prompt without Yes/No in it also needs Enter after the letter.
CHAR16 EditorAskChoice(CONST CHAR16 *Prompt, CONST CHAR16 *Allowed, UINTN LastRow, UINTN LastColumn) {
  for (;;) {
    if (EditorAsk(Prompt, 1, LastRow, LastColumn) != EFI_SUCCESS) return 0;
    CHAR16 Answer = mInputBarText[0];
    if (Answer >= u'a' && Answer <= u'z') Answer = (CHAR16)(Answer - 0x20);
    for (CONST CHAR16 *Scan = Allowed; *Scan != 0; Scan++) {
      if (Answer != 0 && *Scan == Answer) return Answer;
    }
  }
}

// Pointer movement in counts becomes screen cells: resolution counts a millimetre, and
// 50 millimetres cross the whole screen.
INT32 EditorPointerCells(INT32 *Accum, INT32 Movement, UINTN Cells, UINT64 Resolution) {
  *Accum += Movement;
  INT32 Divisor = (INT32)(Resolution * 50);
  // UEFI reports resolution 0 for an axis the device lacks, which would otherwise divide by zero
  // here.
  if (Divisor == 0) Divisor = 1;
  // With 4 counts a millimetre and 80 cells the divisor is 200: 7 counts give 560, so 2 cells are
  // moved and 160 / 80 = 2 counts wait in Accum. Cells must not be 0.
  INT32 Product = *Accum * (INT32)Cells;
  INT32 Moved = Product / Divisor;
  *Accum = (Product % Divisor) / (INT32)Cells;
  return Moved;
}
