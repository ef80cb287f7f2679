// The hex editor's buffer image: the bytes as lines of 16, the cursor as line, byte and
// nibble, the editing keys, removing runs of bytes, and drawing the hex area.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#include "HexEditor.h"

// Keeps the bytes being edited as a circular list of 16-byte lines, moves a cursor over them,
// applies editing keys and draws the result. Each line but the last holds exactly 16 bytes, and
// positions and sizes are computed from that, so a removal flattens the list into one array and
// rebuilds it. CurrentLine, CursorByte, CursorScreen and TopLine describe one place and are moved
// together by HexCursorTo. Edits raise redraw flags, and HexAreaRedraw weighs these against
// mBufferImageBackup to choose how much to draw.
BufferImage mBufferImage;
BufferImageBackup mBufferImageBackup;
HexEditorState mHexEditor;
HexClipBoard mClipBoard;
// HexAreaRedraw clears the area and line flags but leaves this one set, so a caller can draw
// several parts under it and clear it last.
BOOLEAN mHexFullRedraw = FALSE;
BOOLEAN mHexAreaRedraw = FALSE;
BOOLEAN mHexLineRedraw = FALSE;
BOOLEAN mHexMouseMoved = FALSE;
BOOLEAN mHexMouseCellRedraw = FALSE;
// The selection's start and end as they were at the beginning of the turn. A shrinking drag needs
// them, because rows that lost their colour must be drawn again too.
UINTN mHexSelectionBefore[2] = {0, 0};

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() {
  return gST->ConOut;
}
BufferImage &I() {
  return mBufferImage;
}

// The list head is a bare link without a signature, so callers must test for it before they pass a
// link here.
HexLine *CheckedLine(ListLink *Link) {
  HexLine *Line = HexLineOfLink(Link);
  ASSERT(Line->Signature == kHexLineSignature);
  return Line;
}

// Row 1 and the last screen row lie outside the hex area, so 25 screen rows leave 23 lines. The
// floor of 1 keeps the paging step and the bottom-line sum usable on a tiny screen.
UINTN HexRows() {
  return mHexEditor.ScreenRows > 2 ? mHexEditor.ScreenRows - 2 : 1;
}

BOOLEAN IsLastLine(HexLine *Line) {
  return Line->Link.ForwardLink == I().ListHead;
}

// The 1-based screen column of a byte's high nibble.
UINTN ByteScreenColumn(UINTN Column) {
  // Byte 1 starts at column 10 and byte 8 at 31. The extra blank between the two groups puts byte
  // 9 at 35 instead of 34. HexColumnToByte is the inverse and must change with it.
  return Column <= 8 ? 3 * Column + 7 : 3 * Column + 8;
}

// A byte's 1-based position in the buffer, from its line and column.
UINTN PositionOf(UINTN Line, UINTN Column) {
  return (Line - 1) * kHexLineBytes + Column;
}

// Both ends are 1-based and belong to the selection. A zero in either one means the selection is
// incomplete, and then no byte counts as selected.
BOOLEAN ByteSelected(UINTN LineNumber, UINTN Column) {
  UINTN Start = mHexEditor.SelectStart, End = mHexEditor.SelectEnd;
  if (Start == 0 || End == 0) return FALSE;
  UINTN Position = PositionOf(LineNumber, Column);
  return Position >= Start && Position <= End;
}

// Row is the 1-based screen row and LineNumber the 1-based line, while PrintColored is given
// 0-based cells, hence the subtractions. On a turn when the pointer moved, the offset at the left
// and the text at the right are not redrawn.
VOID HexLineDraw(HexLine *Line, UINTN Row, UINTN LineNumber, UINTN Normal, UINTN Selected) {
  if (!mHexMouseMoved) {
    Out()->SetAttribute(Out(), Normal & 0x7F);
    PrintColored(0, (INT32)(Row - 1), u"%8X ", (LineNumber - 1) * kHexLineBytes);
  }
  for (UINTN Column = 1; Column <= kHexLineBytes; Column++) {
    INT32 At = (INT32)(ByteScreenColumn(Column) - 1);
    if (Column <= Line->Size) {
      Out()->SetAttribute(Out(), (ByteSelected(LineNumber, Column) ? Selected : Normal) & 0x7F);
      PrintColored(At, (INT32)(Row - 1), u"%02x", Line->Bytes[Column - 1]);
      Out()->SetAttribute(Out(), Normal & 0x7F);
      // The blank after a byte keeps the selection's colour inside the selection.
      BOOLEAN Inside = ByteSelected(LineNumber, Column) && Column < kHexLineBytes &&
                       ByteSelected(LineNumber, Column + 1) && Column + 1 <= Line->Size;
      if (Inside) Out()->SetAttribute(Out(), Selected & 0x7F);
      PrintColored(At + 2, (INT32)(Row - 1), Column == 8 ? u"  " : u" ");
      Out()->SetAttribute(Out(), Normal & 0x7F);
    } else {
      // Missing bytes are overwritten with blanks as wide as a byte and its gap, three cells or
      // four after byte 8, so bytes that were removed vanish from the screen.
      Out()->SetAttribute(Out(), Normal & 0x7F);
      PrintColored(At, (INT32)(Row - 1), Column == 8 ? u"    " : u"   ");
    }
  }
  if (!mHexMouseMoved && mHexEditor.ScreenColumns > 59) {
    CHAR16 Text[kHexLineBytes + 1];
    // The text starts at cell 59, counted from 0. An 80-column screen leaves 21 cells, which is
    // cut to 16; a 70-column screen shows 11 characters.
    UINTN Room = mHexEditor.ScreenColumns - 59;
    if (Room > kHexLineBytes) Room = kHexLineBytes;
    for (UINTN Index = 0; Index < Room; Index++) {
      UINT8 Byte = Index < Line->Size ? Line->Bytes[Index] : (UINT8)u' ';
      Text[Index] = Index < Line->Size && (Byte < 0x20 || Byte >= 0x7F) ? u'.' : (CHAR16)Byte;
      // '%' would start a colour escape.
      if (Text[Index] == u'%') Text[Index] = u'.';
    }
    Text[Room] = 0;
    Out()->SetAttribute(Out(), Normal & 0x7F);
    PrintColored(59, (INT32)(Row - 1), u"%s", Text);
  }
  Out()->SetAttribute(Out(), Normal);
}

// The nibble shown at a screen cell, as a character, or 0 when none.
CHAR16 NibbleAtCell(EditorPosition Cell) {
  UINTN Byte = 0;
  BOOLEAN High = TRUE;
  HexColumnToByte(Cell.Column, &Byte, &High);
  if (Byte == 0) return 0;
  HexLine *Line = HexLineAt((INTN)(Cell.Row + I().TopLine - 2) - (INTN)I().CursorByte.Row);
  if (Line == nullptr || Byte > Line->Size) return 0;
  UINT8 Value = High ? (UINT8)(Line->Bytes[Byte - 1] >> 4) : (UINT8)(Line->Bytes[Byte - 1] & 0xF);
  return (CHAR16)(Value < 10 ? u'0' + Value : u'a' + Value - 10);
}

BOOLEAN CellSelected(EditorPosition Cell) {
  UINTN Byte = 0;
  BOOLEAN High = TRUE;
  HexColumnToByte(Cell.Column, &Byte, &High);
  return Byte != 0 && ByteSelected(Cell.Row + I().TopLine - 2, Byte);
}

// The blank goes first because a cell between bytes, or past the end of a line, has no nibble to
// print and would otherwise keep its old content.
VOID CellDraw(EditorPosition Cell, UINTN Attribute) {
  Out()->SetAttribute(Out(), Attribute & 0x7F);
  PrintColored((INT32)(Cell.Column - 1), (INT32)(Cell.Row - 1), u" ");
  CHAR16 Nibble = NibbleAtCell(Cell);
  if (Nibble != 0) PrintColored((INT32)(Cell.Column - 1), (INT32)(Cell.Row - 1), u"%c", Nibble);
}

VOID HexMouseCellDraw() {
  if (!mHexEditor.MouseSupported || !mHexMouseCellRedraw) return;
  mHexMouseCellRedraw = FALSE;
  // The old cell comes from the backup taken at the start of the turn. If HexRemember ran between
  // the move and this drawing, both cells would be equal and the old mark would stay.
  EditorPosition Old = mBufferImageBackup.MouseScreen, New = I().MouseScreen;
  if (Old.Row == New.Row && Old.Column == New.Column && !mHexMouseMoved) return;
  UINTN Swapped = EditorSwappedAttribute(mHexEditor.Colors);
  // Selected bytes already use the swapped colours, so the pointer shows in the normal ones there.
  // The old cell gets back the colour its byte should have now.
  CellDraw(Old, CellSelected(Old) ? Swapped : mHexEditor.Colors);
  CellDraw(New, CellSelected(New) ? mHexEditor.Colors : Swapped);
  Out()->SetAttribute(Out(), mHexEditor.Colors);
}

}  // namespace

// Inserting before the head of a circular list puts the line at the end. The zeroed allocation
// gives it a Size of 0. CurrentLine is not touched, so whoever builds a list from nothing must set
// it.
HexLine *HexLineAppend(VOID) {
  HexLine *Line = (HexLine *)PoolAllocZeroed(sizeof(HexLine));
  if (Line == nullptr) return nullptr;
  Line->Signature = kHexLineSignature;
  EditorLinkInsertBefore(I().ListHead, &Line->Link);
  I().LineCount++;
  if (I().FirstLine == nullptr) I().FirstLine = Line;
  return Line;
}

// The head itself stays allocated and becomes an empty list. Afterwards HexLineAt returns null
// until a caller rebuilds the lines and sets CurrentLine again.
VOID HexLinesFree(VOID) {
  ListLink *Head = I().ListHead;
  if (Head != nullptr) {
    while (Head->ForwardLink != Head) {
      ListLink *Link = Head->ForwardLink;
      EditorLinkRemove(Link);
      EditorPoolFree(CheckedLine(Link));
    }
  }
  I().FirstLine = nullptr;
  I().CurrentLine = nullptr;
  I().LineCount = 0;
}

// Appends to the list as it stands, so callers that replace the content free the old lines first.
// 40 bytes give lines of 16, 16 and 8; 32 bytes give 16, 16 and 0; no bytes give one empty line.
// On failure the lines added so far remain.
EFI_STATUS HexBytesToLines(CONST UINT8 *Buffer, UINTN Count) {
  for (UINTN Done = 0;;) {
    HexLine *Line = HexLineAppend();
    if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN Piece = Count - Done > kHexLineBytes ? kHexLineBytes : Count - Done;
    MemCopy(Line->Bytes, Buffer + Done, Piece);
    Line->Size = Piece;
    Done += Piece;
    // A buffer of whole lines ends with one empty line, where bytes can be appended.
    if (Piece < kHexLineBytes) return EFI_SUCCESS;
  }
}

EFI_STATUS HexLinesToBytes(UINT8 *Buffer, UINTN Count) {
  UINTN Done = 0;
  for (ListLink *Link = I().ListHead->ForwardLink; Link != I().ListHead; Link = Link->ForwardLink) {
    HexLine *Line = CheckedLine(Link);
    // A line is copied whole or not at all, so the buffer is never overrun, and copying stops at
    // the first line that does not fit.
    if (Done + Line->Size > Count) break;
    MemCopy(Buffer + Done, Line->Bytes, Line->Size);
    Done += Line->Size;
  }
  return EFI_SUCCESS;
}

// Trusts that each line before the last is full: three lines ending in one of 5 bytes make 2 * 16
// + 5 = 37. A short line in the middle would make this, and every position, wrong.
UINTN HexTotalSize(VOID) {
  if (I().LineCount == 0) return 0;
  HexLine *Last = CheckedLine(I().ListHead->BackLink);
  return (I().LineCount - 1) * kHexLineBytes + Last->Size;
}

// Offset counts lines from CurrentLine, negative towards the start. Reaching the head means the
// line does not exist, so the walk never wraps round the circular list.
HexLine *HexLineAt(INTN Offset) {
  if (I().ListHead == nullptr || I().CurrentLine == nullptr) return nullptr;
  ListLink *Link = &I().CurrentLine->Link;
  for (; Offset > 0; Offset--) {
    Link = Link->ForwardLink;
    if (Link == I().ListHead) return nullptr;
  }
  for (; Offset < 0; Offset++) {
    Link = Link->BackLink;
    if (Link == I().ListHead) return nullptr;
  }
  return CheckedLine(Link);
}

UINTN HexCursorPosition(VOID) {
  return PositionOf(I().CursorByte.Row, I().CursorByte.Column);
}

// Needs CurrentLine to be the line at CursorByte.Row, since the new line is found by its distance
// from there. Row and Column are taken as given; callers clamp them.
VOID HexCursorTo(UINTN Row, UINTN Column, BOOLEAN HighNibble) {
  BufferImage &B = I();
  B.HighNibble = HighNibble;
  UINTN Top = B.TopLine, Bottom = Top + HexRows() - 1;
  INTN RowStep = (INTN)Row - (INTN)B.CursorByte.Row;
  if (Row >= Top && Row <= Bottom) {
    B.CursorScreen.Row = (UINTN)((INTN)B.CursorScreen.Row + RowStep);
  } else if (Row < Top && B.CursorScreen.Row > Row + 1) {
    B.CursorScreen.Row = Row + 1;
  }
  B.TopLine = Row - B.CursorScreen.Row + 2;
  B.CursorByte = {Row, Column};
  B.CursorScreen.Column = ByteScreenColumn(Column) + (HighNibble ? 0 : 1);
  HexLine *Line = HexLineAt(RowStep);
  if (Line != nullptr) B.CurrentLine = Line;
}

VOID HexColumnToByte(UINTN ScreenColumn, UINTN *Byte, BOOLEAN *High) {
  *Byte = 0;
  *High = FALSE;
  // Columns before 10 hold the offset, and 34 is the extra blank between the groups. Skipping it
  // gives both groups the same three-cell pattern: column 35 becomes K = 24, which is the high
  // nibble of byte 9.
  if (ScreenColumn < 10 || ScreenColumn == 34) return;
  UINTN K = ScreenColumn > 34 ? ScreenColumn - 11 : ScreenColumn - 10;
  if (K % 3 == 2) return;
  UINTN Value = K / 3 + 1;
  if (Value > kHexLineBytes) return;
  *Byte = Value;
  *High = K % 3 == 0;
}

// Position is 0-based, unlike the cursor and selection. The bytes are flattened, the run is closed
// up and the lines are rebuilt, which keeps all lines but the last full. Out, when given, needs
// room for Count bytes. Callers set Modified and the redraw flags.
EFI_STATUS HexBytesDelete(UINTN Position, UINTN Count, UINT8 *Out) {
  UINTN Total = HexTotalSize();
  if (Total < Count || Position > Total - Count) return EFI_LOAD_ERROR;
  if (Total == 0) return EFI_SUCCESS;
  UINTN Cursor = HexCursorPosition() - 1;
  UINT8 *Bytes = (UINT8 *)PoolAlloc(Total);
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  // Park the cursor on the byte before the run, which exists before and after.
  UINTN Park = Position > 0 ? Position - 1 : 0;
  HexCursorTo(Park / kHexLineBytes + 1, Park % kHexLineBytes + 1, TRUE);
  HexLinesToBytes(Bytes, Total);
  if (Out != nullptr) MemCopy(Out, Bytes + Position, Count);
  MemCopy(Bytes + Position, Bytes + Position + Count, Total - Position - Count);
  HexLinesFree();
  EFI_STATUS Status = HexBytesToLines(Bytes, Total - Count);
  EditorPoolFree(Bytes);
  if (EFI_ERROR(Status)) return Status;
  I().CurrentLine = I().FirstLine;
  // The rebuilt lines are new objects, so CurrentLine is walked to the parked row again. Without
  // this the last HexCursorTo would measure its step from the wrong line.
  for (UINTN Line = 1; Line < Park / kHexLineBytes + 1; Line++) {
    I().CurrentLine = CheckedLine(I().CurrentLine->Link.ForwardLink);
  }
  // The selection follows its bytes; when some of them are gone it is dropped.
  UINTN &Start = mHexEditor.SelectStart, &End = mHexEditor.SelectEnd;
  if (Start != 0 && End != 0) {
    // The removed bytes have 1-based positions Position + 1 to Position + Count. Removing 2 bytes
    // at position 4 takes 5 and 6, so a selection of 6 to 9 is dropped and one of 7 to 9 becomes 5
    // to 7.
    if (Start <= Position + Count && End > Position) {
      Start = End = 0;
    } else if (Start > Position + Count) {
      Start -= Count;
      End -= Count;
    }
  }
  // A cursor before the run stays, one inside it lands on the first byte after it, and one behind
  // it moves back by Count to stay on its byte.
  UINTN Target = Cursor < Position ? Cursor : (Cursor < Position + Count ? Position : Cursor - Count);
  HexCursorTo(Target / kHexLineBytes + 1, Target % kHexLineBytes + 1, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS HexKeyHandle(CONST EFI_INPUT_KEY *Key) {
  BufferImage &B = I();
  HexLine *Line = B.CurrentLine;
  UINTN Row = B.CursorByte.Row, Column = B.CursorByte.Column;
  BOOLEAN Last = IsLastLine(Line);
  // A shorter target line pulls the cursor to the place just after its last byte, on the high
  // nibble, because a new byte is appended there.
  auto ClampTo = [](HexLine *Target, UINTN Wanted, BOOLEAN High, UINTN TargetRow) {
    if (Target->Size < Wanted) {
      HexCursorTo(TargetRow, Target->Size + 1, TRUE);
    } else {
      HexCursorTo(TargetRow, Wanted, High);
    }
  };
  switch (Key->ScanCode) {
    case SCAN_NULL:
      break;
    case SCAN_UP:
      if (Row > 1) HexCursorTo(Row - 1, Column, B.HighNibble);
      return EFI_SUCCESS;
    case SCAN_DOWN:
      if (!Last) ClampTo(HexLineAt(1), Column, B.HighNibble, Row + 1);
      return EFI_SUCCESS;
    case SCAN_RIGHT:
      // The step to the next line needs column 16, which is safe to test alone because lines
      // before the last are full.
      if (Column < Line->Size) {
        HexCursorTo(Row, Column + 1, TRUE);
      } else if (Column == kHexLineBytes && !Last) {
        HexCursorTo(Row + 1, 1, TRUE);
      } else if (Column == Line->Size && Last && Column < kHexLineBytes) {
        HexCursorTo(Row, Column + 1, TRUE);  // the end position, where bytes are appended
      }
      return EFI_SUCCESS;
    case SCAN_LEFT:
      if (Column > 1) {
        HexCursorTo(Row, Column - 1, TRUE);
      } else if (Row > 1) {
        HexCursorTo(Row - 1, kHexLineBytes, TRUE);
      }
      return EFI_SUCCESS;
    case SCAN_HOME:
      HexCursorTo(Row, 1, TRUE);
      return EFI_SUCCESS;
    case SCAN_END:
      if (Line->Size == kHexLineBytes) {
        HexCursorTo(Row, kHexLineBytes, FALSE);
      } else {
        HexCursorTo(Row, Line->Size + 1, TRUE);
      }
      return EFI_SUCCESS;
    case SCAN_INSERT:
      StatusBarMessageSet(u"Unknown Command");
      return EFI_SUCCESS;
    case SCAN_DELETE: {
      if (Last && Column > Line->Size) return EFI_SUCCESS;
      if (Last) {
        mHexLineRedraw = TRUE;
      } else {
        mHexAreaRedraw = TRUE;
      }
      // The cursor position is 1-based, so subtracting 1 names the byte under the cursor.
      // Backspace subtracts 2 to name the byte before it.
      EFI_STATUS Status = HexBytesDelete(HexCursorPosition() - 1, 1, nullptr);
      if (!EFI_ERROR(Status)) B.Modified = TRUE;
      return Status;
    }
    case SCAN_PAGE_UP: {
      UINTN Gap = HexRows() < Row - 1 ? HexRows() : Row - 1;
      if (Gap > 0) HexCursorTo(Row - Gap, Column, B.HighNibble);
      return EFI_SUCCESS;
    }
    case SCAN_PAGE_DOWN: {
      // Near the end the page shrinks to the lines that remain, so HexLineAt finds a line for
      // ClampTo to read.
      UINTN Gap = B.LineCount - Row >= HexRows() ? HexRows() : B.LineCount - Row;
      if (Gap > 0) ClampTo(HexLineAt((INTN)Gap), Column, B.HighNibble, Row + Gap);
      return EFI_SUCCESS;
    }
    default:
      return EFI_SUCCESS;
  }
  CHAR16 Char = Key->UnicodeChar;
  if (Char == 0 || Char == CHAR_TAB || Char == CHAR_LINEFEED || Char == CHAR_CARRIAGE_RETURN)
    return EFI_SUCCESS;
  if (Char == CHAR_BACKSPACE) {
    if (Row == 1 && Column == 1) return EFI_SUCCESS;
    if (Last && Column > 1) {
      mHexLineRedraw = TRUE;
    } else {
      mHexAreaRedraw = TRUE;
    }
    EFI_STATUS Status = HexBytesDelete(HexCursorPosition() - 2, 1, nullptr);
    if (!EFI_ERROR(Status)) B.Modified = TRUE;
    return Status;
  }
  UINTN Value = 16;
  if (Char >= u'0' && Char <= u'9') Value = Char - u'0';
  if (Char >= u'a' && Char <= u'f') Value = Char - u'a' + 10;
  if (Char >= u'A' && Char <= u'F') Value = Char - u'A' + 10;
  if (Value == 16) {
    if (Char < 0x20 || Char > 0x7F) StatusBarMessageSet(u"Unknown Command");
    return EFI_SUCCESS;
  }
  mHexLineRedraw = TRUE;
  // At the end position the first digit creates a byte holding just that digit, and the cursor
  // waits on its low nibble for the second.
  if (Last && Column == Line->Size + 1) {
    if (Line->Size >= kHexLineBytes) return EFI_SUCCESS;
    Line->Bytes[Line->Size++] = (UINT8)Value;
    HexCursorTo(Row, Column, FALSE);
  } else {
    // The old low nibble moves up and the digit enters from the right. Typing a then b over 12
    // gives 2a and then ab, so two digits replace the byte.
    Line->Bytes[Column - 1] = (UINT8)((Line->Bytes[Column - 1] << 4) | Value);
    if (B.HighNibble) {
      HexCursorTo(Row, Column, FALSE);
    } else if (Column < kHexLineBytes) {
      HexCursorTo(Row, Column + 1, TRUE);
    } else {
      if (Last) {
        // Completing byte 16 of the last line adds an empty line first, so that the cursor has a
        // row to move to and typing can go on.
        if (HexLineAppend() == nullptr) return EFI_OUT_OF_RESOURCES;
        mHexAreaRedraw = TRUE;
        mHexLineRedraw = FALSE;
      }
      HexCursorTo(Row + 1, 1, TRUE);
    }
  }
  B.Modified = TRUE;
  return EFI_SUCCESS;
}

VOID HexCursorShow(VOID) {
  Out()->SetCursorPosition(Out(), I().CursorScreen.Column - 1, I().CursorScreen.Row - 1);
}

EFI_STATUS HexAreaRedraw(VOID) {
  UINTN Normal = mHexEditor.Colors;
  UINTN Selected = EditorSwappedAttribute(Normal);
  BufferImage &B = I();
  // TopLine is compared with the value from the start of the turn, so scrolling forces a full
  // drawing even when no flag was raised.
  BOOLEAN ViewSame = B.TopLine == mBufferImageBackup.TopLine;
  if (!mHexFullRedraw && !mHexAreaRedraw && !mHexLineRedraw && ViewSame) {
    HexMouseCellDraw();
    HexCursorShow();
    return EFI_SUCCESS;
  }
  Out()->EnableCursor(Out(), FALSE);
  if (mHexLineRedraw && !mHexAreaRedraw && !mHexFullRedraw && ViewSame) {
    HexLineDraw(B.CurrentLine, B.CursorScreen.Row, B.CursorByte.Row, Normal, Selected);
  } else {
    UINTN FirstRow = 2, LastRow = mHexEditor.ScreenRows - 1;
    if (mHexMouseMoved && mHexEditor.SelectStart != 0 && mHexEditor.SelectEnd != 0 && ViewSame) {
      // While dragging, only the rows the old or new selection touches change.
      UINTN Low = mHexEditor.SelectStart, High = mHexEditor.SelectEnd;
      if (mHexSelectionBefore[0] != 0 && mHexSelectionBefore[0] < Low) Low = mHexSelectionBefore[0];
      if (mHexSelectionBefore[1] > High) High = mHexSelectionBefore[1];
      UINTN LowLine = (Low - 1) / kHexLineBytes + 1, HighLine = (High - 1) / kHexLineBytes + 1;
      UINTN LowRow = LowLine >= B.TopLine ? LowLine - B.TopLine + 2 : 2;
      // A selection that ends above the view gives row 1, which is less than FirstRow, so no row
      // is drawn.
      UINTN HighRow = HighLine >= B.TopLine ? HighLine - B.TopLine + 2 : 1;
      if (LowRow > FirstRow) FirstRow = LowRow;
      if (HighRow < LastRow) LastRow = HighRow;
    }
    if (B.LineCount == 0) {
      HexMouseCellDraw();
      HexCursorShow();
      Out()->EnableCursor(Out(), TRUE);
      return EFI_SUCCESS;
    }
    UINTN LineNumber = B.TopLine + FirstRow - 2;
    HexLine *Line = HexLineAt((INTN)LineNumber - (INTN)B.CursorByte.Row);
    // A null line is an error just when the number lies inside the buffer. Past the last line it
    // is normal, and the rows are cleared below.
    if (Line == nullptr && FirstRow <= LastRow && LineNumber <= B.LineCount) {
      Out()->EnableCursor(Out(), TRUE);
      return EFI_LOAD_ERROR;
    }
    UINTN Row = FirstRow;
    for (; Row <= LastRow && Line != nullptr; Row++, LineNumber++) {
      HexLineDraw(Line, Row, LineNumber, Normal, Selected);
      Line = IsLastLine(Line) ? nullptr : CheckedLine(Line->Link.ForwardLink);
    }
    Out()->SetAttribute(Out(), Normal);
    for (; Row <= LastRow; Row++) EditorRowClear(Row, mHexEditor.ScreenColumns, mHexEditor.ScreenRows);
  }
  HexMouseCellDraw();
  HexCursorShow();
  mHexAreaRedraw = FALSE;
  mHexLineRedraw = FALSE;
  Out()->EnableCursor(Out(), TRUE);
  return EFI_SUCCESS;
}

VOID HexRemember(VOID) {
  BufferImageBackup &K = mBufferImageBackup;
  K.MouseScreen = I().MouseScreen;
  K.CursorByte = I().CursorByte;
  K.TopLine = I().TopLine;
  K.HighNibble = I().HighNibble;
  K.Modified = I().Modified;
  K.Kind = I().Kind;
  K.ReadOnly = mFileImage.ReadOnly;
  auto Same = [](CONST CHAR16 *A, CONST CHAR16 *B) {
    return (A == nullptr || B == nullptr) ? A == B : StrLen(A) == StrLen(B) && WideCompare(A, B) == 0;
  };
  // This runs every turn, so the names are copied again only when they changed. The backup owns
  // its copies and stays valid when the image's own name is replaced.
  if (!Same(K.FileName, mFileImage.FileName)) {
    EditorPoolFree(K.FileName);
    K.FileName = EditorTextCopy(mFileImage.FileName);
  }
  if (!Same(K.DiskName, mDiskImage.Name)) {
    EditorPoolFree(K.DiskName);
    K.DiskName = EditorTextCopy(mDiskImage.Name);
  }
  K.DiskOffset = mDiskImage.Offset;
  K.DiskSize = mDiskImage.Size;
  K.MemOffset = mMemImage.Offset;
  K.MemSize = mMemImage.Size;
}

// Called once the lines are in place. Quiet leaves the selection and the status message as they
// were. An empty source still gets one line, because the key code reads CurrentLine without a null
// test.
EFI_STATUS HexReadFinish(BOOLEAN Quiet) {
  BufferImage &B = I();
  B.CursorScreen = {2, 10};
  B.MouseScreen = {2, 10};
  B.TopLine = 1;
  B.HighNibble = TRUE;
  B.CursorByte = {1, 1};
  if (!Quiet) {
    CHAR16 *Text = AppendFormatted(nullptr, u"%d Lines Read", B.LineCount);
    if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
    StatusBarMessageSet(Text);
    EditorPoolFree(Text);
    mHexEditor.SelectStart = 0;
    mHexEditor.SelectEnd = 0;
  }
  if (B.LineCount == 0 && HexLineAppend() == nullptr) return EFI_OUT_OF_RESOURCES;
  B.CurrentLine = B.FirstLine;
  B.Modified = FALSE;
  mHexAreaRedraw = TRUE;
  mHexLineRedraw = FALSE;
  mHexMouseCellRedraw = TRUE;
  return EFI_SUCCESS;
}
