// The display interface: ShowForm (the browser's message, the form drawn and its key
// loop), EndDisplay and ConfirmSave.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "KeyLoop.h"
#include "QuestionInput.h"
#include "SavedHighlight.h"
#include "Vintrel.h"

namespace {

UINTN HotKeyCount(FormDisplayForm *FormData) {
  UINTN Count = 0;
  for (LIST_ENTRY *Link = FormData->KeyList.ForwardLink; Link != &FormData->KeyList && Link != NULL;
       Link = Link->ForwardLink)
    Count++;
  return Count;
}

// The screen area of the form and its regions: the whole screen, or the form's own
// dimensions when they fit on it and leave room for the footer and the statements.
EFI_STATUS SetScreenArea(FormDisplayForm *FormData) {
  UINTN Columns = 80;
  UINTN Rows = 25;
  gST->ConOut->QueryMode(gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, &Columns, &Rows);
  DisplayScreenArea Area = {0, Columns, 0, Rows};
  EFI_SCREEN_DESCRIPTOR *D = FormData->ScreenDimensions;
  if (D != NULL) Area = {D->LeftColumn, D->RightColumn, D->TopRow, D->BottomRow};
  EFI_STATUS Status =
      ComputeFormLayout(Columns, Rows, Area.LeftColumn, Area.RightColumn, Area.TopRow, Area.BottomRow,
                        HotKeyCount(FormData), FALSE, (FormData->Flags & FORM_DISPLAY_MODAL) != 0, &gLayout);
  if (EFI_ERROR(Status)) return Status;
  gScreenArea = Area;
  gFooterHeight = gLayout.FooterHeight;
  return EFI_SUCCESS;
}

// The text of a hot key's confirmation: each action of the key in order, joined by
// " and ", then "?".
zorn::PoolString HotKeyQuestion(UINT32 Action) {
  static constexpr UINT32 Bits[] = {ActionDiscard, ActionDefault, ActionSubmit, ActionReset, ActionExit};
  static constexpr EFI_STRING_ID First[] = {STR_ENGINE_CONFIRM_DISCARD, STR_ENGINE_CONFIRM_DEFAULT,
                                            STR_ENGINE_CONFIRM_SUBMIT, STR_ENGINE_CONFIRM_RESET,
                                            STR_ENGINE_CONFIRM_EXIT};
  static constexpr EFI_STRING_ID Later[] = {STR_ENGINE_CONFIRM_DISCARD, STR_ENGINE_CONFIRM_DEFAULT_LOWER,
                                            STR_ENGINE_CONFIRM_SUBMIT_LOWER, STR_ENGINE_CONFIRM_RESET_LOWER,
                                            STR_ENGINE_CONFIRM_EXIT_LOWER};
  UINTN Length = StrLen(EngineText(STR_ENGINE_CONFIRM_END));
  for (UINTN I = 0; I < 5; I++) {
    if ((Action & Bits[I]) != 0)
      Length += StrLen(EngineText(First[I])) + StrLen(EngineText(STR_ENGINE_CONFIRM_AND)) +
                StrLen(EngineText(Later[I]));
  }
  zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(Length + 1);
  if (!Text) return Text;
  BOOLEAN Any = FALSE;
  for (UINTN I = 0; I < 5; I++) {
    if ((Action & Bits[I]) == 0) continue;
    if (Any) WideAppendChecked(Text.get(), Length + 1, EngineText(STR_ENGINE_CONFIRM_AND));
    WideAppendChecked(Text.get(), Length + 1, EngineText(Any ? Later[I] : First[I]));
    Any = TRUE;
  }
  WideAppendChecked(Text.get(), Length + 1, EngineText(STR_ENGINE_CONFIRM_END));
  return Text;
}

BOOLEAN SameLetter(CHAR16 Typed, CONST CHAR16 *Text) {
  return Text[0] != 0 && (CHAR16)(Typed | 0x20) == (CHAR16)(Text[0] | 0x20);
}

// The rows between the title (or banner) and the footer, as a form without statements
// shows them: nothing but the statement colour.
VOID ClearStatementArea(FormDisplayForm *FormData) {
  DisplayScreenArea &A = gScreenArea;
  BOOLEAN Modal = (FormData->Flags & FORM_DISPLAY_MODAL) != 0;
  UINTN Top = Modal ? A.TopRow : gLayout.StatementTop;
  UINTN Bottom = Modal ? A.BottomRow : gLayout.StatementBottom;
  if (Bottom > Top) BlankRows(A.LeftColumn, A.RightColumn, Top, Bottom - 1, STATEMENT_ATTRIBUTE);
}

}  // namespace

// Asks before a hot key whose action discards, loads defaults, submits, resets or exits.
BOOLEAN ConfirmHotKey(UINT32 Action) {
  if ((Action & 0x1F) == 0) return TRUE;
  zorn::PoolString Question = HotKeyQuestion(Action);
  if (!Question) return FALSE;
  CONST CHAR16 *Empty = EngineText(STR_ENGINE_EMPTY_LINE);
  for (;;) {
    EFI_INPUT_KEY Key = {};
    ShowDialog(&Key, Empty, Question.get(), EngineText(STR_ENGINE_CONFIRM_PROMPT), Empty, NULL);
    if (Key.ScanCode == SCAN_ESC) return FALSE;
    if (SameLetter(Key.UnicodeChar, EngineText(STR_ENGINE_KEY_YES))) return TRUE;
    if (SameLetter(Key.UnicodeChar, EngineText(STR_ENGINE_KEY_NO))) return FALSE;
  }
}

extern "C" {

FormDisplayForm *gFormData = NULL;
FormLayout gLayout = {};
EFI_HII_HANDLE gLastFormHandle = NULL;
EFI_GUID gLastFormSetGuid = {};
FormDisplayUserInput *gUserInput = NULL;
BOOLEAN gFirstDisplay = TRUE;

EFI_STATUS EFIAPI EngineShowForm(FormDisplayForm *FormData, FormDisplayUserInput *UserInput) {
  if (FormData == NULL) return EFI_INVALID_PARAMETER;
  ForgetPasswordString();
  gFormData = FormData;
  gUserInput = UserInput;
  BrowserStatusMessage(FormData, UserInput);
  if (FormData->Outcome != 0) return EFI_SUCCESS;
  if (UserInput == NULL) return EFI_INVALID_PARAMETER;

  EFI_STATUS Status = SetScreenArea(FormData);
  if (EFI_ERROR(Status)) return Status;
  ScanFormClass(FormData);
  // The banner of the front-page class moves the statements down; the area passed above.
  ComputeFormLayout(gScreenArea.RightColumn, gScreenArea.BottomRow, gScreenArea.LeftColumn,
                    gScreenArea.RightColumn, gScreenArea.TopRow, gScreenArea.BottomRow, HotKeyCount(FormData),
                    gFormClass == FORM_CLASS_FRONT_PAGE, (FormData->Flags & FORM_DISPLAY_MODAL) != 0,
                    &gLayout);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (gFirstDisplay || (FormData->Flags & FORM_DISPLAY_MODAL) != 0) {
    Out->SetAttribute(Out, KEY_HELP_ATTRIBUTE);
    BlankRows(0, gScreenArea.RightColumn, 0, gScreenArea.BottomRow, 0x00);
    gFirstDisplay = FALSE;
  }
  DrawFrame(FormData);
  ClearStatementArea(FormData);

  FormView View = {};
  View.Modal = (FormData->Flags & FORM_DISPLAY_MODAL) != 0;
  HelpView Help = {};
  zorn::ScopeExit Release([&] {
    FreeMenu(&View.Menu);
    FreeHelp(Help);
    gLastFormHandle = FormData->HiiHandle;
    gLastFormSetGuid = FormData->FormSetGuid;
    Out->SetAttribute(Out, KEY_HELP_ATTRIBUTE);
  });
  Status = BuildMenu(&View.Menu, FormData, gLayout);
  if (EFI_ERROR(Status)) return Status;
  ChooseHighlightAndTop(View, FormData, UserInput, gLayout.Rows);
  Status = RepaintStatements(View);
  // A value that matched no option was corrected and handed back: the browser applies
  // it and shows the form again.
  if (EFI_ERROR(Status)) return gRestoreHighlight ? EFI_SUCCESS : Status;
  Status = RefreshHighlight(View, NULL);
  if (EFI_ERROR(Status)) return gRestoreHighlight ? EFI_SUCCESS : Status;
  Status = UpdateHelp(View, Help, TRUE);
  if (EFI_ERROR(Status)) return Status;
  return RunFormKeys(View, Help, FormData, UserInput);
}

VOID EFIAPI EngineEndDisplay(VOID) {
  ForgetPasswordString();
  gST->ConOut->SetAttribute(gST->ConOut, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  gST->ConOut->ClearScreen(gST->ConOut);
  gFirstDisplay = TRUE;
}

UINTN EFIAPI EngineConfirmSave(VOID) {
  EFI_INPUT_KEY Key = {};
  gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  CONST CHAR16 *Empty = DisplayLibText(15);
  for (;;) {
    ShowDialog(&Key, Empty, DisplayLibText(18), DisplayLibText(19), Empty, NULL);
    if (Key.ScanCode == SCAN_ESC) return ActionNone;
    // The yes key is tested first, so it wins where both start with the same letter.
    if (SameLetter(Key.UnicodeChar, DisplayLibText(16))) return ActionSubmit;
    if (SameLetter(Key.UnicodeChar, DisplayLibText(17))) return ActionDiscard;
  }
}
}
