// The text editor's state and the routines its parts share: the file buffer (lines,
// cursor, view, loading, writing, drawing) and the command with its keys and menus.
#pragma once

#include <Library/BaseLib.h>
#include <Protocol/SimpleTextInEx.h>

#include "../EditorBars/EditorBars.h"

// Declares the line list, the buffer and the editor state that the file buffer and the command
// share. A line records the ending it was read with, so a file with mixed endings keeps them on
// saving; EndingNone makes the writer reuse the latest ending before it.
enum EditorLineEnding : UINT32 { EndingNone = 0, EndingLf = 1, EndingCr = 2, EndingCrLf = 3, EndingLfCr = 4 };

constexpr UINTN kEditorLineSignature = 0x6C6C6565;  // "eell"

// Owns Text, which has a terminator at Text[Length]. Length and Capacity count characters and
// leave the terminator out.
struct EditorLine {
  UINTN Signature;
  CHAR16 *Text;
  UINTN Length;
  UINTN Capacity;
  UINT32 Ending;
  // Embedded in the line, so LineOfLink can get from a list entry back to its line without a
  // separate node.
  ListLink Link;
};

// Positions count from 1. Code that links or unlinks a line must also keep LineCount, FirstLine
// and CurrentLine right.
struct FileBuffer {
  CHAR16 *FileName;
  UINT32 Kind;
  // Allocated separately and not part of a line; a walk ends on returning to it.
  ListLink *ListHead;
  EditorLine *FirstLine;
  UINTN LineCount;
  EditorPosition CursorScreen;
  EditorPosition CursorFile;
  EditorPosition MouseScreen;
  EditorPosition FirstVisible;
  BOOLEAN Modified;
  BOOLEAN InsertMode;
  BOOLEAN ReadOnly;
  EditorLine *CurrentLine;
};

struct TextEditorState {
  FileBuffer *Buffer;
  UINT32 Colors;
  UINTN ScreenRows;
  UINTN ScreenColumns;
  // Owned by the editor, outside the buffer's list, and freed by FileBufferCleanup.
  EditorLine *ClipLine;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Keys;
  BOOLEAN MouseSupported;
  VOID *Pointer;  // EFI_SIMPLE_POINTER_PROTOCOL
  INT32 PointerAccumX;
  INT32 PointerAccumY;
};

extern FileBuffer mFileBuffer;
extern FileBuffer mFileBufferBackup;
extern TextEditorState mTextEditor;
extern BOOLEAN mTextFullRedraw;
extern BOOLEAN mTextAreaRedraw;
extern BOOLEAN mTextLineRedraw;
extern BOOLEAN mMouseMoved;
extern BOOLEAN mMouseCellRedraw;

inline EditorLine *LineOfLink(ListLink *Link) {
  return BASE_CR(Link, EditorLine, Link);
}

EFI_STATUS FileBufferInit(VOID);
EFI_STATUS FileBufferCleanup(VOID);
EFI_STATUS FileBufferLinesFree(VOID);
EFI_STATUS FileBufferNameSet(CONST CHAR16 *Name);
EFI_STATUS FileBufferLoad(CONST CHAR16 *Name, BOOLEAN Quiet);
EFI_STATUS FileBufferWrite(CONST CHAR16 *Name);
EditorLine *FileBufferLineAppend(VOID);
EditorLine *EditorLineNew(CONST CHAR16 *Text, UINTN Length);
VOID EditorLineFree(EditorLine *Line);
EditorLine *FileBufferLineAt(INTN Offset);
VOID LineCharDelete(EditorLine *Line, UINTN Position);
EFI_STATUS LineAppendText(EditorLine *Line, EditorLine *Source);
VOID FileBufferCursorTo(UINTN Row, UINTN Column);
VOID FileBufferCursorLeft(VOID);
VOID FileBufferCursorRight(VOID);
VOID FileBufferCursorShow(VOID);
EFI_STATUS FileBufferRedraw(VOID);
VOID FileBufferRemember(VOID);
VOID TextEditorRedraw(VOID);
