// The screen regions of a form and the paging of its help column.
#include "FormLayout.h"

namespace {
constexpr UINTN FooterBase = 4;
constexpr UINTN MinimumBodyRows = 10;
constexpr UINTN TitleRows = 3;
constexpr UINTN BannerRows = 6;
}  // namespace

EFI_STATUS ComputeFormLayout(UINTN Columns, UINTN ScreenRows, UINTN Left, UINTN Right, UINTN Top,
                             UINTN Bottom, UINTN HotKeys, BOOLEAN FrontPage, BOOLEAN Modal,
                             FormLayout *Layout) {
  if (Layout == NULL) return EFI_INVALID_PARAMETER;
  UINTN Footer = HotKeys / 3 + FooterBase;
  if (Right > Columns || Bottom > ScreenRows || Left >= Right || Top >= Bottom || Right - Left < 3 ||
      Bottom - Top <= Footer + MinimumBodyRows)
    return EFI_INVALID_PARAMETER;
  FormLayout &L = *Layout;
  L.Left = Left;
  L.Right = Right;
  L.Top = Top;
  L.Bottom = Bottom;
  L.FooterHeight = Footer;
  L.StatementTop = Top + (FrontPage ? BannerRows : TitleRows);
  L.StatementBottom = Bottom - 1 - Footer;
  L.FirstRow = L.StatementTop + 1;
  L.LastRow = L.StatementBottom - 2;
  // The area test keeps SB - 2 at or above ST + 1: B - T >= F + 11 gives SB - ST >= 4
  // even with the banner's six rows.
  L.Rows = L.LastRow - L.FirstRow + 1;
  UINTN W = Right - Left;
  L.PromptSpan = (UINT16)(W - 2 * (W / 3) - 1);
  L.ValueSpan = (UINT16)(W / 3 + 1);
  // Under 9 columns the help column has no room left; it is empty then.
  L.HelpSpan = (UINT16)(W / 3 >= 3 ? W / 3 - 3 : 0);
  L.ModalIndent = W / 6;
  UINTN Indent = Modal ? L.ModalIndent : 0;
  L.PromptColumn = Left + 3 + Indent;
  L.ValueColumn = Left + L.PromptSpan + 3 + Indent;
  L.HelpColumn = Right - L.HelpSpan;
  L.ArrowColumn = Left + L.ValueSpan + L.PromptSpan + 1;
  return EFI_SUCCESS;
}

HelpPaging PageHelp(UINTN HelpLines, UINTN Rows) {
  if (HelpLines <= Rows) return {1, HelpLines, HelpLines};
  UINTN First = Rows > 1 ? Rows - 1 : 1;
  UINTN Per = Rows > 2 ? Rows - 2 : 1;
  UINTN Rest = HelpLines > First ? HelpLines - First : 0;
  return {1 + (Rest + Per - 1) / Per, First, Per};
}

VOID HelpPageLines(const HelpPaging &Paging, UINTN HelpLines, UINTN Page, UINTN *First, UINTN *Count) {
  UINTN Start = Page == 0 ? 0 : Paging.PerFirstPage + (Page - 1) * Paging.PerPage;
  UINTN Size = Page == 0 ? Paging.PerFirstPage : Paging.PerPage;
  if (Page >= Paging.Pages || Start >= HelpLines) {
    *First = HelpLines;
    *Count = 0;
    return;
  }
  *First = Start;
  *Count = HelpLines - Start < Size ? HelpLines - Start : Size;
}
