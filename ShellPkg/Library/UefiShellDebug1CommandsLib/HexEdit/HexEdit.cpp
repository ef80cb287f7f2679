// hexedit: the full-screen hex editor's command, its main loop, pointer selection and
// menu functions.
#include <Library/BaseMemoryLib.h>
#include <Library/PoolOwner.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/SimplePointer.h>

#include "HexEditor.h"

namespace {

// Runs the hexedit command: it checks the arguments, sets up the screen bars and buffers, reads
// the first file, disk range or memory range, and loops until an exit function sets a flag or
// memory runs out. Each turn records the previous state, handles the pointer, takes at most one
// key and redraws what differs. Menu functions return a status and set status-bar messages, and
// the loop supplies a message when an error brings none. Cleanup follows setup whether or not
// setup succeeded, so it must cope with a half-built editor.
CONST CHAR16 kCommand[] = u"hexedit";

// Colours and text mode found at the start, put back when the command ends.
UINTN mHexEditorSavedAttribute = 0;
UINTN mHexEditorSavedMode = 0;
BOOLEAN mHexEditorExit = FALSE;

// Pointer state between turns.
BOOLEAN mButtonWasDown = FALSE;
// Set by the press and cleared by the first movement with the button held. A click without
// movement therefore leaves the selection alone.
BOOLEAN mDragArmed = FALSE;
BOOLEAN mSelectionDrag = FALSE;
// The 1-based byte position where the button went down. It becomes the selection's start once the
// pointer moves.
UINTN mDragAnchor = 0;
// Remembers that the length warning was given, so it is not repeated on each key while the length
// stays wrong.
BOOLEAN mLengthWarningStanding = FALSE;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() {
  return gST->ConOut;
}
BufferImage &I() {
  return mBufferImage;
}
UINTN Rows() {
  return mHexEditor.ScreenRows;
}
UINTN Columns() {
  return mHexEditor.ScreenColumns;
}

EFI_STATUS HexEditorGoToOffset(VOID);
EFI_STATUS HexEditorSaveBuffer(VOID);
EFI_STATUS HexEditorExit(VOID);
EFI_STATUS HexEditorSelectStart(VOID);
EFI_STATUS HexEditorSelectEnd(VOID);
EFI_STATUS HexEditorCut(VOID);
EFI_STATUS HexEditorPaste(VOID);
EFI_STATUS HexEditorOpenFile(VOID);
EFI_STATUS HexEditorOpenDisk(VOID);
EFI_STATUS HexEditorOpenMemory(VOID);
EFI_STATUS HexEditorHelpShow(VOID);

// The entries follow F1 to F10 in order, and an entry with a null function closes the table.
CONST EditorMenuItem kHexEditorMenu[] = {
    {STR_HEXEDIT_MENU_GOTO_OFFSET, STR_EDIT_KEY_F1, HexEditorGoToOffset},
    {STR_HEXEDIT_MENU_SAVE_BUFFER, STR_EDIT_KEY_F2, HexEditorSaveBuffer},
    {STR_EDIT_MENU_EXIT, STR_EDIT_KEY_F3, HexEditorExit},
    {STR_HEXEDIT_MENU_SELECT_START, STR_EDIT_KEY_F4, HexEditorSelectStart},
    {STR_HEXEDIT_MENU_SELECT_END, STR_EDIT_KEY_F5, HexEditorSelectEnd},
    {STR_HEXEDIT_MENU_CUT, STR_EDIT_KEY_F6, HexEditorCut},
    {STR_HEXEDIT_MENU_PASTE, STR_EDIT_KEY_F7, HexEditorPaste},
    {STR_HEXEDIT_MENU_OPEN_FILE, STR_EDIT_KEY_F8, HexEditorOpenFile},
    {STR_HEXEDIT_MENU_OPEN_DISK, STR_EDIT_KEY_F9, HexEditorOpenDisk},
    {STR_HEXEDIT_MENU_OPEN_MEMORY, STR_EDIT_KEY_F10, HexEditorOpenMemory},
    {0, 0, nullptr},
};

// The index is the letter's place in the alphabet, so G is slot 7. A letter without a function
// keeps a null entry to hold the later ones in place.
CONST EditorMenuFunction kHexEditorCtrlKeys[27] = {
    nullptr,               // 0
    nullptr,               // A
    nullptr,               // B
    nullptr,               // C
    HexEditorSelectEnd,    // D
    HexEditorHelpShow,     // E
    nullptr,               // F
    HexEditorGoToOffset,   // G
    nullptr,               // H
    HexEditorOpenDisk,     // I
    nullptr,               // J
    nullptr,               // K
    nullptr,               // L
    HexEditorOpenMemory,   // M
    nullptr,               // N
    HexEditorOpenFile,     // O
    nullptr,               // P
    HexEditorExit,         // Q
    nullptr,               // R
    HexEditorSaveBuffer,   // S
    HexEditorSelectStart,  // T
    nullptr,               // U
    HexEditorPaste,        // V
    nullptr,               // W
    HexEditorCut,          // X
    nullptr,               // Y
    nullptr,               // Z
};

// The blank entries fill the help screen down to its closing divider, and the 0 ends the list.
CONST EFI_STRING_ID kHexEditorHelpList[] = {STR_HEXEDIT_HELP_TITLE,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_HEADER,
                                            STR_HEXEDIT_HELP_DIVIDER,
                                            STR_HEXEDIT_HELP_GOTO,
                                            STR_HEXEDIT_HELP_SAVE,
                                            STR_HEXEDIT_HELP_EXIT,
                                            STR_HEXEDIT_HELP_START,
                                            STR_HEXEDIT_HELP_END,
                                            STR_HEXEDIT_HELP_CUT,
                                            STR_HEXEDIT_HELP_PASTE,
                                            STR_HEXEDIT_HELP_OPEN_FILE,
                                            STR_HEXEDIT_HELP_DISK,
                                            STR_HEXEDIT_HELP_MEMORY,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_CLOSE,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_BLANK,
                                            STR_HEXEDIT_HELP_DIVIDER,
                                            0};

EFI_STATUS Ask(CONST CHAR16 *Prompt, UINTN Limit) {
  return EditorAsk(Prompt, Limit, Rows(), Columns());
}
CHAR16 AskChoice(CONST CHAR16 *Prompt, CONST CHAR16 *Allowed) {
  return EditorAskChoice(Prompt, Allowed, Rows(), Columns());
}

// Asks until a hexadecimal number is typed; EFI_NOT_READY for ESC.
EFI_STATUS AskNumber(CONST CHAR16 *Prompt, UINTN Limit, BOOLEAN NonZero, UINT64 *Value) {
  for (;;) {
    EFI_STATUS Status = Ask(Prompt, Limit);
    if (Status != EFI_SUCCESS) return Status;
    // Empty text, text that is no number and a zero where NonZero is set all bring the same prompt
    // back. Value is therefore valid whenever EFI_SUCCESS is returned.
    if (mInputBarText[0] == 0) continue;
    if (EFI_ERROR(ParseNumberText(mInputBarText, Value, TRUE, FALSE))) continue;
    if (NonZero && *Value == 0) continue;
    return EFI_SUCCESS;
  }
}

// Hands over the names and ranges of all three sources as they are now, whichever kind the buffer
// has.
EFI_STATUS SaveCurrent() {
  return HexImageSave(mFileImage.FileName, mDiskImage.Name, mDiskImage.Offset, mDiskImage.Size,
                      mMemImage.Offset, mMemImage.Size);
}

// Reads the buffer again from the sources still recorded in the images. Kind must be the value
// from before an Open function changed it, which is why these save it first.
EFI_STATUS ReloadPrevious(UINT32 Kind) {
  return HexImageRead(mFileImage.FileName, mDiskImage.Name, mDiskImage.Offset, mDiskImage.Size,
                      mMemImage.Offset, mMemImage.Size, Kind, TRUE);
}

// The offset and size stay 0 for a file, and the name stays null for memory. Modified is a
// parameter so that a caller can show the title as saved before the next prompt.
VOID TitleDraw(BOOLEAN Modified) {
  CONST CHAR16 *Name = nullptr;
  UINTN Offset = 0, Size = 0;
  if (I().Kind == BufferKindFile) Name = mFileImage.FileName;
  if (I().Kind == BufferKindDisk) {
    Name = mDiskImage.Name;
    Offset = (UINTN)mDiskImage.Offset;
    Size = mDiskImage.Size;
  }
  if (I().Kind == BufferKindMemory) {
    Offset = (UINTN)mMemImage.Offset;
    Size = mMemImage.Size;
  }
  TitleBarDraw(Name, I().Kind, mFileImage.ReadOnly, Modified, Columns(), Rows(), Offset, Size);
}

// The common first step of the Open functions: FALSE when the user cancelled or the
// save failed (Status then holds the result).
BOOLEAN OfferSave(EFI_STATUS *Status) {
  *Status = EFI_SUCCESS;
  if (!I().Modified) return TRUE;
  CHAR16 Answer = AskChoice(u"Buffer modified. Save (Yes/No/Cancel) ? ", u"YNC");
  // An answer of 0 counts as Cancel. Only Y saves; N goes on and gives up the changes.
  if (Answer == 0 || Answer == u'C') return FALSE;
  if (Answer == u'Y') {
    *Status = SaveCurrent();
    if (EFI_ERROR(*Status)) return FALSE;
    TitleDraw(FALSE);
  }
  return TRUE;
}

CHAR16 *SavePrompt(CONST CHAR16 *Name) {
  if (Name == nullptr) Name = u"";
  // A name of up to 49 characters is shown whole. A longer one is cut to 46 and followed by three
  // dots, which again makes 49, so the prompt has a bounded length.
  if (StrLen(Name) <= 49) return AppendFormatted(nullptr, u"File to Save: [%s]", Name);
  CHAR16 Cut[47];
  MemCopy(Cut, Name, 46 * sizeof(CHAR16));
  Cut[46] = 0;
  return AppendFormatted(nullptr, u"File to Save: [%s...]", Cut);
}

// Empty input asks again, while a bad number or one past the data ends with a message. The offset
// must name an existing byte, so in an empty buffer every offset is refused.
EFI_STATUS HexEditorGoToOffset(VOID) {
  UINT64 Offset = 0;
  for (;;) {
    EFI_STATUS Status = Ask(u"Go To Offset: ", 8);
    if (Status != EFI_SUCCESS) return EFI_SUCCESS;
    if (mInputBarText[0] != 0) break;
  }
  if (EFI_ERROR(ParseNumberText(mInputBarText, &Offset, TRUE, FALSE)) || Offset >= HexTotalSize()) {
    StatusBarMessageSet(u"Invalid Offset");
    return EFI_SUCCESS;
  }
  HexCursorTo((UINTN)Offset / kHexLineBytes + 1, (UINTN)Offset % kHexLineBytes + 1, TRUE);
  mHexAreaRedraw = TRUE;
  mHexMouseCellRedraw = TRUE;
  return EFI_SUCCESS;
}

// True just past the last byte, where typing appends. No byte lies there, so a selection can
// neither start nor end at it.
BOOLEAN AtEndPosition() {
  return I().CurrentLine->Link.ForwardLink == I().ListHead && I().CursorByte.Column > I().CurrentLine->Size;
}

// Start and end may be set in either order. Each refuses a place that would put the start behind
// an end already set, and an unset end, 0, is no limit.
EFI_STATUS HexEditorSelectStart(VOID) {
  UINTN Position = HexCursorPosition();
  if (AtEndPosition() || (mHexEditor.SelectEnd != 0 && mHexEditor.SelectEnd < Position)) {
    StatusBarMessageSet(u"Invalid Block Start");
    return EFI_SUCCESS;
  }
  mHexEditor.SelectStart = Position;
  mHexAreaRedraw = TRUE;
  return EFI_SUCCESS;
}

// An end on the same byte as the start is accepted and selects that one byte.
EFI_STATUS HexEditorSelectEnd(VOID) {
  UINTN Position = HexCursorPosition();
  if (AtEndPosition() || (mHexEditor.SelectStart != 0 && mHexEditor.SelectStart > Position)) {
    StatusBarMessageSet(u"Invalid Block End");
    return EFI_SUCCESS;
  }
  mHexEditor.SelectEnd = Position;
  mHexAreaRedraw = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS HexEditorCut(VOID) {
  UINTN Start = mHexEditor.SelectStart, End = mHexEditor.SelectEnd;
  if (Start == 0 || End == 0) {
    StatusBarMessageSet(u"No Block is Selected");
    return EFI_SUCCESS;
  }
  // A selection that no longer lies inside the buffer is never cut.
  if (Start > End || End > HexTotalSize()) {
    mHexEditor.SelectStart = mHexEditor.SelectEnd = 0;
    mHexAreaRedraw = TRUE;
    StatusBarMessageSet(u"No Block is Selected");
    return EFI_SUCCESS;
  }
  // Both ends are included, so 5 to 8 is 4 bytes. HexBytesDelete takes a 0-based position, hence
  // Start - 1.
  UINTN Count = End - Start + 1;
  UINT8 *Bytes = (UINT8 *)PoolAlloc(Count);
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  // The removed bytes are written into the new buffer as part of the delete. The old clipboard is
  // freed only after this succeeded, so a failed cut leaves it intact.
  EFI_STATUS Status = HexBytesDelete(Start - 1, Count, Bytes);
  if (EFI_ERROR(Status)) {
    EditorPoolFree(Bytes);
    return Status;
  }
  EditorPoolFree(mClipBoard.Buffer);
  // The clipboard takes ownership of the buffer here. It is freed by the next cut or at the end of
  // the command, not by Paste, so the same bytes can be pasted repeatedly.
  mClipBoard.Buffer = Bytes;
  mClipBoard.Size = Count;
  mHexAreaRedraw = TRUE;
  I().Modified = TRUE;
  mHexEditor.SelectStart = mHexEditor.SelectEnd = 0;
  return EFI_SUCCESS;
}

EFI_STATUS HexEditorPaste(VOID) {
  if (mClipBoard.Buffer == nullptr || mClipBoard.Size == 0) {
    StatusBarMessageSet(u"Nothing to Paste");
    return EFI_SUCCESS;
  }
  UINTN Total = HexTotalSize();
  // Tested by subtraction because the sum itself could wrap round.
  if (mClipBoard.Size > MAX_UINTN - Total) return EFI_OUT_OF_RESOURCES;
  // A 0-based insertion point: the clipboard goes before the byte under the cursor, or at the end
  // when the cursor is past the last byte.
  UINTN At = HexCursorPosition() - 1;
  if (At > Total) At = Total;
  // Redrawing one line is enough when the cursor is on the last line and the result has at most 15
  // bytes. With 16 the rebuild would add an empty line below.
  BOOLEAN LineOnly = I().CurrentLine->Link.ForwardLink == I().ListHead &&
                     I().CurrentLine->Size + mClipBoard.Size <= kHexLineBytes - 1;
  UINT8 *Bytes = (UINT8 *)PoolAlloc(Total + mClipBoard.Size + 1);
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  HexLinesToBytes(Bytes, Total);
  // The tail must move up first, since the pasted bytes are then written over its old place.
  MemCopy(Bytes + At + mClipBoard.Size, Bytes + At, Total - At);
  MemCopy(Bytes + At, mClipBoard.Buffer, mClipBoard.Size);
  HexCursorTo(1, 1, TRUE);
  HexLinesFree();
  EFI_STATUS Status = HexBytesToLines(Bytes, Total + mClipBoard.Size);
  EditorPoolFree(Bytes);
  if (EFI_ERROR(Status)) return Status;
  I().CurrentLine = I().FirstLine;
  UINTN Target = At + mClipBoard.Size;
  HexCursorTo(Target / kHexLineBytes + 1, Target % kHexLineBytes + 1, TRUE);
  // A selection after the pasted bytes moves with its bytes.
  if (mHexEditor.SelectStart > At) {
    mHexEditor.SelectStart += mClipBoard.Size;
    mHexEditor.SelectEnd += mClipBoard.Size;
  } else if (mHexEditor.SelectEnd > At) {
    // Bytes pasted inside the selection join it: pasting 2 bytes at offset 3 turns a selection of
    // 2 to 6 into 2 to 8.
    mHexEditor.SelectEnd += mClipBoard.Size;
  }
  if (LineOnly) {
    mHexLineRedraw = TRUE;
  } else {
    mHexAreaRedraw = TRUE;
  }
  I().Modified = TRUE;
  return EFI_SUCCESS;
}

// An unchanged buffer leaves at once. Cancel and a failed save both return without setting the
// flag, and N leaves without saving.
EFI_STATUS HexEditorExit(VOID) {
  if (!I().Modified) {
    mHexEditorExit = TRUE;
    return EFI_SUCCESS;
  }
  CHAR16 Answer = AskChoice(u"Buffer modified. Save (Yes/No/Cancel) ? ", u"YNC");
  if (Answer == u'Y') {
    EFI_STATUS Status = SaveCurrent();
    if (EFI_ERROR(Status)) return Status;
    mHexEditorExit = TRUE;
  } else if (Answer == u'N') {
    mHexEditorExit = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HexEditorSaveBuffer(VOID) {
  // A disk or memory buffer has no file name to ask for. It is written back to its own range,
  // after an explicit Y and only when it was changed.
  if (I().Kind != BufferKindFile) {
    if (!I().Modified) return EFI_SUCCESS;
    if (AskChoice(u"Dangerous to save disk/mem buffer. Save (Yes/No/Cancel) ? ", u"YNC") != u'Y')
      return EFI_SUCCESS;
    EFI_STATUS Status = SaveCurrent();
    if (EFI_ERROR(Status)) StatusBarMessageSet(u"BufferSave: Problems Writing");
    return Status;
  }
  CHAR16 *Prompt = SavePrompt(mFileImage.FileName);
  if (Prompt == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Ask(Prompt, 100);
  EditorPoolFree(Prompt);
  if (Status != EFI_SUCCESS) return EFI_SUCCESS;
  // Empty input means the current file name, which the prompt shows. The name is copied because
  // the input bar's text is shared and the next question can replace it.
  CHAR16 *Name = EditorTextCopy(mInputBarText[0] == 0 ? mFileImage.FileName : mInputBarText);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  BOOLEAN Save = FALSE;
  if (!EditorFileNameValid(Name)) {
    StatusBarMessageSet(u"Invalid File Name");
  } else if (mFileImage.FileName != nullptr && CompareTextIgnoringCase(&Name, &mFileImage.FileName) == 0) {
    if (mFileImage.ReadOnly) {
      StatusBarMessageSet(u"Access Denied");
    } else {
      Save = TRUE;
    }
  } else {
    SHELL_FILE_HANDLE Handle = nullptr;
    // Opening for reading is the test for an existing file. A name that cannot be opened is taken
    // as new and goes straight to the save.
    if (EFI_ERROR(OpenByPathName(Name, &Handle, EFI_FILE_MODE_READ, 0)) || Handle == nullptr) {
      Save = TRUE;
    } else {
      EFI_FILE_INFO *Info = InfoOfOpenFile(Handle);
      CloseOpenFile(&Handle);
      if (Info != nullptr && (Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
        StatusBarMessageSet(u"Access Denied");
      } else {
        Save = AskChoice(u"File exists. Overwrite (Yes/No/Cancel) ? ", u"YNC") == u'Y';
      }
      EditorPoolFree(Info);
    }
  }
  Status = EFI_SUCCESS;
  if (Save) {
    // An unchanged buffer is written too when asked for explicitly.
    I().Modified = TRUE;
    // A file save needs no disk or memory range, so these are passed empty. On failure the loop
    // adds a general message if none is standing.
    if (EFI_ERROR(HexImageSave(Name, nullptr, 0, 0, 0, 0))) Status = EFI_LOAD_ERROR;
  }
  EditorPoolFree(Name);
  return Status;
}

EFI_STATUS HexEditorOpenFile(VOID) {
  UINT32 Kind = I().Kind;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!OfferSave(&Status)) return Status;
  for (;;) {
    Status = Ask(u"File Name to Open: ", 100);
    // Leaving the prompt reads the previous source again instead of keeping the buffer as it is.
    // Only an empty name asks again.
    if (Status != EFI_SUCCESS) return ReloadPrevious(Kind);
    if (mInputBarText[0] != 0) break;
  }
  CHAR16 *Name = EditorTextCopy(mInputBarText);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!EditorFileNameValid(Name)) {
    Status = ReloadPrevious(Kind);
    // Set after the reload so that this is the last message written before the status bar is
    // drawn.
    StatusBarMessageSet(u"Invalid File Name");
  } else {
    // The kind is changed before the read. If the read fails, ReloadPrevious is given the saved
    // kind to bring the former source back.
    I().Kind = BufferKindFile;
    if (EFI_ERROR(FileImageRead(Name, FALSE))) {
      ReloadPrevious(Kind);
      Status = EFI_LOAD_ERROR;
    }
  }
  EditorPoolFree(Name);
  return Status;
}

EFI_STATUS HexEditorOpenDisk(VOID) {
  UINT32 Kind = I().Kind;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!OfferSave(&Status)) return Status;
  for (;;) {
    // Leaving this or either number prompt returns with the buffer unchanged, because the kind is
    // set only after all three answers are in.
    if (Ask(u"Block Device to Open: ", 100) != EFI_SUCCESS) return EFI_SUCCESS;
    if (mInputBarText[0] != 0) break;
  }
  CHAR16 *Name = EditorTextCopy(mInputBarText);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT64 First = 0, Count = 0;
  if (AskNumber(u"First Block No.: ", 16, FALSE, &First) != EFI_SUCCESS ||
      AskNumber(u"Number of Blocks: ", 8, TRUE, &Count) != EFI_SUCCESS) {
    EditorPoolFree(Name);
    return EFI_SUCCESS;
  }
  I().Kind = BufferKindDisk;
  Status = EFI_SUCCESS;
  // The count is read as 64 bits, so it is checked before the cast to UINTN, which can be
  // narrower.
  if (Count > MAX_UINTN || EFI_ERROR(DiskImageRead(Name, First, (UINTN)Count, FALSE))) {
    ReloadPrevious(Kind);
    Status = EFI_NOT_FOUND;
  }
  EditorPoolFree(Name);
  return Status;
}

EFI_STATUS HexEditorOpenMemory(VOID) {
  UINT32 Kind = I().Kind;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!OfferSave(&Status)) return Status;
  UINT64 Offset = 0, Size = 0;
  if (AskNumber(u"Starting Offset: ", 16, FALSE, &Offset) != EFI_SUCCESS ||
      AskNumber(u"Buffer Size: ", 8, TRUE, &Size) != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  // The address is kept whole; only a range that runs past the top of the address
  // space is refused.
  if (Size > MAX_UINTN || Size - 1 > MAX_UINT64 - Offset) {
    StatusBarMessageSet(u"Invalid parameter");
    return EFI_LOAD_ERROR;
  }
  I().Kind = BufferKindMemory;
  if (EFI_ERROR(MemImageRead(Offset, (UINTN)Size, FALSE))) {
    StatusBarMessageSet(u"Read Device Error!");
    ReloadPrevious(Kind);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// The help screen covers the hex area, so the whole area is drawn again at once and not just at
// the end of the turn.
EFI_STATUS HexEditorHelpShow(VOID) {
  EditorHelpScreenShow(kHexEditorHelpList, mHexEditor.Keys);
  mHexAreaRedraw = TRUE;
  HexAreaRedraw();
  return EFI_SUCCESS;
}

// Works in two steps: first the pointer and, with the button down, the cursor are moved; then the
// press, drag or release is applied to the selection from the cursor's position. MouseSupported
// must be set, as the pointer is used without a test.
VOID PointerHandle() {
  auto *Pointer = (EFI_SIMPLE_POINTER_PROTOCOL *)mHexEditor.Pointer;
  EFI_SIMPLE_POINTER_STATE State{};
  if (EFI_ERROR(Pointer->GetState(Pointer, &State))) return;
  BOOLEAN Moved = FALSE;
  if (State.RelativeMovementX != 0 || State.RelativeMovementY != 0) {
    // The accumulators live in mHexEditor and are passed by address, so the conversion to cells
    // can carry state from one turn to the next.
    INT32 Dx = EditorPointerCells(&mHexEditor.PointerAccumX, State.RelativeMovementX, Columns(),
                                  Pointer->Mode->ResolutionX);
    INT32 Dy = EditorPointerCells(&mHexEditor.PointerAccumY, State.RelativeMovementY, Rows(),
                                  Pointer->Mode->ResolutionY);
    INTN Column = (INTN)I().MouseScreen.Column + Dx;
    INTN Row = (INTN)I().MouseScreen.Row + Dy;
    // Columns 10 to 57 run from the high nibble of byte 1 to the low nibble of byte 16. The
    // pointer cannot enter the offset, the text, the title or the last row.
    if (Column < 10) Column = 10;
    if (Column > 57) Column = 57;
    if (Row < 2) Row = 2;
    if ((UINTN)Row > Rows() - 1) Row = (INTN)Rows() - 1;
    I().MouseScreen = {(UINTN)Row, (UINTN)Column};
    Moved = TRUE;
  }
  if (State.LeftButton) {
    UINTN Byte = 0;
    BOOLEAN High = TRUE;
    HexColumnToByte(I().MouseScreen.Column, &Byte, &High);
    if (Byte == 0) {
      // A separator: the byte to its right (the gap between the groups gives byte 9).
      UINTN Right = 0;
      // From column 12 the next cell is byte 2. From 33 the next cell is the extra blank at 34,
      // which gives 0 and so byte 9.
      HexColumnToByte(I().MouseScreen.Column + 1, &Right, &High);
      Byte = Right != 0 ? Right : 9;
      High = TRUE;
    }
    UINTN Line = I().MouseScreen.Row + I().CursorByte.Row - I().CursorScreen.Row;
    if (Line > I().LineCount) {
      Line = I().LineCount;
      High = TRUE;
    }
    HexLine *Target = HexLineAt((INTN)Line - (INTN)I().CursorByte.Row);
    if (Target != nullptr && Target->Size < Byte) {
      // While the button is held the cursor is kept on a real byte, since the selection ends
      // there. On an empty last line that is byte 16 of the line above.
      if (mButtonWasDown) {
        if (Target->Size > 0) {
          Byte = Target->Size;
          High = FALSE;
        } else if (Line > 1) {
          Line--;
          Byte = kHexLineBytes;
          High = FALSE;
        } else {
          Byte = 1;
          High = FALSE;
        }
      } else {
        // A fresh click past the data goes to the place after the last byte, where typing appends.
        Byte = Target->Size + 1;
        High = TRUE;
      }
    }
    if (Target != nullptr) HexCursorTo(Line, Byte, High);
    // Moving the cursor can scroll the view or clamp the place, so the pointer is put on the cell
    // where the cursor really ended up.
    I().MouseScreen = I().CursorScreen;
  }
  // A turn with no button, no movement and no release has nothing to do. Leaving here keeps the
  // move flags down, so an idle pointer causes no drawing.
  if (!State.LeftButton && !Moved && !mButtonWasDown) return;
  UINTN OldStart = mHexEditor.SelectStart, OldEnd = mHexEditor.SelectEnd;
  UINTN Position = HexCursorPosition();
  if (State.LeftButton) {
    if (!mButtonWasDown) {
      mDragAnchor = Position;
      mDragArmed = TRUE;
      mSelectionDrag = FALSE;
    } else if (mDragArmed && Moved) {
      mDragArmed = FALSE;
      mSelectionDrag = TRUE;
      mHexEditor.SelectStart = mDragAnchor;
      mHexEditor.SelectEnd = 0;
    } else if (mSelectionDrag) {
      // Dragging to before the anchor leaves the end unset, so nothing is highlighted until the
      // pointer comes back. The two ends are never swapped.
      mHexEditor.SelectEnd = Position < mHexEditor.SelectStart ? 0 : Position;
    }
  } else if (mButtonWasDown && mSelectionDrag) {
    mSelectionDrag = FALSE;
    if (HexTotalSize() == 0) mHexEditor.SelectStart = 0;
    // Releasing before the anchor drops the selection altogether.
    if (Position < mHexEditor.SelectStart) {
      mHexEditor.SelectStart = mHexEditor.SelectEnd = 0;
    } else {
      mHexEditor.SelectEnd = Position;
    }
  }
  if (OldStart != mHexEditor.SelectStart || OldEnd != mHexEditor.SelectEnd) {
    BOOLEAN SameLines = OldStart != 0 && OldEnd != 0 && mHexEditor.SelectStart != 0 &&
                        mHexEditor.SelectEnd != 0 &&
                        (OldStart - 1) / kHexLineBytes == (mHexEditor.SelectStart - 1) / kHexLineBytes &&
                        (OldEnd - 1) / kHexLineBytes == (mHexEditor.SelectEnd - 1) / kHexLineBytes;
    if (SameLines) {
      mHexLineRedraw = TRUE;
    } else {
      mHexAreaRedraw = TRUE;
    }
  }
  mHexMouseMoved = TRUE;
  mHexMouseCellRedraw = TRUE;
  // Stored last, because the code above compares the button's old state with the new one to tell a
  // press from a hold and a release.
  mButtonWasDown = State.LeftButton;
}

// Compares the sources with the copies taken at the start of the turn, so an Open function that
// ran in between shows up here and the title is redrawn.
BOOLEAN SourceChanged() {
  CONST BufferImageBackup &K = mBufferImageBackup;
  auto Differ = [](CONST CHAR16 *A, CONST CHAR16 *B) {
    if (A == nullptr || B == nullptr) return A != B;
    return WideCompare(A, B) != 0;
  };
  return K.DiskOffset != mDiskImage.Offset || K.DiskSize != mDiskImage.Size ||
         K.MemOffset != mMemImage.Offset || K.MemSize != mMemImage.Size ||
         Differ(K.FileName, mFileImage.FileName) || Differ(K.DiskName, mDiskImage.Name);
}

VOID HexEditorRedraw() {
  // Stall counts in microseconds. The loop polls without waiting for an event, and this is its
  // short pause on each turn.
  gBS->Stall(50);
  CONST BufferImageBackup &K = mBufferImageBackup;
  if (mHexFullRedraw || I().Kind != K.Kind || I().Modified != K.Modified ||
      mFileImage.ReadOnly != K.ReadOnly || SourceChanged()) {
    TitleDraw(I().Modified);
    HexAreaRedraw();
  }
  StatusBarDraw(Rows(), Columns(), (UINTN)-1, (UINTN)-1, FALSE);
  // Drawn again after the status bar so that the screen cursor ends on the edited nibble. With
  // nothing left to draw, this just handles the pointer's cell and places the cursor.
  HexAreaRedraw();
  // Cleared last because the title test and both calls of HexAreaRedraw read it.
  mHexFullRedraw = FALSE;
}

// Prefers the pointer on the console input handle and otherwise takes the first handle that yields
// one. Null means the editor runs with the keyboard alone.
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
  // LocateHandleBuffer allocates the array and leaves freeing it to the caller.
  EditorPoolFree(Handles);
  return Pointer;
}

// Each step runs only when the ones before it succeeded, and a failure returns EFI_LOAD_ERROR
// without undoing earlier steps. The caller runs the cleanup in both cases.
EFI_STATUS HexEditorInit() {
  MemClear(&mHexEditor, sizeof(mHexEditor));
  mHexEditor.Image = &mBufferImage;
  mHexEditor.SelectStart = mHexEditor.SelectEnd = 1;
  mHexEditor.Colors = (UINT32)(Out()->Mode->Attribute & 0xFF);
  mHexEditorSavedAttribute = mHexEditor.Colors;
  mHexEditorSavedMode = (UINTN)Out()->Mode->Mode;
  Out()->QueryMode(Out(), mHexEditorSavedMode, &mHexEditor.ScreenColumns, &mHexEditor.ScreenRows);
  mButtonWasDown = mDragArmed = mSelectionDrag = mLengthWarningStanding = FALSE;
  EFI_STRING_ID Failed = 0;
  BOOLEAN NoKeys = EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                                 (VOID **)&mHexEditor.Keys)) ||
                   mHexEditor.Keys == nullptr || mHexEditor.ScreenRows < 3;
  if (!NoKeys) {
    mHexEditor.Pointer = FindPointer();
    mHexEditor.MouseSupported = mHexEditor.Pointer != nullptr;
    if (EFI_ERROR(TitleBarInit(u"UEFI HEXEDIT"))) {
      Failed = STR_HEXEDIT_TITLEBAR_FAILED;
    } else {
      mMenuBarCtrlKeys = kHexEditorCtrlKeys;
      if (EFI_ERROR(MenuBarInit(kHexEditorMenu))) {
        Failed = STR_HEXEDIT_MENUBAR_FAILED;
      } else if (EFI_ERROR(StatusBarInit())) {
        Failed = STR_HEXEDIT_STATUSBAR_FAILED;
      } else {
        InputBarInit(mHexEditor.Keys);
        // Clears the state of an earlier run. The pointers are overwritten and not freed, so that
        // run must have released them already.
        MemClear(&mBufferImage, sizeof(mBufferImage));
        MemClear(&mBufferImageBackup, sizeof(mBufferImageBackup));
        MemClear(&mFileImage, sizeof(mFileImage));
        MemClear(&mDiskImage, sizeof(mDiskImage));
        MemClear(&mMemImage, sizeof(mMemImage));
        mClipBoard = {nullptr, 0};
        mBufferImage.HighNibble = TRUE;
        mBufferImage.CursorScreen = {2, 10};
        mBufferImage.MouseScreen = {2, 10};
        mBufferImage.ListHead = (ListLink *)PoolAllocZeroed(sizeof(ListLink));
        if (mBufferImage.ListHead != nullptr) ListInit(mBufferImage.ListHead);
        if (mBufferImage.ListHead == nullptr) Failed = STR_HEXEDIT_BUFFER_FAILED;
        // Memory is reached through the CPU I/O interface. Files and disks do not need it,
        // so without it only memory buffers are refused (MemImageRead).
        if (EFI_ERROR(gBS->LocateProtocol(&gEfiCpuIo2ProtocolGuid, nullptr, (VOID **)&mMemImage.IoFncs))) {
          mMemImage.IoFncs = nullptr;
        }
      }
    }
  }
  if (NoKeys || Failed != 0) {
    if (Failed != 0) PrintHiiMessage(-1, -1, nullptr, Failed, mDebug1HiiHandle);
    Out()->ClearScreen(Out());
    Out()->EnableCursor(Out(), TRUE);
    PrintHiiMessage(-1, -1, nullptr, STR_HEXEDIT_INIT_FAILED, mDebug1HiiHandle);
    return EFI_LOAD_ERROR;
  }
  Out()->ClearScreen(Out());
  Out()->EnableCursor(Out(), TRUE);
  mHexFullRedraw = TRUE;
  mHexEditorExit = FALSE;
  mHexMouseMoved = FALSE;
  // Takes the first backup from the cleared images, so the source read next counts as a change.
  HexRemember();
  return EFI_SUCCESS;
}

// Meant for disk and memory buffers. A disk's size is counted in blocks, so 4 blocks of 512 bytes
// give 2048; memory is counted in bytes.
UINTN ExpectedLength() {
  if (I().Kind == BufferKindDisk) return mDiskImage.BlockSize * mDiskImage.Size;
  return mMemImage.Size;
}

EFI_STATUS HexEditorLoop() {
  EFI_STATUS Status = EFI_SUCCESS;
  while (!mHexEditorExit) {
    // The old selection and the backup must be taken before any input, because drawing at the end
    // of the turn works from the differences.
    mHexSelectionBefore[0] = mHexEditor.SelectStart;
    mHexSelectionBefore[1] = mHexEditor.SelectEnd;
    mHexMouseMoved = FALSE;
    HexRemember();
    if (mHexEditor.MouseSupported) PointerHandle();
    UINT32 KindBefore = I().Kind;
    // CheckEvent returns at once when no key waits, so pointer movement is still followed while
    // the keyboard is idle.
    if (!EFI_ERROR(gBS->CheckEvent(mHexEditor.Keys->WaitForKeyEx))) {
      EFI_KEY_DATA Key{};
      Status = mHexEditor.Keys->ReadKeyStrokeEx(mHexEditor.Keys, &Key);
      if (!EFI_ERROR(Status)) {
        mHexMouseCellRedraw = TRUE;
        mStatusBarNeedsDraw = TRUE;
        // Control keys are tried first. Other modified keys are then refused, so that a letter
        // typed with a modifier is not taken as a hex digit.
        if (MenuBarCtrlKeyDispatch(&Key) == EFI_SUCCESS) {
          Status = EFI_SUCCESS;
        } else if (EditorKeyHasCommandModifier(&Key)) {
          StatusBarMessageSet(u"Unknown Command");
          mHexMouseCellRedraw = FALSE;
          Status = EFI_SUCCESS;
        } else if (Key.Key.ScanCode <= SCAN_PAGE_DOWN) {
          Status = HexKeyHandle(&Key.Key);
        } else if (Key.Key.ScanCode >= SCAN_F1 && Key.Key.ScanCode <= SCAN_F12) {
          Status = MenuBarFunctionKeyDispatch(&Key.Key);
        } else {
          StatusBarMessageSet(u"Unknown Command");
          Status = EFI_SUCCESS;
        }
        CONST CHAR16 *Message = StatusBarMessage();
        // A message already set by the function is more precise and is kept. Lack of memory is
        // left out because it ends the loop.
        if (EFI_ERROR(Status) && Status != EFI_OUT_OF_RESOURCES && (Message == nullptr || Message[0] == 0)) {
          StatusBarMessageSet(u"Disk Error. Try Again");
        }
      }
      // The length of a disk or memory buffer is the source's: warn once when it changes.
      if (I().Kind == KindBefore && (I().Kind == BufferKindDisk || I().Kind == BufferKindMemory)) {
        if (HexTotalSize() != ExpectedLength()) {
          if (!mLengthWarningStanding) {
            StatusBarMessageSet(u"Disk/Mem Buffer Length should not be changed");
            mLengthWarningStanding = TRUE;
          }
        } else {
          mLengthWarningStanding = FALSE;
        }
      } else {
        mLengthWarningStanding = FALSE;
      }
    }
    HexEditorRedraw();
    // Tested after the redraw. Other errors leave the editor running.
    if (Status == EFI_OUT_OF_RESOURCES) break;
  }
  return Status;
}

// A number argument: all ones for text that is none.
UINT64 NumberArgument(CONST CHAR16 *Text) {
  return Text == nullptr ? MAX_UINT64 : TextToUnsignedOrAllOnes(Text);
}

}  // namespace

// Status carries the outcome of the editor, and Result that of the command. Nothing on the screen
// changes until the arguments have passed. From there on one path leads through the cleanup,
// whatever failed.
extern "C" SHELL_STATUS EFIAPI RunCommandHexedit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {
      {u"-f", OptionFlag}, {u"-d", OptionFlag}, {u"-m", OptionFlag}, {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  // The count includes the command's own name at index 0, so -d with a device, a first block and a
  // count needs exactly 4.
  UINTN N = CountPositionalArguments(Arguments);
  UINT32 Kind = BufferKindNone;
  CONST CHAR16 *Name = nullptr;
  CHAR16 *DefaultName = nullptr;
  UINT64 Offset = 0, Size = 0;
  // Only reports and records the error. The code goes on to the common exit below, which releases
  // the argument list.
  auto Fail = [&](EFI_STRING_ID Message, CONST CHAR16 *Argument, SHELL_STATUS Status) {
    PrintHiiMessage(-1, -1, nullptr, Message, mDebug1HiiHandle, kCommand, Argument);
    Result = Status;
  };
  // The options are tested in the order -d, -f, -m, and the first one present decides.
  if (OptionIsPresent(Arguments, u"-d")) {
    if (N <= 3) {
      Fail(STR_D1_TOO_FEW, nullptr, SHELL_INVALID_PARAMETER);
    } else if (N > 4) {
      Fail(STR_D1_TOO_MANY, nullptr, SHELL_INVALID_PARAMETER);
    } else {
      // Name points into the argument list, which must therefore stay allocated until the image
      // has been read.
      Name = PositionalArgument(Arguments, 1);
      Offset = NumberArgument(PositionalArgument(Arguments, 2));
      Size = NumberArgument(PositionalArgument(Arguments, 3));
      if (Offset == MAX_UINT64 || Size == MAX_UINT64 || Size > MAX_UINTN) {
        Fail(STR_D1_MISSING_FLAG_VALUE, u"-d", SHELL_INVALID_PARAMETER);
      } else {
        Kind = BufferKindDisk;
      }
    }
  } else if (OptionIsPresent(Arguments, u"-f")) {
    if (N <= 1) {
      Fail(STR_D1_TOO_FEW, nullptr, SHELL_INVALID_PARAMETER);
    } else if (N > 2) {
      Fail(STR_D1_TOO_MANY, nullptr, SHELL_INVALID_PARAMETER);
    } else if (!EditorFileNameValid(PositionalArgument(Arguments, 1))) {
      Fail(STR_D1_INVALID_ARG, PositionalArgument(Arguments, 1), SHELL_INVALID_PARAMETER);
    } else {
      Name = PositionalArgument(Arguments, 1);
      Kind = BufferKindFile;
    }
  } else if (OptionIsPresent(Arguments, u"-m")) {
    if (N <= 2) {
      Fail(STR_D1_TOO_FEW, nullptr, SHELL_INVALID_PARAMETER);
    } else if (N > 3) {
      Fail(STR_D1_TOO_MANY, nullptr, SHELL_INVALID_PARAMETER);
    } else {
      // The whole 64-bit address is kept.
      Offset = NumberArgument(PositionalArgument(Arguments, 1));
      Size = NumberArgument(PositionalArgument(Arguments, 2));
      // Size 0 is refused before Size - 1 is formed, and the last test keeps the range inside the
      // 64-bit address space.
      if (Offset == MAX_UINT64 || Size == MAX_UINT64 || Size == 0 || Size > MAX_UINTN ||
          Size - 1 > MAX_UINT64 - Offset) {
        Fail(STR_D1_INVALID_ARG, PositionalArgument(Arguments, Offset == MAX_UINT64 ? 1 : 2),
             SHELL_INVALID_PARAMETER);
      } else {
        Kind = BufferKindMemory;
      }
    }
  } else if (N == 2) {
    if (!EditorFileNameValid(PositionalArgument(Arguments, 1))) {
      Fail(STR_D1_INVALID_ARG, PositionalArgument(Arguments, 1), SHELL_INVALID_PARAMETER);
    } else {
      Name = PositionalArgument(Arguments, 1);
      Kind = BufferKindFile;
    }
  } else if (N > 2) {
    Fail(STR_D1_TOO_MANY, nullptr, SHELL_INVALID_PARAMETER);
  } else if (mShellProtocol == nullptr || mShellProtocol->GetCurDir(nullptr) == nullptr) {
    Fail(STR_D1_NO_CWD, nullptr, SHELL_NOT_FOUND);
  } else {
    // Kept apart from Name because this text is allocated and must be freed, while the other names
    // belong to the argument list.
    DefaultName = EditorDefaultFileName(u"bin");
    Name = DefaultName;
    Kind = BufferKindFile;
  }
  if (Result == SHELL_SUCCESS && Kind == BufferKindNone)
    Fail(STR_D1_TOO_FEW, nullptr, SHELL_INVALID_PARAMETER);
  if (Result == SHELL_SUCCESS && Kind == BufferKindFile && CurrentDirectoryText(nullptr) == nullptr) {
    Fail(STR_D1_NO_CWD, nullptr, SHELL_INVALID_PARAMETER);
  }
  if (Result != SHELL_SUCCESS) {
    EditorPoolFree(DefaultName);
    ReleaseArgumentList(Arguments);
    return Result;
  }

  // While the editor runs, every key is its own (Ctrl-S saves; it does not pause output).
  ShellCommandSetKeysOwned(TRUE);
  // Gives the keys back when the function returns, so no later return path can forget it.
  zorn::ScopeExit GiveKeysBack([] { ShellCommandSetKeysOwned(FALSE); });
  EFI_STATUS Status = HexEditorInit();
  if (!EFI_ERROR(Status)) {
    // Set after HexEditorInit, which clears the whole buffer image and would wipe it.
    I().Kind = Kind;
    if (Kind == BufferKindMemory) {
      Status = MemImageRead(Offset, (UINTN)Size, FALSE);
    } else if (Kind == BufferKindFile) {
      Status = FileImageRead(Name == nullptr ? u"" : Name, FALSE);
    } else {
      Status = DiskImageRead(Name, Offset, (UINTN)Size, FALSE);
    }
    if (!EFI_ERROR(Status)) {
      // Draws the first screen before the loop, whose first act is to take a new backup that would
      // hide the change of source.
      HexEditorRedraw();
      Status = HexEditorLoop();
    }
  }
  CHAR16 *Message = nullptr;
  if (Status != EFI_OUT_OF_RESOURCES && StatusBarMessage() != nullptr && StatusBarMessage()[0] != 0) {
    // The text is copied because the status bar is cleaned up before the message can be printed on
    // the restored screen.
    Message = AppendFormatted(nullptr, u"%s\r\n", StatusBarMessage());
  }
  TitleBarCleanup();
  MenuBarCleanup();
  StatusBarCleanup();
  InputBarCleanup();
  // The lines go before the head they hang on. HexLinesFree accepts a null head, which is what
  // remains when setup stopped early.
  HexLinesFree();
  EditorPoolFree(mBufferImage.ListHead);
  mBufferImage.ListHead = nullptr;
  EditorPoolFree(mFileImage.FileName);
  EditorPoolFree(mDiskImage.Name);
  EditorPoolFree(mBufferImageBackup.FileName);
  EditorPoolFree(mBufferImageBackup.DiskName);
  EditorPoolFree(mClipBoard.Buffer);
  // Set to null because these outlive the command: a later run can fail before it clears the
  // images and still reaches the frees above.
  mFileImage.FileName = mDiskImage.Name = mBufferImageBackup.FileName = mBufferImageBackup.DiskName = nullptr;
  mClipBoard = {nullptr, 0};
  if ((UINTN)Out()->Mode->Mode != mHexEditorSavedMode) Out()->SetMode(Out(), mHexEditorSavedMode);
  // The colours are restored before the screen is cleared, since clearing fills it with the
  // current background.
  Out()->SetAttribute(Out(), mHexEditorSavedAttribute);
  Out()->ClearScreen(Out());
  Result = SHELL_SUCCESS;
  if (Status == EFI_OUT_OF_RESOURCES) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_ALLOC_FAILED, mDebug1HiiHandle, kCommand);
    Result = SHELL_UNSUPPORTED;
  } else if (EFI_ERROR(Status)) {
    // The last status message explains the failure better than the general text, so that is
    // printed only when no message was left.
    if (Message != nullptr) {
      PrintColored(-1, -1, u"%s", Message);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_HEXEDIT_UNKNOWN_ERROR, mDebug1HiiHandle);
    }
    Result = SHELL_UNSUPPORTED;
  }
  EditorPoolFree(Message);
  EditorPoolFree(DefaultName);
  ReleaseArgumentList(Arguments);
  return Result;
}
