// The look of a form around its statements: the screen area, the title box, the banner
// of the front-page class, the footer with the key help and the browser hot keys, the
// status line marks, the centred dialog of every engine message, and the print routines
// (narrow and wide glyphs, blank fill, clearing) that the display engine draws with.
//
// Widths count display columns: inside a string the mark U+FFF0 makes the following
// characters narrow (one column) and U+FFF1 wide (two columns); the marks take no column
// and text starts narrow.
#pragma once

#include <Protocol/FormDisplay.h>
#include <Protocol/SimpleTextIn.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

#define NARROW_CHAR 0xFFF0
#define WIDE_CHAR 0xFFF1

// Form classes.
#define FORM_CLASS_STANDARD 1
#define FORM_CLASS_FRONT_PAGE 2

// Console attributes of the frame.
#define DIALOG_ATTRIBUTE 0x17       // light grey on blue
#define STATEMENT_ATTRIBUTE 0x70    // black on light grey
#define FRAME_ATTRIBUTE 0x1F        // white on blue
#define KEY_HELP_ATTRIBUTE 0x07     // light grey on black
#define BANNER_ATTRIBUTE 0x71       // blue on light grey
#define HIGHLIGHT_ATTRIBUTE 0x07    // the highlighted line of a dialog
#define CHANGED_ATTRIBUTE 0x0E      // "Configuration changed", yellow on black
#define INPUT_ERROR_ATTRIBUTE 0x0C  // "!!", light red on black

// ShowStatusIndicator kinds.
#define STATUS_INPUT_ERROR 1
#define STATUS_CONFIGURATION_CHANGED 2

// Rows and alignments of the front-page banner.
#define BANNER_ROWS 6
#define BANNER_COLUMNS 3

struct DisplayScreenArea {
  UINTN LeftColumn;
  UINTN RightColumn;  // one past the last column
  UINTN TopRow;
  UINTN BottomRow;  // one past the last row
};

extern "C" {
// The screen area of the form being shown (set by ShowForm).
extern DisplayScreenArea gScreenArea;
// FORM_CLASS_STANDARD or FORM_CLASS_FRONT_PAGE, set by ScanFormSetOpCode.
extern UINT16 gFormClass;
// Footer rows: (browser hot keys) / 3 + 4, set by ShowForm.
extern UINTN gFooterHeight;
// The library's own string package.
extern EFI_HII_HANDLE gDisplayLibStringPackHandle;

// Adds the string package under the image handle, fetches its strings and makes the
// blank buffer; an error status when any of it fails (the image cannot run).
EFI_STATUS EFIAPI CustomizedDisplayLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Removes the package and frees the strings and the blank buffer.
EFI_STATUS EFIAPI CustomizedDisplayLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The string in the platform language, or a new copy of "!" when it is missing. The
// caller frees it; null only when memory runs out.
CHAR16 *EFIAPI FetchText(EFI_STRING_ID Id, EFI_HII_HANDLE HiiHandle);
// (display width + 1) x 2: the bytes of an equally wide narrow string and its terminator.
UINTN EFIAPI GetStringWidth(CONST CHAR16 *String);

// Formats (at most 32,767 characters) and prints at (Column, Row); Column MAX_UINTN
// prints at the cursor. The glyph marks switch the wide attribute bit; when Width is
// more than the printed width, blanks fill up to it (at most 1000). Returns the
// columns printed, fill included.
UINTN EFIAPI PrintCore(UINTN Width, UINTN Column, UINTN Row, CONST CHAR16 *Format, ...);
UINTN EFIAPI PutChar(UINTN Column, UINTN Row, CHAR16 Character);
UINTN EFIAPI PutText(UINTN Column, UINTN Row, CONST CHAR16 *String);
UINTN EFIAPI PutTextPadded(UINTN Column, UINTN Row, CONST CHAR16 *String, UINTN Width);
// Blanks columns LeftColumn .. RightColumn - 1 of rows TopRow .. BottomRow (both
// included) in Attribute; the cursor ends at (LeftColumn, TopRow).
VOID EFIAPI BlankRows(UINTN LeftColumn, UINTN RightColumn, UINTN TopRow, UINTN BottomRow, UINTN Attribute);

// The library's string Id (2 to 19; "" for any other): the engine's save question
// uses ids 15 to 19.
CONST CHAR16 *EFIAPI DisplayLibText(UINTN Id);

// Reads a key, waiting for the console's key event while none is ready.
VOID EFIAPI ReadKeyWaiting(EFI_INPUT_KEY *Key);
// A centred dialog of the lines given (CONST CHAR16 * each, ended by a null pointer);
// waits for one key into Key when Key is not null. A line starting with a blank is
// highlighted, without that blank.
VOID EFIAPI ShowDialog(EFI_INPUT_KEY *Key OPTIONAL, ...);

// Class and banner detection; FormClass is set to standard before the first call of a
// form. A banner cell outside the 6 x 3 table is ignored.
VOID EFIAPI ScanFormSetOpCode(CONST EFI_IFR_OP_HEADER *OpCode);
// Class and banner detection over the form set's own statements, then the form's and
// their nested ones.
VOID EFIAPI ScanFormClass(FormDisplayForm *FormData);
// The banner title id at (Line, Alignment), 0 when none (tests and drawing).
EFI_STRING_ID EFIAPI BannerTitle(UINTN Line, UINTN Alignment);
// The title box, banner and footer box of a form, and the "Configuration changed" mark.
VOID EFIAPI DrawFrame(FormDisplayForm *FormData);
// The key help of the footer for Statement (or none), selected or not.
VOID EFIAPI DrawKeyHelp(FormDisplayForm *FormData, FormDisplayStatement *Statement OPTIONAL,
                        BOOLEAN Selected);
// The browser hot keys' help in the footer, or blanks where they go.
VOID EFIAPI DrawHotKeys(FormDisplayForm *FormData, BOOLEAN Show);
// Kind STATUS_INPUT_ERROR ("!!") or STATUS_CONFIGURATION_CHANGED on the status line.
VOID EFIAPI ShowStatusIndicator(UINTN Kind, BOOLEAN State);
}
