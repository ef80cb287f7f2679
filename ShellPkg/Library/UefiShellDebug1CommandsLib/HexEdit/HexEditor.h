// The hex editor's state and the routines its parts share: the buffer image (lines of
// 16 bytes, cursor, selection, drawing), the three sources (file, disk blocks, memory)
// and the command with its menus.
#pragma once

#include <Protocol/CpuIo2.h>
#include <Protocol/SimpleTextInEx.h>

#include "../EditorBars/EditorBars.h"

constexpr UINTN kHexLineSignature = 0x6C6C6565;  // "eell"
constexpr UINTN kHexLineBytes = 16;

struct HexLine {
  UINTN Signature;
  UINT8 Bytes[kHexLineBytes];
  UINTN Size;
  ListLink Link;
};

struct BufferImage {
  ListLink *ListHead;
  HexLine *FirstLine;
  UINTN LineCount;
  HexLine *CurrentLine;
  EditorPosition CursorScreen;
  EditorPosition MouseScreen;
  EditorPosition CursorByte;  // Row: the 1-based line; Column: the 1-based byte
  UINTN TopLine;
  BOOLEAN HighNibble;
  BOOLEAN Modified;
  UINT32 Kind;
};

struct FileImage {
  CHAR16 *FileName;
  UINTN Size;
  BOOLEAN ReadOnly;
};

struct DiskImage {
  CHAR16 *Name;
  UINTN BlockSize;
  UINTN Size;     // blocks
  UINT64 Offset;  // first block
};

struct MemImage {
  EFI_CPU_IO2_PROTOCOL *IoFncs;
  UINT64 Offset;
  UINTN Size;
};

// What the title bar and the refresh compare against: the state at the start of a turn.
struct BufferImageBackup {
  EditorPosition MouseScreen;
  EditorPosition CursorByte;
  UINTN TopLine;
  BOOLEAN HighNibble;
  BOOLEAN Modified;
  UINT32 Kind;
  BOOLEAN ReadOnly;
  CHAR16 *FileName;
  CHAR16 *DiskName;
  UINT64 DiskOffset;
  UINTN DiskSize;
  UINT64 MemOffset;
  UINTN MemSize;
};

struct HexEditorState {
  BufferImage *Image;
  UINT32 Colors;
  UINTN ScreenRows;
  UINTN ScreenColumns;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Keys;
  BOOLEAN MouseSupported;
  VOID *Pointer;  // EFI_SIMPLE_POINTER_PROTOCOL
  INT32 PointerAccumX;
  INT32 PointerAccumY;
  UINTN SelectStart;  // 1-based byte positions, 0 for none
  UINTN SelectEnd;
};

struct HexClipBoard {
  UINT8 *Buffer;
  UINTN Size;
};

extern BufferImage mBufferImage;
extern BufferImageBackup mBufferImageBackup;
extern FileImage mFileImage;
extern DiskImage mDiskImage;
extern MemImage mMemImage;
extern HexEditorState mHexEditor;
extern HexClipBoard mClipBoard;
extern BOOLEAN mHexFullRedraw;
extern BOOLEAN mHexAreaRedraw;
extern BOOLEAN mHexLineRedraw;
extern BOOLEAN mHexMouseMoved;
extern BOOLEAN mHexMouseCellRedraw;
extern UINTN mHexSelectionBefore[2];

inline HexLine *HexLineOfLink(ListLink *Link) {
  return BASE_CR(Link, HexLine, Link);
}

EFI_STATUS HexBytesToLines(CONST UINT8 *Buffer, UINTN Count);
EFI_STATUS HexLinesToBytes(UINT8 *Buffer, UINTN Count);
UINTN HexTotalSize(VOID);
HexLine *HexLineAppend(VOID);
VOID HexLinesFree(VOID);
HexLine *HexLineAt(INTN Offset);
VOID HexCursorTo(UINTN Row, UINTN Column, BOOLEAN HighNibble);
VOID HexColumnToByte(UINTN ScreenColumn, UINTN *Byte, BOOLEAN *High);
EFI_STATUS HexKeyHandle(CONST EFI_INPUT_KEY *Key);
EFI_STATUS HexBytesDelete(UINTN Position, UINTN Count, UINT8 *Out);
EFI_STATUS HexAreaRedraw(VOID);
VOID HexCursorShow(VOID);
VOID HexRemember(VOID);
// The cursor's 1-based byte position in the buffer.
UINTN HexCursorPosition(VOID);
// The common end of every successful read.
EFI_STATUS HexReadFinish(BOOLEAN Quiet);

EFI_STATUS HexImageRead(CONST CHAR16 *FileName, CONST CHAR16 *DiskName, UINT64 DiskOffset, UINTN DiskSize,
                        UINT64 MemOffset, UINTN MemSize, UINT32 Kind, BOOLEAN Quiet);
EFI_STATUS HexImageSave(CONST CHAR16 *FileName, CONST CHAR16 *DiskName, UINT64 DiskOffset, UINTN DiskSize,
                        UINT64 MemOffset, UINTN MemSize);
EFI_STATUS FileImageRead(CONST CHAR16 *FileName, BOOLEAN Quiet);
EFI_STATUS DiskImageRead(CONST CHAR16 *DeviceName, UINT64 Offset, UINTN Size, BOOLEAN Quiet);
EFI_STATUS MemImageRead(UINT64 Offset, UINTN Size, BOOLEAN Quiet);
