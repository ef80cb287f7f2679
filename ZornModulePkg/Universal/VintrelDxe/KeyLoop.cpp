// The key loop of a drawn form: each key becomes a screen operation, the operation
// moves the highlight, selects the statement or leaves, and the form is drawn again:
// the whole list when it scrolled, else only the two records whose highlight changed.
#include <Library/BaseLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "KeyLoop.h"
#include "SavedHighlight.h"
#include "Vintrel.h"

namespace {

// Runs the keyboard side of a form that is already on the screen. Each round of Run paints what
// the last key changed, reads keys until one gives an operation, and applies it to the highlight,
// the help page or the question. ReadOperation and Apply both answer TRUE when the loop is to end.
// What needs painting is noted in Full, Moved and HelpOnly, which the next Draw reads and clears.
// A drawing error ends the loop with its status; every other way out answers success.
enum ScreenOperation : UINT32 {
  OpNone = 0,
  OpSelect = 1,
  OpUp = 2,
  OpDown = 3,
  OpLeft = 4,
  OpRight = 5,
  OpReset = 6,
  OpPageUp = 8,
  OpPageDown = 9,
  OpHotKey = 10,
};

struct ScanOperation {
  UINT16 ScanCode;
  ScreenOperation Operation;
};

// This table is searched before the form's hot keys, so a scan code listed here never reaches a
// hot key.
constexpr ScanOperation ScanTable[] = {
    {SCAN_UP, OpUp},     {SCAN_DOWN, OpDown}, {SCAN_PAGE_UP, OpPageUp}, {SCAN_PAGE_DOWN, OpPageDown},
    {SCAN_ESC, OpReset}, {SCAN_LEFT, OpLeft}, {SCAN_RIGHT, OpRight},
};

BrowserHotKey *FindHotKey(FormDisplayForm *FormData, UINT16 ScanCode) {
  // A null link ends the walk like the list head does, so a zeroed list counts as empty. The first
  // entry with the scan code wins, and entries without a key are passed over.
  for (LIST_ENTRY *Link = FormData->KeyList.ForwardLink; Link != &FormData->KeyList && Link != NULL;
       Link = Link->ForwardLink) {
    BrowserHotKey *HotKey = BASE_CR(Link, BrowserHotKey, Link);
    if (HotKey->Key != NULL && HotKey->Key->ScanCode == ScanCode) return HotKey;
  }
  return NULL;
}

BOOLEAN IsDateOrTimeRecord(const MenuOption *Option) {
  UINT8 Op = Option->Statement->OpCode->OpCode;
  return Op == EFI_IFR_DATE_OP || Op == EFI_IFR_TIME_OP;
}

BOOLEAN Editable(const MenuOption *Option) {
  return Option != NULL && !Option->Dimmed && !Option->NoEdit;
}

// The step of a numeric question, 0 for a numeric too short to hold it.
UINT64 NumericStep(const MenuOption *Option) {
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Op);
  constexpr UINTN DataOffset = OFFSET_OF(EFI_IFR_NUMERIC, data);
  if (Op->Length < DataOffset) return 0;
  // The flags byte lies just before the data, and its size bits give values of 1, 2, 4 or 8 bytes.
  // Minimum, maximum and step follow each other at that size, so with 2-byte values the step is 4
  // bytes into the data and the opcode has to hold 6 bytes there. The step is put together low
  // byte first.
  UINTN Size = (UINTN)1 << (Bytes[DataOffset - 1] & EFI_IFR_NUMERIC_SIZE);
  if (Op->Length < DataOffset + 3 * Size) return 0;
  UINT64 Step = 0;
  for (UINTN I = 0; I < Size; I++) Step |= (UINT64)Bytes[DataOffset + 2 * Size + I] << (8 * I);
  return Step;
}

MenuOption *Neighbour(const FormView &View, const MenuOption *Option, BOOLEAN Upward) {
  LIST_ENTRY *Link = Upward ? Option->Link.BackLink : Option->Link.ForwardLink;
  return Link == &View.Menu ? NULL : MenuOptionFromLink(Link);
}

MenuOption *FirstFieldOf(const FormView &View, MenuOption *Option) {
  // The fields of one question are neighbouring records with the same Statement, so walking back
  // until the statement changes finds the first: from a date's third field over the second to
  // field 0. A null record comes back as null.
  for (MenuOption *Before = Option != NULL ? Neighbour(View, Option, TRUE) : NULL;
       Before != NULL && Before->Statement == Option->Statement; Before = Neighbour(View, Option, TRUE))
    Option = Before;
  return Option;
}

class KeyLoop {
 public:
  KeyLoop(FormView &View, HelpView &Help, FormDisplayForm *FormData, FormDisplayUserInput *UserInput)
      : View(View), Help(Help), Form(FormData), Input(UserInput) {}

  // The form is drawn with its highlight and help when the loop starts.
  EFI_STATUS Run() {
    Previous = View.Current;
    for (BOOLEAN Drawn = TRUE;; Drawn = FALSE) {
      EFI_STATUS Status = Drawn ? EFI_SUCCESS : Draw();
      if (EFI_ERROR(Status)) return Status;
      ScreenOperation Operation = OpNone;
      BrowserHotKey *HotKey = NULL;
      if (ReadOperation(&Operation, &HotKey)) return EFI_SUCCESS;
      if (Apply(Operation, HotKey)) return EFI_SUCCESS;
    }
  }

 private:
  FormView &View;
  HelpView &Help;
  FormDisplayForm *Form;
  FormDisplayUserInput *Input;
  // The record that was current at the last full Draw; a difference from View.Current means the
  // highlight has to move.
  MenuOption *Previous = NULL;
  // Asks for a repaint of the whole list. The move functions are given its address so that they
  // can ask for one too.
  BOOLEAN Full = FALSE;
  BOOLEAN Moved = FALSE;
  // Set when only another help page is to be shown.
  BOOLEAN HelpOnly = FALSE;

  BOOLEAN Empty() const { return View.Menu.ForwardLink == &View.Menu; }

  // The list when it scrolled, the highlight, and the help when it moved.
  EFI_STATUS Draw() {
    // Turning a help page leaves the list and the highlight alone. Going on to the normal path
    // could cut the help again, and that would put the page back to 0.
    if (HelpOnly) {
      HelpOnly = FALSE;
      return View.Modal ? EFI_SUCCESS : UpdateHelp(View, Help, FALSE);
    }
    EFI_STATUS Status = EFI_SUCCESS;
    if (Full) Status = RepaintStatements(View);
    if (EFI_ERROR(Status)) return Status;
    // After a full repaint there is no old highlight left to remove, so no previous record is
    // passed; the call still draws the key help.
    Status = RefreshHighlight(View, Full ? NULL : Previous);
    if (EFI_ERROR(Status)) return Status;
    if (!View.Modal && (Full || Moved || Previous != View.Current)) Status = UpdateHelp(View, Help, TRUE);
    Previous = View.Current;
    Full = FALSE;
    Moved = FALSE;
    return Status;
  }

  // Reads until a key gives an operation. TRUE when the loop is to end (refresh).
  BOOLEAN ReadOperation(ScreenOperation *Operation, BrowserHotKey **HotKey) {
    for (;;) {
      EFI_INPUT_KEY Key = {};
      EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
      // Waiting happens only when no key is pending. The refresh event comes second in the array,
      // so a form without one simply waits on one event fewer, and index 1 means the refresh
      // fired.
      if (Status == EFI_NOT_READY) {
        EFI_EVENT Events[2] = {gST->ConIn->WaitForKey, Form->Refresh};
        UINTN Index = 0;
        Status = gBS->WaitForEvent(Form->Refresh != NULL ? 2 : 1, Events, &Index);
        if (EFI_ERROR(Status) || Index > 1) {
          Input->Request = ActionFormExit;
          return TRUE;
        }
        if (Index == 1) {
          gRestoreHighlight = TRUE;
          Input->Request = ActionNone;
          return TRUE;
        }
        continue;
      }
      if (EFI_ERROR(Status)) continue;
      // Inside this switch, continue drops the key and reads the next one, while break goes on to
      // the empty-menu test and then hands the operation to Run.
      switch (Key.UnicodeChar) {
        case 0:
          if (!ScanOperationOf(Key.ScanCode, Operation, HotKey)) continue;
          break;
        case CHAR_CARRIAGE_RETURN:
          if (!Editable(View.Current)) continue;
          *Operation = OpSelect;
          break;
        case u' ':
          // The space bar selects only an editable check box; on other records it does nothing.
          if (Empty()) continue;
          *Operation = View.Current != NULL && Editable(View.Current) &&
                               View.Current->Statement->OpCode->OpCode == EFI_IFR_CHECKBOX_OP
                           ? OpSelect
                           : OpNone;
          break;
        case u'+':
        case u'-': {
          if (Empty() || !Editable(View.Current)) continue;
          MenuOption *C = View.Current;
          // Plus and minus work on dates, times and numerics whose step is not 0.
          BOOLEAN Steps = IsDateOrTimeRecord(C) ||
                          (C->Statement->OpCode->OpCode == EFI_IFR_NUMERIC_OP && NumericStep(C) != 0);
          if (!Steps) {
            *Operation = OpNone;
            break;
          }
          // Success ends the loop. After a failure the user stays in the form, which is painted in
          // full again.
          if (!EFI_ERROR(ProcessQuestion(C, Input, Key.UnicodeChar == u'+' ? 3 : 4))) return TRUE;
          Full = Moved = TRUE;
          *Operation = OpNone;
          break;
        }
        case u'^':
          *Operation = OpUp;
          break;
        case u'V':
        case u'v':
          *Operation = OpDown;
          break;
        case u'U':
        case u'u':
        case u'D':
        case u'd': {
          // Without a second help page the key is dropped, and no redraw follows.
          if (Help.Paging.Pages <= 1) continue;
          BOOLEAN Back = Key.UnicodeChar == u'U' || Key.UnicodeChar == u'u';
          if (Back && Help.Page > 0) Help.Page--;
          if (!Back && Help.Page + 1 < Help.Paging.Pages) Help.Page++;
          HelpOnly = TRUE;
          *Operation = OpNone;
          return FALSE;
        }
        default:
          *Operation = OpNone;
          break;
      }
      // With an empty menu only ESC and the hot keys act.
      if (Empty() && *Operation != OpReset && *Operation != OpHotKey) continue;
      return FALSE;
    }
  }

  BOOLEAN ScanOperationOf(UINT16 ScanCode, ScreenOperation *Operation, BrowserHotKey **HotKey) {
    for (const ScanOperation &Entry : ScanTable) {
      if (Entry.ScanCode != ScanCode) continue;
      // FALSE makes the caller ignore the key. In a modal form that holds for ESC and for codes
      // outside the table, so hot keys do not act there either.
      if (View.Modal && ScanCode == SCAN_ESC) return FALSE;
      *Operation = Entry.Operation;
      return TRUE;
    }
    if (View.Modal) return FALSE;
    *HotKey = FindHotKey(Form, ScanCode);
    *Operation = *HotKey != NULL ? OpHotKey : OpNone;
    return TRUE;
  }

  // Applies the operation; TRUE when ShowForm is to return.
  BOOLEAN Apply(ScreenOperation Operation, BrowserHotKey *HotKey) {
    switch (Operation) {
      case OpSelect:
        return Select();
      case OpReset:
        // ESC does not leave the front page; the form is only painted again.
        if (gFormClass == FORM_CLASS_FRONT_PAGE) {
          Full = Moved = TRUE;
          return FALSE;
        }
        Input->Request = ActionFormExit;
        return TRUE;
      case OpHotKey:
        // When the hot key is not confirmed the loop goes on, and the frame is drawn at once with
        // the list and help to follow in the next Draw.
        if (!ConfirmHotKey(HotKey->Action)) {
          DrawFrame(Form);
          Full = Moved = TRUE;
          return FALSE;
        }
        Input->Request = HotKey->Action;
        if ((HotKey->Action & ActionDefault) != 0) Input->DefaultStore = HotKey->DefaultId;
        return TRUE;
      case OpLeft:
      case OpRight: {
        MenuOption *C = View.Current;
        // Left and right step only between the fields of one date or time. They return before the
        // shared tail below, because FirstFieldOf there would take the highlight straight back to
        // the first field.
        if (C == NULL || !IsDateOrTimeRecord(C)) return FALSE;
        MenuOption *Next = Neighbour(View, C, Operation == OpLeft);
        if (Next != NULL && Next->Statement == C->Statement) View.Current = Next;
        SaveHighlight(View, Form, Input);
        return FALSE;
      }
      case OpUp:
        MoveUp(View, &Full);
        break;
      case OpDown:
        while (MoveDown(View, &Full)) {
        }
        break;
      case OpPageUp:
        MovePageUp(View);
        Full = TRUE;
        break;
      case OpPageDown:
        MovePageDown(View, &Full);
        break;
      default:
        return FALSE;
    }
    // The tail of every move.
    ShowStatusIndicator(STATUS_INPUT_ERROR, FALSE);
    // A move may end on a later field of a date or time. Both records are taken back to the first
    // field, so such a question is entered at its start and the screen does not begin in the
    // middle of one.
    View.Top = FirstFieldOf(View, View.Top);
    View.Current = FirstFieldOf(View, View.Current);
    SaveHighlight(View, Form, Input);
    return FALSE;
  }

  BOOLEAN Select() {
    MenuOption *C = View.Current;
    if (C == NULL) return FALSE;
    switch (C->Statement->OpCode->OpCode) {
      case EFI_IFR_TEXT_OP:
        return FALSE;
      case EFI_IFR_ACTION_OP:
      case EFI_IFR_RESET_BUTTON_OP:
      case EFI_IFR_REF_OP:
        return TRUE;  // the browser acts on Chosen
      default:
        break;
    }
    // The key help changes for the time the question is being worked on. It is changed back only
    // after a failure, since success leaves the loop.
    if (!View.Modal) DrawKeyHelp(Form, C->Statement, TRUE);
    if (!EFI_ERROR(ProcessQuestion(C, Input, 0))) return TRUE;
    if (!View.Modal) DrawKeyHelp(Form, C->Statement, FALSE);
    Full = Moved = TRUE;
    return FALSE;
  }
};

}  // namespace

// The loop works on the caller's View and Help by reference, so both hold the last highlight,
// scroll position and help page when it returns.
EFI_STATUS RunFormKeys(FormView &View, HelpView &Help, FormDisplayForm *FormData,
                       FormDisplayUserInput *UserInput) {
  gST->ConOut->EnableCursor(gST->ConOut, FALSE);
  return KeyLoop(View, Help, FormData, UserInput).Run();
}
