// The text editor's file buffer: the lines of the file being edited, the cursor and the
// view, reading and writing the file, and the screen refresh that redraws only what
// changed since the last turn.
#include <Guid/FileInfo.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "../EditorBars/SafeFileWriter.h"
#include "TextEditor.h"

// Keeps the edited file as a linked list of lines, with one current line from which other lines
// are reached by relative offset. Loading decodes the bytes into 16-bit characters and splits them
// at line endings; writing walks the list and encodes it again in the same kind. Cursor moves
// update file position, screen position and view together. Drawing compares mFileBuffer with
// mFileBufferBackup, so FileBufferRemember has to store the old state before a turn changes it.
// The redraw flags add changes that this comparison can't show, such as edited text.
FileBuffer mFileBuffer;
FileBuffer mFileBufferBackup;
TextEditorState mTextEditor;
// Forces the title bar, the status bar and the text rows to be drawn, whatever the comparison with
// the backup says.
BOOLEAN mTextFullRedraw = FALSE;
BOOLEAN mTextAreaRedraw = FALSE;
// Weakest of the text flags: it redraws just the cursor's row, and it gives way to the area and
// full flags or to a scrolled view.
BOOLEAN mTextLineRedraw = FALSE;
BOOLEAN mMouseMoved = FALSE;
BOOLEAN mMouseCellRedraw = FALSE;

namespace {

// 2 MiB of encoded text is gathered before a write reaches the file, which keeps the number of
// file system calls low.
constexpr UINTN kWriteCacheSize = 0x200000;
// UEFI accepts the create mode only in combination with read and write.
constexpr UINT64 kReadWriteCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() {
  return gST->ConOut;
}

// Must not be given the list head: that is a bare ListLink, so stepping back from it to an
// enclosing EditorLine would give an address outside its allocation. The walks below therefore
// test for the head first.
EditorLine *CheckedLine(ListLink *Link) {
  EditorLine *Line = LineOfLink(Link);
  ASSERT(Line->Signature == kEditorLineSignature);
  return Line;
}

// The line Count links after Line (at least one step), or null at the list head.
EditorLine *LineWalkForward(UINTN Count, EditorLine *Line, ListLink *Head) {
  ListLink *Link = &Line->Link;
  do {
    Link = Link->ForwardLink;
    if (Link == Head) return nullptr;
  } while (--Count > 0);
  return CheckedLine(Link);
}

// Unlike the forward walk, this one accepts a Count of 0 and then returns Line itself.
EditorLine *LineWalkBack(UINTN Count, EditorLine *Line, ListLink *Head) {
  ListLink *Link = &Line->Link;
  for (; Count > 0; Count--) {
    Link = Link->BackLink;
    if (Link == Head) return nullptr;
  }
  return CheckedLine(Link);
}

// Writes *Status only when the text can't be built, so a caller's earlier success value survives a
// message that was shown.
VOID MessageFormat(CONST CHAR16 *Format, UINTN Value, EFI_STATUS *Status) {
  CHAR16 *Text = AppendFormatted(nullptr, Format, Value);
  if (Text == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return;
  }
  StatusBarMessageSet(Text);
  EditorPoolFree(Text);
}

// Two null texts are equal and a null differs from any text, so a backup without a name counts as
// changed.
BOOLEAN TextEquals(CONST CHAR16 *First, CONST CHAR16 *Second) {
  if (First == nullptr || Second == nullptr) return First == Second;
  return WideCompare(First, Second) == 0;
}

BOOLEAN SamePosition(EditorPosition First, EditorPosition Second) {
  return First.Row == Second.Row && First.Column == Second.Column;
}

// Splits Count characters into lines, appending them to the buffer.
EFI_STATUS SplitIntoLines(CONST CHAR16 *Chars, UINTN Count) {
  UINTN Start = 0;
  // Each pass takes one line and its ending. For "a", CR, LF, LF, "b" the passes give "a" with
  // EndingCrLf, an empty line with EndingLf, and "b" with EndingNone.
  while (Start < Count) {
    UINTN End = Start;
    while (End < Count && Chars[End] != CHAR_CARRIAGE_RETURN && Chars[End] != CHAR_LINEFEED) End++;
    UINT32 Ending = EndingNone;
    UINTN Next = End;
    if (End < Count) {
      BOOLEAN Cr = Chars[End] == CHAR_CARRIAGE_RETURN;
      // Only the opposite character completes a pair, so LF LF stays two endings while LF CR is
      // one.
      CHAR16 Pair = Cr ? CHAR_LINEFEED : CHAR_CARRIAGE_RETURN;
      if (End + 1 < Count && Chars[End + 1] == Pair) {
        Ending = Cr ? EndingCrLf : EndingLfCr;
        Next = End + 2;
      } else {
        Ending = Cr ? EndingCr : EndingLf;
        Next = End + 1;
      }
    }
    EditorLine *Line = EditorLineNew(Chars + Start, End - Start);
    if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
    Line->Ending = Ending;
    EditorLinkInsertBefore(mFileBuffer.ListHead, &Line->Link);
    mFileBuffer.LineCount++;
    if (mFileBuffer.FirstLine == nullptr) mFileBuffer.FirstLine = Line;
    // Text that stops right after an ending has one more, empty line: "a" LF becomes "a" and "".
    // The writer leaves out the ending of the last line, so this empty line is what brings the
    // final LF back on saving.
    if (Ending != EndingNone && Next == Count && FileBufferLineAppend() == nullptr)
      return EFI_OUT_OF_RESOURCES;
    Start = Next;
  }
  return EFI_SUCCESS;
}

// Draws Line (or blanks for none) on screen row Row.
VOID FileBufferLineDraw(EditorLine *Line, UINTN Row) {
  UINTN Columns = mTextEditor.ScreenColumns;
  CHAR16 *Shown = (CHAR16 *)PoolAlloc((Columns + 1) * sizeof(CHAR16));
  // Room for the worst case: a row full of percent signs doubles in length once each gets its
  // caret.
  UINTN EscapedSize = (Columns * 2 + 1) * sizeof(CHAR16);
  CHAR16 *Escaped = (CHAR16 *)PoolAlloc(EscapedSize);
  if (Shown != nullptr && Escaped != nullptr) {
    // Columns count from 1 and text indexes from 0; a view scrolled to column 11 starts at
    // Text[10].
    UINTN First = mFileBuffer.FirstVisible.Column - 1;
    UINTN Index = 0;
    if (Line != nullptr && Line->Text != nullptr) {
      for (; Index < Columns && First + Index < Line->Length; Index++) {
        CHAR16 Char = Line->Text[First + Index];
        // Control characters would move the console's cursor: show them as blanks.
        Shown[Index] = Char < 0x20 ? u' ' : Char;
      }
    }
    // Padding to the full width wipes what a longer line left on this row.
    for (; Index < Columns; Index++) Shown[Index] = u' ';
    // The bottom-right cell is never written, and no text row reaches it.
    Shown[Columns] = 0;
    if (!EFI_ERROR(ReplaceAllIntoCopy(Shown, Escaped, EscapedSize, u"%", u"^%", FALSE))) {
      PrintColored(0, (INT32)(Row - 1), u"%s", Escaped);
    }
  }
  EditorPoolFree(Shown);
  EditorPoolFree(Escaped);
}

// The character shown at screen cell (Row, Column), or 0 for none.
CHAR16 CharAtCell(EditorPosition Cell) {
  // Text starts at screen row 2, hence the 2. With FirstVisible.Row 10 and the cursor in file row
  // 15, cell row 2 gives 2 + 10 - 2 - 15 = -5, five lines before the current one. The casts keep
  // such a result negative instead of letting it wrap.
  INTN Offset = (INTN)(Cell.Row + mFileBuffer.FirstVisible.Row - 2) - (INTN)mFileBuffer.CursorFile.Row;
  EditorLine *Line = FileBufferLineAt(Offset);
  UINTN Column = Cell.Column + mFileBuffer.FirstVisible.Column - 1;
  if (Line == nullptr || Line->Text == nullptr || Column > Line->Length) return 0;
  CHAR16 Char = Line->Text[Column - 1];
  return Char < 0x20 ? u' ' : Char;
}

// Blanks the cell first, so a cell beyond the end of its line still takes on the current
// attribute.
VOID CellDraw(EditorPosition Cell) {
  PrintColored((INT32)(Cell.Column - 1), (INT32)(Cell.Row - 1), u" ");
  CHAR16 Char = CharAtCell(Cell);
  if (Char != 0) {
    CHAR16 Text[2] = {Char, 0};
    if (Char == u'%') {
      PrintColored((INT32)(Cell.Column - 1), (INT32)(Cell.Row - 1), u"^%");
    } else {
      PrintColored((INT32)(Cell.Column - 1), (INT32)(Cell.Row - 1), u"%s", Text);
    }
  }
}

// Moves the pointer highlight: the cell remembered in the backup is repainted in the current
// colours, then the new cell in swapped ones. The request flag is cleared even when the pointer
// turns out not to have moved.
VOID FileBufferMouseCellDraw(VOID) {
  if (!mTextEditor.MouseSupported || !mMouseCellRedraw) return;
  mMouseCellRedraw = FALSE;
  if (SamePosition(mFileBuffer.MouseScreen, mFileBufferBackup.MouseScreen) && !mMouseMoved) return;
  CellDraw(mFileBufferBackup.MouseScreen);
  // A UEFI text attribute holds the foreground in bits 0 to 3 and the background in bits 4 to 6,
  // so the mask drops everything above them.
  Out()->SetAttribute(Out(), EditorSwappedAttribute(mTextEditor.Colors) & 0x7F);
  CellDraw(mFileBuffer.MouseScreen);
  Out()->SetAttribute(Out(), mTextEditor.Colors);
}

}  // namespace

// Copies Length characters, so Text needs no terminator of its own, and with Length 0 it isn't
// read. The new line belongs to no list yet; the caller links it and counts it. Returns null with
// nothing left allocated when memory runs out.
EditorLine *EditorLineNew(CONST CHAR16 *Text, UINTN Length) {
  EditorLine *Line = (EditorLine *)PoolAllocZeroed(sizeof(EditorLine));
  if (Line == nullptr) return nullptr;
  Line->Signature = kEditorLineSignature;
  Line->Text = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  if (Line->Text == nullptr) {
    EditorPoolFree(Line);
    return nullptr;
  }
  if (Length > 0) MemCopy(Line->Text, Text, Length * sizeof(CHAR16));
  Line->Text[Length] = 0;
  Line->Length = Length;
  // Counts characters without the terminator, for which one more is allocated.
  Line->Capacity = Length;
  Line->Ending = EndingNone;
  return Line;
}

// Doesn't unlink: a line still in the list has to be removed from it first, or its neighbours
// would point at freed memory.
VOID EditorLineFree(EditorLine *Line) {
  if (Line == nullptr) return;
  EditorPoolFree(Line->Text);
  EditorPoolFree(Line);
}

// Clears both buffers without freeing what they held, so a buffer in use must go through
// FileBufferCleanup first. The list starts empty and CurrentLine is null until a load provides
// lines.
EFI_STATUS FileBufferInit(VOID) {
  MemClear(&mFileBuffer, sizeof(mFileBuffer));
  MemClear(&mFileBufferBackup, sizeof(mFileBufferBackup));
  mFileBuffer.Kind = BufferKindUnicode;
  mFileBuffer.InsertMode = TRUE;
  mFileBufferBackup.Kind = BufferKindUnicode;
  mFileBufferBackup.InsertMode = TRUE;
  mFileBuffer.FileName = EditorDefaultFileName(u"txt");
  mFileBuffer.ListHead = (ListLink *)PoolAllocZeroed(sizeof(ListLink));
  // Either allocation may have failed, so both are released and both pointers reset; a later
  // cleanup then finds nothing to free twice.
  if (mFileBuffer.FileName == nullptr || mFileBuffer.ListHead == nullptr) {
    EditorPoolFree(mFileBuffer.FileName);
    EditorPoolFree(mFileBuffer.ListHead);
    mFileBuffer.FileName = nullptr;
    mFileBuffer.ListHead = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  ListInit(mFileBuffer.ListHead);
  mFileBuffer.CursorScreen = {2, 1};
  mFileBuffer.FirstVisible = {2, 1};
  mTextAreaRedraw = FALSE;
  mTextLineRedraw = FALSE;
  mMouseCellRedraw = FALSE;
  return EFI_SUCCESS;
}

// Empties the list but keeps its head, so lines can be appended again straight away. CurrentLine
// becomes null, and the caller has to set it before moving the cursor.
EFI_STATUS FileBufferLinesFree(VOID) {
  if (mFileBuffer.ListHead != nullptr) {
    ListLink *Head = mFileBuffer.ListHead;
    while (Head->ForwardLink != Head) {
      // Unlinked before it is freed, because removing a link reads its neighbours from the line's
      // own memory.
      ListLink *Link = Head->ForwardLink;
      EditorLinkRemove(Link);
      EditorLineFree(CheckedLine(Link));
    }
  }
  mFileBuffer.FirstLine = nullptr;
  mFileBuffer.CurrentLine = nullptr;
  mFileBuffer.LineCount = 0;
  return EFI_SUCCESS;
}

// The lines go first, since finding them needs the list head that is freed next. The backup is
// released too: its name is a separate copy.
EFI_STATUS FileBufferCleanup(VOID) {
  EFI_STATUS Status = FileBufferLinesFree();
  EditorPoolFree(mFileBuffer.FileName);
  EditorPoolFree(mFileBuffer.ListHead);
  EditorPoolFree(mFileBufferBackup.FileName);
  mFileBuffer.FileName = nullptr;
  mFileBuffer.ListHead = nullptr;
  mFileBufferBackup.FileName = nullptr;
  EditorLineFree(mTextEditor.ClipLine);
  mTextEditor.ClipLine = nullptr;
  return Status;
}

EFI_STATUS FileBufferNameSet(CONST CHAR16 *Name) {
  if (!EditorFileNameValid(Name)) return EFI_INVALID_PARAMETER;
  // Copying before the old name is freed keeps that name when memory runs out, and lets Name point
  // at the current FileName.
  CHAR16 *Copy = EditorTextCopy(Name);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EditorPoolFree(mFileBuffer.FileName);
  mFileBuffer.FileName = Copy;
  return EFI_SUCCESS;
}

// Adds an empty line at the end; the cursor and CurrentLine are left to the caller.
EditorLine *FileBufferLineAppend(VOID) {
  EditorLine *Line = EditorLineNew(u"", 0);
  if (Line == nullptr) return nullptr;
  EditorLinkInsertBefore(mFileBuffer.ListHead, &Line->Link);
  mFileBuffer.LineCount++;
  if (mFileBuffer.FirstLine == nullptr) mFileBuffer.FirstLine = Line;
  return Line;
}

// Reads the whole file first and drops the old lines only after the bytes are in memory and the
// name is stored, so a failure up to there keeps the previous text. A name that doesn't exist
// yields an empty buffer, provided the file could be created. Quiet suppresses just the line count
// message.
EFI_STATUS FileBufferLoad(CONST CHAR16 *Name, BOOLEAN Quiet) {
  SHELL_FILE_HANDLE Handle = nullptr;
  UINT8 *Bytes = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = OpenByPathName(Name, &Handle, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    if (Handle == nullptr) {
      StatusBarMessageSet(u"Disk Error");
      return EFI_LOAD_ERROR;
    }
    EFI_FILE_INFO *Info = InfoOfOpenFile(Handle);
    if (Info == nullptr || (Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      EditorPoolFree(Info);
      CloseOpenFile(&Handle);
      StatusBarMessageSet(Info == nullptr ? u"Read File Failed" : u"Directory Can Not Be Edited");
      return Info == nullptr ? EFI_LOAD_ERROR : EFI_INVALID_PARAMETER;
    }
    mFileBuffer.ReadOnly = (Info->Attribute & EFI_FILE_READ_ONLY) != 0;
    UINT64 FileSize = Info->FileSize;
    EditorPoolFree(Info);
    // FileSize has 64 bits but UINTN may have 32; the test keeps both the cast and the added bytes
    // from wrapping.
    if (FileSize > MAX_UINTN - sizeof(CHAR16)) {
      CloseOpenFile(&Handle);
      StatusBarMessageSet(u"Read File Failed");
      return EFI_LOAD_ERROR;
    }
    Size = (UINTN)FileSize;
    // The extra bytes make this allocation non-zero even for an empty file, so a null Bytes
    // further down means a new file, not an empty one.
    Bytes = (UINT8 *)PoolAllocZeroed(Size + sizeof(CHAR16));
    if (Bytes == nullptr) {
      CloseOpenFile(&Handle);
      return EFI_OUT_OF_RESOURCES;
    }
    UINTN Read = Size;
    Status = ReadOpenFile(Handle, &Read, Bytes);
    CloseOpenFile(&Handle);
    // A short read counts as failure; otherwise the zeroed rest of the block would be taken for
    // file content.
    if (EFI_ERROR(Status) || Read != Size) {
      EditorPoolFree(Bytes);
      StatusBarMessageSet(u"Read File Failed");
      return EFI_LOAD_ERROR;
    }
    UINT32 Kind = BufferKindAscii;
    if (Size >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE) {
      // The mark and the characters take two bytes each, so an odd size, say 5, would end in half
      // a character.
      if ((Size & 1) != 0) {
        EditorPoolFree(Bytes);
        StatusBarMessageSet(u"File Format Wrong");
        return EFI_LOAD_ERROR;
      }
      Kind = BufferKindUnicode;
    }
    mFileBuffer.Kind = Kind;
  } else if (Status == EFI_NOT_FOUND) {
    // A new file: learn whether it could be created, without leaving it behind.
    Status = OpenByPathName(Name, &Handle, kReadWriteCreate, 0);
    if (EFI_ERROR(Status)) {
      if (Status == EFI_WRITE_PROTECTED || Status == EFI_ACCESS_DENIED || Status == EFI_NO_MEDIA ||
          Status == EFI_MEDIA_CHANGED) {
        StatusBarMessageSet(u"Access Denied");
      } else if (Status == EFI_VOLUME_CORRUPTED || Status == EFI_VOLUME_FULL || Status == EFI_DEVICE_ERROR) {
        StatusBarMessageSet(u"Disk Error");
      } else {
        StatusBarMessageSet(u"Invalid File Name or Current-working-directory");
      }
      return Status;
    }
    Status = DeleteOpenFile(&Handle);
    // This code is a warning, which EFI_ERROR doesn't treat as an error, so it is turned into one
    // here.
    if (Status == EFI_WARN_DELETE_FAILURE) Status = EFI_ACCESS_DENIED;
    if (EFI_ERROR(Status)) {
      StatusBarMessageSet(u"Access Denied");
      return Status;
    }
    mFileBuffer.ReadOnly = FALSE;
  } else {
    StatusBarMessageSet(u"Read File Failed");
    return EFI_LOAD_ERROR;
  }

  // Skips the reallocation when the name is unchanged, as on reloading the same file.
  if (!TextEquals(Name, mFileBuffer.FileName)) {
    Status = FileBufferNameSet(Name);
    if (EFI_ERROR(Status)) {
      EditorPoolFree(Bytes);
      return Status;
    }
  }
  FileBufferLinesFree();
  mFileBuffer.Modified = FALSE;
  Status = EFI_SUCCESS;
  if (Bytes != nullptr) {
    if (mFileBuffer.Kind == BufferKindUnicode) {
      // The characters are the 16-bit little-endian units after the byte-order mark.
      UINTN Count = (Size - 2) / 2;
      CHAR16 *Chars = (CHAR16 *)PoolAlloc((Count + 1) * sizeof(CHAR16));
      if (Chars == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        for (UINTN Index = 0; Index < Count; Index++) {
          // Built from single bytes, low one first: 0x41 0x00 gives 0x0041.
          Chars[Index] = (CHAR16)(Bytes[2 + 2 * Index] | (Bytes[3 + 2 * Index] << 8));
        }
        Status = SplitIntoLines(Chars, Count);
        EditorPoolFree(Chars);
      }
    } else {
      CHAR16 *Chars = (CHAR16 *)PoolAlloc((Size + 1) * sizeof(CHAR16));
      if (Chars == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        for (UINTN Index = 0; Index < Size; Index++) Chars[Index] = Bytes[Index];
        Status = SplitIntoLines(Chars, Size);
        EditorPoolFree(Chars);
      }
    }
    EditorPoolFree(Bytes);
    if (EFI_ERROR(Status)) return Status;
  }
  // Screen row 1 holds the title bar, so file position (1, 1) appears at screen row 2, column 1.
  mFileBuffer.CursorScreen = {2, 1};
  mFileBuffer.FirstVisible = {1, 1};
  mFileBuffer.CursorFile = {1, 1};
  mFileBuffer.MouseScreen = {2, 1};
  // Comes before the empty line is added below, so an empty file reports 0 lines although the
  // buffer then holds one.
  if (!Quiet) MessageFormat(u"%d Lines Read", mFileBuffer.LineCount, &Status);
  // The cursor and drawing code need a current line, so a loaded buffer has at least one.
  if (mFileBuffer.LineCount == 0 && FileBufferLineAppend() == nullptr) return EFI_OUT_OF_RESOURCES;
  mFileBuffer.CurrentLine = mFileBuffer.FirstLine;
  mFileBuffer.Modified = FALSE;
  mTextAreaRedraw = TRUE;
  mTextLineRedraw = FALSE;
  mMouseCellRedraw = TRUE;
  return Status;
}

// Saves under Name, which becomes the buffer's name if it differs. Saving an unmodified buffer
// under its own name succeeds without touching the disk, while a new name causes a write even
// without changes. Directories and read-only targets are refused before the writer is opened.
EFI_STATUS FileBufferWrite(CONST CHAR16 *Name) {
  if (mFileBuffer.FileName != nullptr && TextEquals(Name, mFileBuffer.FileName)) {
    if (!mFileBuffer.Modified) return EFI_SUCCESS;
    if (mFileBuffer.ReadOnly) {
      // Nothing was written: say so, and leave the buffer marked modified.
      StatusBarMessageSet(u"Read Only File Can Not Be Saved");
      return EFI_ACCESS_DENIED;
    }
  }
  // Stays 0 for a new file; an existing one hands its attributes on to the replacement.
  UINT64 Attributes = 0;
  SHELL_FILE_HANDLE Existing = nullptr;
  if (!EFI_ERROR(OpenByPathName(Name, &Existing, EFI_FILE_MODE_READ, 0)) && Existing != nullptr) {
    EFI_FILE_INFO *Info = InfoOfOpenFile(Existing);
    CloseOpenFile(&Existing);
    if (Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      EditorPoolFree(Info);
      StatusBarMessageSet(u"Directory Can Not Be Saved");
      return EFI_LOAD_ERROR;
    }
    if (Info != nullptr) {
      if ((Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
        EditorPoolFree(Info);
        StatusBarMessageSet(u"Read Only File Can Not Be Saved");
        return EFI_ACCESS_DENIED;
      }
      Attributes = Info->Attribute & ~(UINT64)EFI_FILE_READ_ONLY;
    }
    EditorPoolFree(Info);
  }
  // The new content goes to a file of its own and replaces the old file only once it is
  // completely written, so a failed write (volume full, write-protected) keeps the old.
  SafeFileWriter Writer;
  EFI_STATUS Status = SafeFileWriterOpen(&Writer, Name, Attributes);
  if (EFI_ERROR(Status)) {
    StatusBarMessageSet(u"Create File Failed");
    return EFI_LOAD_ERROR;
  }
  BOOLEAN Unicode = mFileBuffer.Kind == BufferKindUnicode;
  if (Unicode) {
    static CONST UINT8 kMark[2] = {0xFF, 0xFE};
    // Goes out ahead of the cache, so the mark precedes the text that the loader will look for
    // behind it.
    Status = SafeFileWriterWrite(&Writer, kMark, sizeof(kMark));
  }
  UINT8 *Cache = EFI_ERROR(Status) ? nullptr : (UINT8 *)PoolAllocZeroed(kWriteCacheSize);
  if (!EFI_ERROR(Status) && Cache == nullptr) {
    SafeFileWriterAbort(&Writer);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  UINTN LinesWritten = 0;
  // The ending most recently seen serves lines that have none of their own. In a file with LF
  // endings, a line with EndingNone that follows an LF line is written with LF too; CR LF applies
  // until a first ending is met.
  UINT32 Effective = EndingCrLf;
  UINTN Unit = Unicode ? 2 : 1;
  // Flushes when the next character wouldn't fit. After a failed write the cache is still reset,
  // so Used stays in range while Status keeps the first error.
  auto Put = [&](CHAR16 Char) {
    if (Used + Unit > kWriteCacheSize) {
      if (!EFI_ERROR(Status)) Status = SafeFileWriterWrite(&Writer, Cache, Used);
      Used = 0;
    }
    Cache[Used++] = (UINT8)Char;
    if (Unicode) Cache[Used++] = (UINT8)(Char >> 8);
  };
  for (ListLink *Link = mFileBuffer.ListHead->ForwardLink; !EFI_ERROR(Status) && Link != mFileBuffer.ListHead;
       Link = Link->ForwardLink) {
    EditorLine *Line = CheckedLine(Link);
    if (Line->Ending != EndingNone) Effective = Line->Ending;
    UINTN Encoded = Line->Length * Unit;
    // The 4 is the longest ending, two characters of two bytes. A Unicode line of 10 characters
    // thus asks for 24 bytes, and the cache is flushed first if fewer remain.
    if (kWriteCacheSize - Used < Encoded + 4 && Used > 0) {
      Status = SafeFileWriterWrite(&Writer, Cache, Used);
      Used = 0;
    }
    // A line longer than the cache is written through it in pieces.
    for (UINTN Index = 0; Index < Line->Length && !EFI_ERROR(Status); Index++) Put(Line->Text[Index]);
    // The last line gets no ending; a file that ended in one has an empty last line in the list
    // instead.
    if (Link->ForwardLink != mFileBuffer.ListHead) {
      if (Effective == EndingCr || Effective == EndingCrLf) Put(CHAR_CARRIAGE_RETURN);
      if (Effective != EndingCr) Put(CHAR_LINEFEED);
      if (Effective == EndingLfCr) Put(CHAR_CARRIAGE_RETURN);
    }
    LinesWritten++;
  }
  if (!EFI_ERROR(Status) && Used > 0) Status = SafeFileWriterWrite(&Writer, Cache, Used);
  EditorPoolFree(Cache);
  // An opened writer finishes in either commit or abort, and commit is reached only when each
  // earlier write succeeded.
  if (!EFI_ERROR(Status)) {
    Status = SafeFileWriterCommit(&Writer);
  } else {
    SafeFileWriterAbort(&Writer);
  }
  if (EFI_ERROR(Status)) {
    // The old file is intact and the buffer stays modified.
    StatusBarMessageSet(Status == EFI_VOLUME_FULL ? u"Write File Failed - Volume Full"
                                                  : u"Write File Failed");
    return EFI_LOAD_ERROR;
  }
  mFileBuffer.Modified = FALSE;
  MessageFormat(u"%d Lines Written", LinesWritten, &Status);
  if (!TextEquals(Name, mFileBuffer.FileName) && EFI_ERROR(FileBufferNameSet(Name)))
    return EFI_OUT_OF_RESOURCES;
  // Read-only targets were turned away above, so the file now behind the buffer is a writable one.
  mFileBuffer.ReadOnly = FALSE;
  return Status;
}

// Offset counts from the current line: -1 is the line before, 1 the line after. Returns null past
// either end of the list. Each call walks the links, so its cost grows with the distance.
EditorLine *FileBufferLineAt(INTN Offset) {
  if (mFileBuffer.ListHead == nullptr || mFileBuffer.CurrentLine == nullptr) return nullptr;
  // An offset of 0 must take the backward walk, because the forward one steps before it tests its
  // count.
  if (Offset > 0) return LineWalkForward((UINTN)Offset, mFileBuffer.CurrentLine, mFileBuffer.ListHead);
  return LineWalkBack((UINTN)-Offset, mFileBuffer.CurrentLine, mFileBuffer.ListHead);
}

// Position counts from 1, and one outside the line is ignored. Deleting position 2 of "abc" moves
// "c" and the terminator down by one, leaving "ac"; Capacity stays as it was.
VOID LineCharDelete(EditorLine *Line, UINTN Position) {
  if (Position == 0 || Position > Line->Length) return;
  MemCopy(&Line->Text[Position - 1], &Line->Text[Position], (Line->Length - Position + 1) * sizeof(CHAR16));
  Line->Length--;
}

// Joins Source's text onto Line, for instance when two lines merge. Source loses its text but is
// neither unlinked nor freed, which is left to the caller. If memory runs out, both lines are
// unchanged.
EFI_STATUS LineAppendText(EditorLine *Line, EditorLine *Source) {
  UINTN Total = Line->Length + Source->Length;
  CHAR16 *Text = (CHAR16 *)PoolAlloc((Total + 1) * sizeof(CHAR16));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Text, Line->Text, Line->Length * sizeof(CHAR16));
  MemCopy(Text + Line->Length, Source->Text, Source->Length * sizeof(CHAR16));
  Text[Total] = 0;
  EditorPoolFree(Line->Text);
  EditorPoolFree(Source->Text);
  Source->Text = nullptr;
  Line->Text = Text;
  Line->Length = Total;
  Line->Capacity = Total;
  return EFI_SUCCESS;
}

// Keeps FirstVisible.Row = CursorFile.Row - CursorScreen.Row + 2, and the same for columns with +
// 1. A target in view moves the screen cursor; one outside it scrolls the view. Row must be an
// existing line, since the position is stored before the line is looked up.
VOID FileBufferCursorTo(UINTN Row, UINTN Column) {
  FileBuffer &B = mFileBuffer;
  UINTN Top = B.FirstVisible.Row;
  // The title and status bars take one row each, so 25 screen rows leave 23 for text.
  UINTN TextRows = mTextEditor.ScreenRows > 2 ? mTextEditor.ScreenRows - 2 : 1;
  UINTN Bottom = Top + TextRows - 1;
  INTN RowStep = (INTN)Row - (INTN)B.CursorFile.Row;
  if (Row >= Top && Row <= Bottom) {
    B.CursorScreen.Row = (UINTN)((INTN)B.CursorScreen.Row + RowStep);
  } else if (Row < Top && B.CursorScreen.Row > Row + 1) {
    B.CursorScreen.Row = Row + 1;
  }
  UINTN Left = B.FirstVisible.Column;
  UINTN Right = Left + mTextEditor.ScreenColumns - 1;
  if (Column >= Left && Column <= Right) {
    B.CursorScreen.Column = (UINTN)((INTN)B.CursorScreen.Column + ((INTN)Column - (INTN)B.CursorFile.Column));
  } else if (Column > Right) {
    // Puts the target at the right edge: with 80 columns, moving to column 81 makes column 2 the
    // first visible.
    B.CursorScreen.Column = mTextEditor.ScreenColumns;
  } else if (B.CursorScreen.Column > Column) {
    B.CursorScreen.Column = Column;
  }
  B.CursorFile = {Row, Column};
  B.FirstVisible.Row = Row - B.CursorScreen.Row + 2;
  B.FirstVisible.Column = Column - B.CursorScreen.Column + 1;
  // RowStep was taken before CursorFile changed, and CurrentLine is still the old line here, so
  // the offset leads to the new one.
  EditorLine *Line = FileBufferLineAt(RowStep);
  if (Line != nullptr) B.CurrentLine = Line;
}

VOID FileBufferCursorLeft(VOID) {
  FileBuffer &B = mFileBuffer;
  if (B.CursorFile.Column > 1) {
    FileBufferCursorTo(B.CursorFile.Row, B.CursorFile.Column - 1);
  } else if (B.CursorFile.Row > 1) {
    EditorLine *Previous = FileBufferLineAt(-1);
    // Column Length + 1 is the place just behind the last character, where typing continues the
    // line.
    if (Previous != nullptr) FileBufferCursorTo(B.CursorFile.Row - 1, Previous->Length + 1);
  }
}

VOID FileBufferCursorRight(VOID) {
  FileBuffer &B = mFileBuffer;
  if (B.CurrentLine == nullptr || B.CurrentLine->Text == nullptr) return;
  // The cursor may stand one column behind the text; from there the next step goes to the start of
  // the following line, and on the last line it stays put.
  if (B.CursorFile.Column <= B.CurrentLine->Length) {
    FileBufferCursorTo(B.CursorFile.Row, B.CursorFile.Column + 1);
  } else if (B.CursorFile.Row < B.LineCount) {
    FileBufferCursorTo(B.CursorFile.Row + 1, 1);
  }
}

VOID FileBufferCursorShow(VOID) {
  Out()->SetCursorPosition(Out(), mFileBuffer.CursorScreen.Column - 1, mFileBuffer.CursorScreen.Row - 1);
}

// Picks the cheapest redraw that suffices: pointer and cursor alone, the cursor's row, or the
// whole text area. The console cursor is hidden while text is drawn, and shown again on each way
// out.
EFI_STATUS FileBufferRedraw(VOID) {
  FileBuffer &B = mFileBuffer;
  BOOLEAN ViewSame = SamePosition(B.FirstVisible, mFileBufferBackup.FirstVisible);
  if (!mTextFullRedraw && !mTextAreaRedraw && !mTextLineRedraw && ViewSame) {
    FileBufferMouseCellDraw();
    FileBufferCursorShow();
    return EFI_SUCCESS;
  }
  Out()->EnableCursor(Out(), FALSE);
  // A changed view shifts the other rows as well, so the single-row path requires the view to be
  // unchanged.
  if (mTextLineRedraw && !mTextAreaRedraw && !mTextFullRedraw && ViewSame) {
    EditorRowClear(B.CursorScreen.Row, mTextEditor.ScreenColumns, mTextEditor.ScreenRows);
    FileBufferLineDraw(B.CurrentLine, B.CursorScreen.Row);
  } else {
    if (B.LineCount == 0) {
      FileBufferMouseCellDraw();
      FileBufferCursorShow();
      Out()->EnableCursor(Out(), TRUE);
      return EFI_SUCCESS;
    }
    // The lookup starts from CurrentLine, so that line must match CursorFile.Row; otherwise the
    // wrong lines would appear.
    EditorLine *Line = FileBufferLineAt((INTN)B.FirstVisible.Row - (INTN)B.CursorFile.Row);
    if (Line == nullptr) {
      Out()->EnableCursor(Out(), TRUE);
      return EFI_LOAD_ERROR;
    }
    UINTN Row = 2;
    for (; Row < mTextEditor.ScreenRows && Line != nullptr; Row++) {
      FileBufferLineDraw(Line, Row);
      ListLink *Next = Line->Link.ForwardLink;
      Line = Next == B.ListHead ? nullptr : CheckedLine(Next);
    }
    // Clears the rows below the last line, which may still show lines from before a deletion or a
    // scroll.
    for (; Row < mTextEditor.ScreenRows; Row++)
      EditorRowClear(Row, mTextEditor.ScreenColumns, mTextEditor.ScreenRows);
  }
  // Drawn after the text, which would otherwise cover the highlighted cell.
  FileBufferMouseCellDraw();
  FileBufferCursorShow();
  mTextAreaRedraw = FALSE;
  mTextLineRedraw = FALSE;
  Out()->EnableCursor(Out(), TRUE);
  return EFI_SUCCESS;
}

// Stores what the redraw compares, not the line list. The name gets its own copy because
// FileBufferNameSet frees the original; if that copy fails, the null name makes the title bar draw
// again.
VOID FileBufferRemember(VOID) {
  FileBuffer &Backup = mFileBufferBackup;
  Backup.MouseScreen = mFileBuffer.MouseScreen;
  if (!TextEquals(Backup.FileName, mFileBuffer.FileName)) {
    EditorPoolFree(Backup.FileName);
    Backup.FileName = EditorTextCopy(mFileBuffer.FileName);
  }
  Backup.CursorFile = mFileBuffer.CursorFile;
  Backup.Kind = mFileBuffer.Kind;
  Backup.FirstVisible = mFileBuffer.FirstVisible;
  Backup.Modified = mFileBuffer.Modified;
  Backup.InsertMode = mFileBuffer.InsertMode;
  Backup.ReadOnly = mFileBuffer.ReadOnly;
}

// Brings the screen up to date after a turn, drawing each bar only if something it displays has
// changed.
VOID TextEditorRedraw(VOID) {
  FileBuffer &B = mFileBuffer;
  FileBuffer &Backup = mFileBufferBackup;
  gBS->Stall(50);
  if (mTextFullRedraw || !TextEquals(B.FileName, Backup.FileName) || B.Kind != Backup.Kind ||
      B.Modified != Backup.Modified || B.ReadOnly != Backup.ReadOnly) {
    TitleBarDraw(B.FileName, B.Kind, B.ReadOnly, B.Modified, mTextEditor.ScreenColumns,
                 mTextEditor.ScreenRows, 0, 0);
    FileBufferCursorShow();
  }
  if (mTextFullRedraw || mStatusBarNeedsDraw || !SamePosition(B.CursorFile, Backup.CursorFile) ||
      B.InsertMode != Backup.InsertMode) {
    StatusBarDraw(mTextEditor.ScreenRows, mTextEditor.ScreenColumns, B.CursorFile.Row, B.CursorFile.Column,
                  B.InsertMode);
    FileBufferCursorShow();
  }
  FileBufferRedraw();
  // Cleared last, because FileBufferRedraw still reads it.
  mTextFullRedraw = FALSE;
}
