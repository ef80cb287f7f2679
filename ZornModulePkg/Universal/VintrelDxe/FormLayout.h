// The screen regions of a form and the paging of its help column.
#pragma once

#include <Uefi.h>

// Where a form's parts lie on the screen, from its screen area (L, R, T, B), the number
// of hot keys, the form class and the modal flag.
struct FormLayout {
  UINTN Left;
  UINTN Right;
  UINTN Top;
  UINTN Bottom;
  UINTN FooterHeight;     // hot keys / 3 + 4
  UINTN StatementTop;     // ST: the up-arrow row
  UINTN StatementBottom;  // SB: the footer's top border; SB - 1 holds the down arrow
  UINTN FirstRow;         // ST + 1
  UINTN LastRow;          // SB - 2
  UINTN Rows;             // statement rows from FirstRow to LastRow
  UINT16 PromptSpan;
  UINT16 ValueSpan;
  UINT16 HelpSpan;
  UINTN ModalIndent;
  UINTN PromptColumn;  // first column of a top-level prompt
  UINTN ValueColumn;
  UINTN HelpColumn;
  UINTN ArrowColumn;  // the scroll marks' column
};

// EFI_INVALID_PARAMETER when the area does not lie on a Columns x ScreenRows screen, is
// under 3 columns wide or leaves no more than FooterHeight + 10 rows; else the layout.
EFI_STATUS ComputeFormLayout(UINTN Columns, UINTN ScreenRows, UINTN Left, UINTN Right, UINTN Top,
                             UINTN Bottom, UINTN HotKeys, BOOLEAN FrontPage, BOOLEAN Modal,
                             FormLayout *Layout);

// The help column's pages for HelpLines lines in Rows statement rows. One page when the
// text fits; else the first page holds Rows - 1 lines (the last row says "More"), the
// middle pages Rows - 2 (one row each for the up and down "More") and the last one the
// rest. Rows under 3 leave no room between the marks: one line per page then, so that
// every line is still shown.
struct HelpPaging {
  UINTN Pages;
  UINTN PerFirstPage;  // lines on page 0
  UINTN PerPage;       // lines on every later page
};
HelpPaging PageHelp(UINTN HelpLines, UINTN Rows);
// The first help line and the count of lines shown on Page.
VOID HelpPageLines(const HelpPaging &Paging, UINTN HelpLines, UINTN Page, UINTN *First, UINTN *Count);
