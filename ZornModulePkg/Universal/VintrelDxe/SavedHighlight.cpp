// The highlight kept between ShowForm calls.
#include "SavedHighlight.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Vintrel.h"

// Remembers which menu record was highlighted and which was at the top of the screen, and finds
// both again in a menu that has been rebuilt. A record is identified by its question id or,
// lacking one, by a copy of its opcode and its place among identical ones. ChooseHighlightAndTop
// reads that state, settles the new highlight and top, and saves them again at its end. The opcode
// copies belong to the global and are freed when they are replaced or cleared.
SavedHighlight gSavedHighlight = {};

namespace {

constexpr UINTN QuestionHeaderLength = 13;
constexpr UINTN QuestionIdOffset = 6;

// The id is stored low byte first, so 0x34 and 0x12 give 0x1234. An opcode too short for a
// question header gives 0, which the rest of the code takes as having no id.
UINT16 QuestionIdOf(const MenuOption *Option) {
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  if (Op->Length < QuestionHeaderLength) return 0;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Op);
  return (UINT16)(Bytes[QuestionIdOffset] | (Bytes[QuestionIdOffset + 1] << 8));
}

// The saved identity needs its own copy, since it has to stay readable after the statement it came
// from is gone.
UINT8 *CopyOpCode(const MenuOption *Option) {
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  return static_cast<UINT8 *>(PoolAllocateCopy(Op->Length, Op));
}

// Copy must start with an opcode header, as its length is read from there; the lengths are
// compared first so that MemCompare stays within both.
BOOLEAN SameOpCode(const MenuOption *Option, CONST UINT8 *Copy) {
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  UINT8 Length = reinterpret_cast<CONST EFI_IFR_OP_HEADER *>(Copy)->Length;
  return Op->Length == Length && MemCompare(Op, Copy, Length) == 0;
}

// An id decides alone. Without one, a Duplicate of 0 accepts any record with the same bytes, so a
// search from the top finds the first; a higher index must match exactly.
BOOLEAN Matches(const FormView &View, const MenuOption *Option, UINT16 Question, CONST UINT8 *Copy,
                UINTN Duplicate) {
  if (Question != 0) return QuestionIdOf(Option) == Question;
  if (Copy == NULL || !SameOpCode(Option, Copy)) return FALSE;
  return Duplicate == 0 || Duplicate == DuplicateOpCodeIndex(View, Option);
}

MenuOption *FirstRecord(const FormView &View) {
  return View.Menu.ForwardLink == &View.Menu ? NULL : MenuOptionFromLink(View.Menu.ForwardLink);
}

MenuOption *PreviousRecord(const FormView &View, const MenuOption *Option) {
  LIST_ENTRY *Link = Option->Link.BackLink;
  return Link == &View.Menu ? NULL : MenuOptionFromLink(Link);
}

MenuOption *NextRecord(const FormView &View, const MenuOption *Option) {
  LIST_ENTRY *Link = Option->Link.ForwardLink;
  return Link == &View.Menu ? NULL : MenuOptionFromLink(Link);
}

// Copy must be null or a pool block, because the old one is freed first. A null Option just clears
// the identity, and the opcode is copied only for a record without a question id.
VOID Identify(const FormView &View, const MenuOption *Option, UINT16 *Question, UINT8 **Copy,
              UINTN *Duplicate) {
  if (*Copy != NULL) PoolFree(*Copy);
  *Copy = NULL;
  *Duplicate = 0;
  *Question = Option != NULL ? QuestionIdOf(Option) : 0;
  if (Option != NULL && *Question == 0) {
    *Copy = CopyOpCode(Option);
    *Duplicate = DuplicateOpCodeIndex(View, Option);
  }
}

// The top that shows Option on the last rows, or Option itself when it fills them.
MenuOption *ComputedTop(const FormView &View, MenuOption *Option, UINTN Gap, UINTN *TopSkip) {
  *TopSkip = 0;
  // The rows left after Option are filled with what stands above it: with a Gap of 10 and a Height
  // of 2, TopForBottom gets 8.
  if (Option->Height < Gap) return TopForBottom(View, Option, Gap - Option->Height, TopSkip);
  return Option;
}

// The record itself, or the first field of a date or time.
MenuOption *FirstField(const FormView &View, MenuOption *Option) {
  // The fields of one date or time share a statement, so the walk back ends at the first record of
  // another.
  while (Option != NULL && Option->Field > 0) {
    MenuOption *Before = PreviousRecord(View, Option);
    if (Before == NULL || Before->Statement != Option->Statement) break;
    Option = Before;
  }
  return Option;
}

BOOLEAN SameForm(FormDisplayForm *Form) {
  return gSavedHighlight.HiiHandle == Form->HiiHandle && gSavedHighlight.FormId == Form->FormId;
}

}  // namespace

// The copies have to be freed before the reset, which overwrites the only pointers to them.
VOID ClearSavedHighlight() {
  if (gSavedHighlight.HLTOpCode != NULL) PoolFree(gSavedHighlight.HLTOpCode);
  if (gSavedHighlight.TOSOpCode != NULL) PoolFree(gSavedHighlight.TOSOpCode);
  gSavedHighlight = {};
}

// Counts the records with equal bytes that come before Option's own opcode, which is recognised by
// its address. The third of three identical single-record texts gets 2.
UINTN DuplicateOpCodeIndex(const FormView &View, const MenuOption *Option) {
  UINTN Count = 0;
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  for (LIST_ENTRY *Link = View.Menu.ForwardLink; Link != &View.Menu; Link = Link->ForwardLink) {
    MenuOption *Other = MenuOptionFromLink(Link);
    if (Other->Statement->OpCode == Op) break;
    if (SameOpCode(Other, reinterpret_cast<CONST UINT8 *>(Op))) Count++;
  }
  return Count;
}

VOID SaveHighlight(const FormView &View, FormDisplayForm *Form, FormDisplayUserInput *UserInput) {
  SavedHighlight &S = gSavedHighlight;
  S.HiiHandle = Form->HiiHandle;
  S.FormId = Form->FormId;
  S.TopSkip = (UINT16)View.TopSkip;
  if (View.Current == NULL) {
    if (UserInput != NULL) UserInput->Chosen = NULL;
    // Without a highlight both identities are cleared, so the next display finds nothing saved to
    // return to.
    Identify(View, NULL, &S.HLTQuestion, &S.HLTOpCode, &S.HLTDuplicate);
    Identify(View, NULL, &S.TOSQuestion, &S.TOSOpCode, &S.TOSDuplicate);
    S.HLTField = 0;
    return;
  }
  if (UserInput != NULL) UserInput->Chosen = View.Current->Statement;
  S.HLTField = View.Current->Field;
  Identify(View, View.Current, &S.HLTQuestion, &S.HLTOpCode, &S.HLTDuplicate);
  Identify(View, View.Top, &S.TOSQuestion, &S.TOSOpCode, &S.TOSDuplicate);
}

// With a Statement the first record that belongs to it is returned, which for a date or time is
// its first field. With null the saved identity is used, and the saved field must agree too.
MenuOption *FindHighlightRecord(const FormView &View, FormDisplayStatement *Statement) {
  const SavedHighlight &S = gSavedHighlight;
  for (LIST_ENTRY *Link = View.Menu.ForwardLink; Link != &View.Menu; Link = Link->ForwardLink) {
    MenuOption *Option = MenuOptionFromLink(Link);
    if (Statement != NULL) {
      if (Option->Statement == Statement) return Option;
    } else if (Option->Field == S.HLTField &&
               Matches(View, Option, S.HLTQuestion, S.HLTOpCode, S.HLTDuplicate)) {
      return Option;
    }
  }
  return NULL;
}

MenuOption *FindSavedTopRecord(const FormView &View, MenuOption *Highlight, UINTN Rows) {
  const SavedHighlight &S = gSavedHighlight;
  for (LIST_ENTRY *Link = View.Menu.ForwardLink; Link != &View.Menu; Link = Link->ForwardLink) {
    MenuOption *Option = MenuOptionFromLink(Link);
    if (!Matches(View, Option, S.TOSQuestion, S.TOSOpCode, S.TOSDuplicate)) continue;
    UINTN Used = 0;
    for (MenuOption *O = Option; O != NULL; O = NextRecord(View, O)) {
      Used += O->Height;
      // Used counts the rows from the saved top through the highlight, and TopSkip of them are
      // scrolled off. With 10 Rows and a TopSkip of 2 the limit is 9 + 2 = 11; beyond it the
      // answer is NULL and the caller works out a new top.
      if (O == Highlight) return Used <= (Rows > 0 ? Rows - 1 : 0) + S.TopSkip ? Option : NULL;
    }
    return NULL;  // the saved top lies below the highlight
  }
  return NULL;
}

// Walks upwards and takes each record's height off Gap until one covers the rest. With a Gap of 8
// and heights 3, 4 and 5 above Option, the rest is 5, then 1, so the third record is the top and
// its first 4 rows are skipped. If the menu begins sooner, its first record is the top with
// nothing skipped.
MenuOption *TopForBottom(const FormView &View, MenuOption *Option, UINTN Gap, UINTN *TopSkip) {
  MenuOption *Top = Option;
  for (MenuOption *O = PreviousRecord(View, Option); O != NULL; O = PreviousRecord(View, O)) {
    Top = O;
    if (O->Height >= Gap) {
      *TopSkip = O->Height - Gap;
      return O;
    }
    Gap -= O->Height;
  }
  *TopSkip = 0;
  return Top;
}

// The saved highlight comes first when a restore was asked for, then the form's focus, then the
// first suitable record. If the restore finds no record, the focus is not tried.
VOID ChooseHighlightAndTop(FormView &View, FormDisplayForm *Form, FormDisplayUserInput *UserInput,
                           UINTN Rows) {
  View.Current = NULL;
  View.Top = NULL;
  View.TopSkip = 0;
  UINTN Gap = Rows;
  BOOLEAN Found = FALSE;
  BOOLEAN Saved = SameForm(Form) && (gSavedHighlight.HLTQuestion != 0 || gSavedHighlight.HLTOpCode != NULL);
  MenuOption *Highlight = NULL;
  BOOLEAN UseSavedTop = FALSE;
  if (gRestoreHighlight && Saved) {
    Highlight = FindHighlightRecord(View, NULL);
    UseSavedTop = Highlight != NULL;
  } else if (Form->Focus != NULL) {
    MenuOption *Focus = FindHighlightRecord(View, Form->Focus);
    const SavedHighlight &S = gSavedHighlight;
    // The focus is the question saved last time, so the saved record is used instead; this brings
    // back the field of a date or time and the scroll position.
    if (Saved && Focus != NULL && Matches(View, Focus, S.HLTQuestion, S.HLTOpCode, S.HLTDuplicate)) {
      Highlight = FindHighlightRecord(View, NULL);
      UseSavedTop = Highlight != NULL;
    }
    if (Highlight == NULL) Highlight = Focus;
  }
  if (Highlight != NULL) {
    Found = TRUE;
    View.Current = Highlight;
    MenuOption *Top = UseSavedTop ? FindSavedTopRecord(View, Highlight, Rows) : NULL;
    if (Top != NULL) {
      View.Top = Top;
      // A record that is now no taller than the saved skip would be hidden entirely, so it is
      // shown from its first row.
      View.TopSkip = Top->Height > gSavedHighlight.TopSkip ? gSavedHighlight.TopSkip : 0;
    } else {
      View.Top = ComputedTop(View, Highlight, Gap, &View.TopSkip);
    }
  }
  if (!Found) {
    View.Top = FirstRecord(View);
    UINTN Used = 0;
    MenuOption *LastFitting = NULL;
    for (MenuOption *O = View.Top; O != NULL; O = NextRecord(View, O)) {
      // Only records that fit whole on the first screen are considered. If none of them can be
      // highlighted the last that fits becomes current, and an empty menu leaves both pointers
      // null.
      if (Used + O->Height > Gap) break;
      Used += O->Height;
      LastFitting = O;
      if (CanHighlight(O)) {
        View.Current = O;
        break;
      }
    }
    if (View.Current == NULL) View.Current = LastFitting;
  }
  if (View.Top != NULL && View.Top->Field > 0) View.Top = FirstField(View, View.Top);
  // The request holds for one display. Saving right after it makes the stored state and UserInput
  // agree with what was chosen here.
  gRestoreHighlight = FALSE;
  SaveHighlight(View, Form, UserInput);
}
