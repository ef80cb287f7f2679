// The highlight moves of the key loop: UP, DOWN, PAGE UP and PAGE DOWN with their
// scrolling and wrapping over the records of the view.
#include "KeyLoop.h"
#include "SavedHighlight.h"
#include "Vintrel.h"

namespace {

MenuOption *First(const FormView &View) {
  return View.Menu.ForwardLink == &View.Menu ? NULL : MenuOptionFromLink(View.Menu.ForwardLink);
}

MenuOption *Last(const FormView &View) {
  return View.Menu.BackLink == &View.Menu ? NULL : MenuOptionFromLink(View.Menu.BackLink);
}

MenuOption *Step(const FormView &View, const MenuOption *Option, BOOLEAN Upward) {
  LIST_ENTRY *Link = Upward ? Option->Link.BackLink : Option->Link.ForwardLink;
  return Link == &View.Menu ? NULL : MenuOptionFromLink(Link);
}

// The first (Upward) or last field of a date or time line; any other record itself.
MenuOption *LineEnd(const FormView &View, MenuOption *Option, BOOLEAN Upward) {
  for (MenuOption *Next = Option != NULL ? Step(View, Option, Upward) : NULL;
       Next != NULL && Next->Statement == Option->Statement; Next = Step(View, Option, Upward))
    Option = Next;
  return Option;
}

// The top whose rows put Option's last row on the last statement row.
MenuOption *TopShowingLast(const FormView &View, MenuOption *Option, UINTN *Skip) {
  *Skip = 0;
  if (Option->Height >= gLayout.Rows) return Option;
  return TopForBottom(View, Option, gLayout.Rows - Option->Height, Skip);
}

}  // namespace

INTN FindNextSelectable(const FormView &View, BOOLEAN Upward, MenuOption **Position, UINTN Gap,
                        BOOLEAN StayOnScreen) {
  UINTN Distance = 0;
  MenuOption *Passed = NULL;
  for (MenuOption *P = *Position; P != NULL; P = Step(View, P, Upward)) {
    if (Distance + P->Height > Gap) {
      *Position = StayOnScreen && Passed != NULL ? Passed : P;
      return (INTN)Distance;
    }
    if (CanHighlight(P)) {
      *Position = P;
      return (INTN)Distance;
    }
    Distance += P->Height;
    Passed = P;
  }
  if (Passed != NULL) *Position = Passed;
  return -1;
}

VOID MoveUp(FormView &View, BOOLEAN *Full) {
  const FormLayout &L = gLayout;
  MenuOption *Current = LineEnd(View, View.Current, TRUE);
  View.Current = Current;
  MenuOption *Found = Step(View, Current, TRUE);
  UINTN Gap = Current->Row > L.FirstRow ? Current->Row - L.FirstRow : 0;
  INTN Distance = Found != NULL ? FindNextSelectable(View, TRUE, &Found, Gap, FALSE) : -1;
  if (Distance < 0) {
    if (View.Top != First(View) || View.TopSkip != 0) {
      View.Top = First(View);  // scroll to the very beginning; the highlight stays
      View.TopSkip = 0;
    } else {
      MenuOption *End = Last(View);
      View.Top = TopShowingLast(View, End, &View.TopSkip);
      View.Current = End;
      FindNextSelectable(View, TRUE, &View.Current, L.Rows - 1, TRUE);
    }
    *Full = TRUE;
    return;
  }
  UINTN D = (UINTN)Distance;
  if (Current->Row < L.FirstRow + D + Found->Height) {
    View.Top = Found;
    View.TopSkip = 0;
    *Full = TRUE;
  }
  if (!CanHighlight(Found) && CanHighlight(Current) && D + Found->Height + 1 <= L.Rows) return;
  View.Current = Found;
}

BOOLEAN MoveDown(FormView &View, BOOLEAN *Full) {
  const FormLayout &L = gLayout;
  UINTN S = View.Current == View.Top ? View.TopSkip : 0;
  MenuOption *Current = LineEnd(View, View.Current, FALSE);
  View.Current = Current;
  MenuOption *Found = Step(View, Current, FALSE);
  UINTN Shown = Current->Height > S ? Current->Height - S : 0;
  UINTN CurrentEnd = Current->Row + Shown;  // the row after the current record
  INTN Distance = -1;
  if (Found != NULL && CurrentEnd > L.LastRow)
    Distance = 0;  // the current record continues below the last row
  else if (Found != NULL)
    Distance = FindNextSelectable(View, FALSE, &Found, L.LastRow + 1 - CurrentEnd, FALSE);
  if (Distance < 0) {
    // Wrap to the first screen.
    if (View.Top != First(View) || View.TopSkip != 0) *Full = TRUE;
    View.Top = First(View);
    View.TopSkip = 0;
    View.Current = View.Top;
    FindNextSelectable(View, FALSE, &View.Current, L.Rows, TRUE);
    return FALSE;
  }
  UINTN D = (UINTN)Distance;
  UINTN End = CurrentEnd + D + Found->Height;  // the row after the found record
  if (End > L.LastRow + 1) {
    UINTN Rows = End - (L.LastRow + 1);
    UINTN Rest = View.Top->Height > View.TopSkip ? View.Top->Height - View.TopSkip : 0;
    if (Rows < Rest) {
      View.TopSkip += Rows;
    } else {
      Rows -= Rest;
      View.TopSkip = 0;
      View.Top = Step(View, View.Top, FALSE);
      while (View.Top != NULL && View.Top != Found && Rows >= View.Top->Height) {
        Rows -= View.Top->Height;
        View.Top = Step(View, View.Top, FALSE);
      }
      if (View.Top == NULL) View.Top = Found;
      View.TopSkip = View.Top == Found ? 0 : Rows;
    }
    *Full = TRUE;
  } else if (!CanHighlight(Found)) {
    View.Current = Found;
    return TRUE;
  }
  if (!CanHighlight(Found) && CanHighlight(Current) && D + Found->Height + 1 <= L.Rows) return FALSE;
  View.Current = Found;
  return FALSE;
}

VOID MovePageUp(FormView &View) {
  const FormLayout &L = gLayout;
  if (View.TopSkip >= L.Rows) {
    View.TopSkip -= L.Rows;
    View.Current = View.Top;
    return;
  }
  View.Top = TopForBottom(View, View.Top, L.Rows - View.TopSkip, &View.TopSkip);
  View.Current = View.Top;
  FindNextSelectable(View, FALSE, &View.Current, L.Rows - 1, FALSE);
}

VOID MovePageDown(FormView &View, BOOLEAN *Full) {
  const FormLayout &L = gLayout;
  MenuOption *R = View.Top;
  // The row after R, counted from the first statement row (the top's hidden rows off).
  UINTN Row = View.Top->Height - View.TopSkip;
  while (Row <= L.Rows) {
    MenuOption *Next = Step(View, R, FALSE);
    if (Next == NULL) {
      View.Current = R;
      FindNextSelectable(View, TRUE, &View.Current, Row, TRUE);
      return;
    }
    R = Next;
    Row += R->Height;
  }
  UINTN Start = Row - R->Height;  // R's first row, relative; the top's own hidden rows below
  View.TopSkip = R == View.Top ? View.TopSkip + L.Rows : L.Rows - Start;
  View.Top = R;
  View.Current = R;
  FindNextSelectable(View, FALSE, &View.Current, L.Rows - 1, TRUE);
  *Full = TRUE;
}
