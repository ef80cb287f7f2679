// Drawing the statements of a form: one statement, the whole list with its scroll marks,
// the highlight and the help column.
#pragma once

#include "FormLayout.h"
#include "MenuOption.h"

// The menu of the ShowForm call under way and where it is on the screen.
struct FormView {
  LIST_ENTRY Menu;
  MenuOption *Current;  // the highlighted record, or null
  MenuOption *Top;      // the record at the top of the statement rows
  UINTN TopSkip;        // lines of Top above the first statement row
  BOOLEAN Modal;
};

// The help text of the highlighted statement cut into lines, and the page shown.
struct HelpView {
  CHAR16 **Lines;  // owned, each owned
  UINTN Count;
  HelpPaging Paging;
  UINTN Page;
};

// The characters the value column's text may hold.
inline constexpr UINTN ValueTextSize = 1024;

BOOLEAN CanHighlight(MenuOption *Option);
VOID ApplyStatementColour(const MenuOption *Option, BOOLEAN Highlight);
VOID DrawStatementText(const MenuOption *Option, UINTN Column, UINTN Row, CONST CHAR16 *String, UINTN Width,
                       BOOLEAN Highlight);
// Draws the record from its Row: the first HiddenLines lines and the rows below
// BottomRow are counted, not printed. A value that matches no option answers the
// formatter's failure (the corrected value has been handed back).
EFI_STATUS DrawStatement(MenuOption *Option, UINTN IndentWidth, UINTN LeftColumn, UINTN HiddenLines,
                         UINTN BottomRow, BOOLEAN Highlight, BOOLEAN UpdateValueCol);
// The statement rows from the top record down, with the up and down marks.
EFI_STATUS RepaintStatements(FormView &View);
// Draws Previous without and the current record with the highlight, and the key help.
EFI_STATUS RefreshHighlight(FormView &View, MenuOption *Previous);
// Cuts the current record's help again when Recompute is set (page 0); then prints the
// page shown.
EFI_STATUS UpdateHelp(const FormView &View, HelpView &Help, BOOLEAN Recompute);
VOID FreeHelp(HelpView &Help);
