// Screen furniture shared by the two full-screen editors: the title bar on the first
// row, the status bar and the question bar on the last row, the function-key and
// Ctrl-key menus, the help screen and a few small helpers. One editor runs at a time,
// so the bars keep their state in module variables.
#pragma once

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/SimpleTextInEx.h>

#include "../Debug1Commands.h"

// What the title bar describes.
enum EditorBufferKind : UINT32 {
  BufferKindNone = 0,
  BufferKindAscii = 1,
  BufferKindUnicode = 2,
  BufferKindDisk = 3,
  BufferKindMemory = 4,
  BufferKindFile = 5
};

struct EditorPosition {
  UINTN Row;
  UINTN Column;
};

typedef EFI_STATUS (*EditorMenuFunction)(VOID);

struct EditorMenuItem {
  UINT16 NameToken;
  UINT16 KeyToken;
  EditorMenuFunction Function;
};

// Index n is Ctrl with the n-th letter (1 = A); null where no function is bound.
typedef EditorMenuFunction EditorCtrlKeyTable[27];

// A valid shift state with some modifier pressed.
constexpr UINT32 kShiftStateValidOnly = 0x80000000u;
// Modifiers other than Shift: Ctrl, Alt, logo, menu and SysRq.
constexpr UINT32 kNonShiftModifiers = 0x7FFFFFFCu;

// The attribute with foreground and background exchanged (blink and bright background
// bits dropped).
UINTN EditorSwappedAttribute(UINTN Attribute);
// TRUE when the key carries a valid shift state with Ctrl, Alt, logo, menu or SysRq
// held. Shift alone does not count: it is how capitals and symbols are typed.
BOOLEAN EditorKeyHasCommandModifier(CONST EFI_KEY_DATA *Key);

VOID EditorRowClear(UINTN Row, UINTN LastColumn, UINTN LastRow);

EFI_STATUS TitleBarInit(CONST CHAR16 *Title);
EFI_STATUS TitleBarDraw(CONST CHAR16 *FileName, UINT32 Kind, BOOLEAN ReadOnly, BOOLEAN Modified,
                        UINTN LastColumn, UINTN LastRow, UINTN Offset, UINTN Size);
VOID TitleBarCleanup(VOID);

extern BOOLEAN mStatusBarNeedsDraw;
EFI_STATUS StatusBarInit(VOID);
EFI_STATUS StatusBarMessageSet(CONST CHAR16 *Text);
CONST CHAR16 *StatusBarMessage(VOID);
EFI_STATUS StatusBarDraw(UINTN LastRow, UINTN LastColumn, UINTN FileRow, UINTN FileColumn,
                         BOOLEAN InsertMode);
VOID StatusBarCleanup(VOID);

extern CHAR16 *mInputBarText;
VOID InputBarInit(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Keys);
EFI_STATUS InputBarPromptSet(CONST CHAR16 *Prompt);
EFI_STATUS InputBarLimitSet(UINTN Limit);
EFI_STATUS InputBarRead(UINTN LastRow, UINTN LastColumn);
VOID InputBarCleanup(VOID);

extern CONST EditorMenuFunction *mMenuBarCtrlKeys;
EFI_STATUS MenuBarInit(CONST EditorMenuItem *Items);
VOID MenuBarCleanup(VOID);
EFI_STATUS MenuBarFunctionKeyDispatch(CONST EFI_INPUT_KEY *Key);
EFI_STATUS MenuBarCtrlKeyDispatch(CONST EFI_KEY_DATA *KeyData);

BOOLEAN EditorFileNameValid(CONST CHAR16 *Name);
CHAR16 *EditorDefaultFileName(CONST CHAR16 *Extension);
// Shows the help rows (ids ending with 0) from screen row 2 and waits for Ctrl-W.
VOID EditorHelpScreenShow(CONST EFI_STRING_ID *List, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Keys);
// Frees Buffer unless it is null (the pool routine refuses null).
inline VOID EditorPoolFree(VOID *Buffer) {
  if (Buffer != nullptr) PoolFree(Buffer);
}
// Line lists of the editors. The library's list routines check the whole ring on every
// call, which makes building a list of n lines cost n squared, and they refuse rings of
// more than a million links, which a large file can have; these do the links directly.
inline VOID EditorLinkInsertAfter(ListLink *Anchor, ListLink *Link) {
  Link->BackLink = Anchor;
  Link->ForwardLink = Anchor->ForwardLink;
  Anchor->ForwardLink->BackLink = Link;
  Anchor->ForwardLink = Link;
}
inline VOID EditorLinkInsertBefore(ListLink *Anchor, ListLink *Link) {
  EditorLinkInsertAfter(Anchor->BackLink, Link);
}
inline VOID EditorLinkRemove(ListLink *Link) {
  Link->BackLink->ForwardLink = Link->ForwardLink;
  Link->ForwardLink->BackLink = Link->BackLink;
  Link->ForwardLink = Link;
  Link->BackLink = Link;
}
// A copy of Text in pool memory, or null.
CHAR16 *EditorTextCopy(CONST CHAR16 *Text);
// Asks Prompt with answers up to Limit characters. EFI_NOT_READY when cancelled.
EFI_STATUS EditorAsk(CONST CHAR16 *Prompt, UINTN Limit, UINTN LastRow, UINTN LastColumn);
// Asks a yes/no question until one of the Allowed letters (upper case) is typed; the
// letter, or 0 for ESC (and for a question that could not be set up).
CHAR16 EditorAskChoice(CONST CHAR16 *Prompt, CONST CHAR16 *Allowed, UINTN LastRow, UINTN LastColumn);
// Pointer movement (in the device's counts) turned into whole screen cells over Cells
// cells; Accum keeps the remainder between calls.
INT32 EditorPointerCells(INT32 *Accum, INT32 Movement, UINTN Cells, UINT64 Resolution);
