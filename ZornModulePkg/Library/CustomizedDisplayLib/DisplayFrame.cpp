// Class and banner detection, the frame of a form and the status line marks.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "DisplayLibInternal.h"

namespace {

// The front page's form set, which is also the class GUID of form sets drawn like it.
EFI_GUID mFrontPageFormSetGuid = {
    0x9E0C30BC, 0x3F06, 0x4BA6, {0x82, 0x88, 0x09, 0x17, 0x9B, 0x85, 0x5D, 0xBE}};
// The GUID of the IFR extension opcodes (labels, banners, classes).
EFI_GUID mIfrExtensionGuid = {0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};

constexpr UINT8 ExtensionBanner = 1;
constexpr UINT8 ExtensionSubclass = 4;
constexpr UINT16 SubclassFrontPage = 2;

// Title ids of the front-page banner, by line and alignment; entries stay until a later
// banner opcode replaces them.
EFI_STRING_ID mBannerData[BANNER_ROWS][BANNER_COLUMNS];

// Built from single bytes, low byte first, since the fields sit at odd offsets in the opcode:
// 0x34, 0x12 gives 0x1234.
UINT16 ReadU16(CONST UINT8 *Bytes) {
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

// Visits each statement before those nested in it, so opcodes are scanned in form order. A null
// ForwardLink means the nested list head was not set up and cannot be walked.
VOID ScanList(LIST_ENTRY *Head) {
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    FormDisplayStatement *Statement = BASE_CR(Link, FormDisplayStatement, Link);
    ScanFormSetOpCode(Statement->OpCode);
    if (Statement->NestedStatements.ForwardLink != NULL) ScanList(&Statement->NestedStatements);
  }
}

// ┌ line ┐ (or └ line ┘) across the area on Row.
VOID BoxLine(UINTN Row, CHAR16 Left, CHAR16 Right) {
  // The corners take the first and last column and the line the rest: in an 80-column area,
  // columns 0, 1 to 78, and 79. The area must be at least two columns wide, as the count is
  // unsigned.
  DisplayScreenArea &A = gScreenArea;
  PutChar(A.LeftColumn, Row, Left);
  PutRepeated(A.LeftColumn + 1, Row, BOXDRAW_HORIZONTAL, A.RightColumn - A.LeftColumn - 2);
  PutChar(A.RightColumn - 1, Row, Right);
}

VOID BoxSides(UINTN Row) {
  PutChar(gScreenArea.LeftColumn, Row, BOXDRAW_VERTICAL);
  PutChar(gScreenArea.RightColumn - 1, Row, BOXDRAW_VERTICAL);
}

}  // namespace

extern "C" {

// The area that the frame, footer and dialogs are drawn in. RightColumn and BottomRow lie one past
// the last cell; zero in either makes ShowDialog take the whole screen.
DisplayScreenArea gScreenArea;
UINT16 gFormClass = FORM_CLASS_STANDARD;
// Rows from the first key-help row to the row above the status line, the footer's lower border
// included. Both the frame and the key-help slots are placed by it.
UINTN gFooterHeight = 4;

// Raises the class to front page or stores a banner title, and never sets the class back;
// ScanFormClass does that before a scan. Each length check covers the bytes read after it, so a
// short opcode is ignored.
VOID EFIAPI ScanFormSetOpCode(CONST EFI_IFR_OP_HEADER *OpCode) {
  if (OpCode == NULL) return;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(OpCode);
  UINTN Length = OpCode->Length;
  if (OpCode->OpCode == EFI_IFR_FORM_SET_OP) {
    if (Length < 18) return;
    EFI_GUID Guid;
    // The GUID is copied out because nothing guarantees its alignment inside the opcode.
    MemCopy(&Guid, Bytes + 2, sizeof(Guid));
    if (CompareGuid(&Guid, &mFrontPageFormSetGuid) || HiiFormSetHasClassGuid(Bytes, &mFrontPageFormSetGuid))
      gFormClass = FORM_CLASS_FRONT_PAGE;
    return;
  }
  if (OpCode->OpCode != EFI_IFR_GUID_OP || Length < 19) return;
  EFI_GUID Guid;
  MemCopy(&Guid, Bytes + 2, sizeof(Guid));
  if (!CompareGuid(&Guid, &mIfrExtensionGuid)) return;
  UINT8 Code = Bytes[18];
  // A banner counts only once the class is already front page, so the opcode that sets the class
  // must be scanned before it. The title id is at byte 19, the line at 21 and the alignment at 23,
  // hence the 24 bytes.
  if (Code == ExtensionBanner && Length >= 24 && gFormClass == FORM_CLASS_FRONT_PAGE) {
    UINT16 Line = ReadU16(Bytes + 21);
    UINT8 Alignment = Bytes[23];
    // Line and alignment come unchecked from the form: only cells of the table are kept.
    if (Line < BANNER_ROWS && Alignment < BANNER_COLUMNS) mBannerData[Line][Alignment] = ReadU16(Bytes + 19);
  } else if (Code == ExtensionSubclass && Length >= 21 && ReadU16(Bytes + 19) == SubclassFrontPage) {
    gFormClass = FORM_CLASS_FRONT_PAGE;
  }
}

// Must run before the frame and key help are drawn, as both choose their layout by gFormClass. The
// form set's own items go first so that the class is known when the form's banners are met.
VOID EFIAPI ScanFormClass(FormDisplayForm *FormData) {
  gFormClass = FORM_CLASS_STANDARD;
  ScanList(&FormData->SetItems);
  ScanList(&FormData->Items);
}

// Returns 0 for a cell outside the table, the same value as for a cell without a title.
EFI_STRING_ID EFIAPI BannerTitle(UINTN Line, UINTN Alignment) {
  return Line < BANNER_ROWS && Alignment < BANNER_COLUMNS ? mBannerData[Line][Alignment] : 0;
}

// Needs gScreenArea and gFormClass to be set. A modal form gets no frame, and its changed mark is
// not touched either.
VOID EFIAPI DrawFrame(FormDisplayForm *FormData) {
  if ((FormData->Flags & FORM_DISPLAY_MODAL) != 0) return;
  DisplayScreenArea &A = gScreenArea;
  UINTN L = A.LeftColumn, R = A.RightColumn, T = A.TopRow, B = A.BottomRow;
  UINTN W = R - L;
  UINTN F = gFooterHeight;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (gFormClass == FORM_CLASS_FRONT_PAGE) {
    // BlankRows leaves the banner attribute set, and the titles below are printed in it.
    BlankRows(L, R, T, T + BANNER_ROWS - 1, BANNER_ATTRIBUTE);
    for (UINTN Line = 0; Line < BANNER_ROWS; Line++) {
      for (UINTN Alignment = 0; Alignment < BANNER_COLUMNS; Alignment++) {
        if (mBannerData[Line][Alignment] == 0) continue;
        zorn::PoolString Text(FetchText(mBannerData[Line][Alignment], FormData->HiiHandle));
        if (!Text) continue;
        // The columns start one in from the left, at a third and at two thirds: 1, 26 and 53 in an
        // area 80 columns wide.
        UINTN Column = Alignment == 0 ? L + 1 : Alignment == 1 ? L + W / 3 : L + 2 * W / 3;
        PutText(Column, T + Line, Text.get());
      }
    }
  } else {
    Out->SetAttribute(Out, FRAME_ATTRIBUTE);
    BoxLine(T, BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT);
    BoxSides(T + 1);
    zorn::PoolString Title(FetchText(FormData->Title, FormData->HiiHandle));
    UINTN TitleWidth = Title ? GetStringWidth(Title.get()) / 2 : 0;
    // TitleWidth is one more than the title's columns. A title of 5 columns in an 80-column area
    // gives (80 - 6) / 2, so it starts at column 37.
    UINTN C = L + R > TitleWidth ? (L + R - TitleWidth) / 2 : L + 1;
    // A title too wide to centre starts right after the left border instead of overwriting it.
    if (C < L + 1) C = L + 1;
    if (C > L + 1) PrintCore(C - L - 1, L + 1, T + 1, u"");
    // Cut and padded to the same width, so the title ends before the right border and remnants of
    // an earlier title are erased.
    if (Title) PrintClipped(C, T + 1, Title.get(), R - 1 - C, R - 1 - C);
    BoxLine(T + 2, BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT);
  }
  if (gFormClass == FORM_CLASS_STANDARD) {
    // With 25 rows and a footer height of 4, the upper border is on row 20, the sides on 21 and
    // 22, the lower border on 23, and row 24 is left to the status marks.
    BoxLine(B - 1 - F, BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT);
    for (UINTN Row = B - F; Row <= B - 3; Row++) BoxSides(Row);
    BoxLine(B - 2, BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT);
  } else {
    // Other classes get a plain strip over the same rows, without a border.
    BlankRows(L, R, B - 1 - F, B - 2, KEY_HELP_ATTRIBUTE);
  }
  ShowStatusIndicator(STATUS_CONFIGURATION_CHANGED, FormData->Modified);
}

// Draws or erases one mark on the area's last row. In 80 columns the input error mark starts at
// column 26 and the changed mark at 52, so each can be switched without touching the other's
// start. An unknown Kind does nothing.
VOID EFIAPI ShowStatusIndicator(UINTN Kind, BOOLEAN State) {
  DisplayScreenArea &A = gScreenArea;
  UINTN W = A.RightColumn - A.LeftColumn;
  CONST CHAR16 *Text;
  UINTN Column;
  UINTN Attribute;
  if (Kind == STATUS_CONFIGURATION_CHANGED) {
    Text = LibText(STR_CHANGED);
    Column = A.LeftColumn + 2 * (W / 3);
    Attribute = CHANGED_ATTRIBUTE;
  } else if (Kind == STATUS_INPUT_ERROR) {
    Text = LibText(STR_INPUT_ERROR);
    Column = A.LeftColumn + W / 3;
    Attribute = INPUT_ERROR_ATTRIBUTE;
  } else {
    return;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Row = A.BottomRow - 1;
  if (State) {
    Out->SetAttribute(Out, Attribute);
    PutText(Column, Row, Text);
  } else {
    // The whole mark is blanked, not only its first two columns.
    Out->SetAttribute(Out, 0x00);
    // Undoes the formula of GetStringWidth to get the text's columns: 7 columns measure 16, and 16
    // / 2 - 1 is 7 again.
    PrintCore(GetStringWidth(Text) / 2 - 1, Column, Row, u"");
  }
}
}
