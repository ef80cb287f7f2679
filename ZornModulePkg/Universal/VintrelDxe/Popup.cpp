// The HII pop-up: a framed message box with a title for its style and one to three
// buttons chosen with the arrow keys, ENTER or their letters.
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "Vintrel.h"

namespace {

// Draws a modal message box on the text console and, when the caller wants an answer, waits for a
// key that picks a button. EngineCreatePopup fetches the message and saves the console state,
// DrawPopup measures, draws and reads keys, and the state is put back whatever the outcome. The
// message is split into lines that point into the fetched text, so that text must outlive the
// drawing. The geometry has to be final before any row is drawn or any button placed, because both
// take their coordinates from it.
#define POPUP_BUTTON_SIGNATURE SIGNATURE_32('u', 's', 's', 'o')

// Position is the button's index from left to right. LastPosition is the same in each placed
// button, so the key loop can wrap around from whichever is current.
struct PopupButton {
  UINTN Signature;
  EFI_HII_POPUP_SELECTION Selection;
  CONST CHAR16 *Text;  // a kept engine string
  UINTN Position;
  UINTN Row;
  UINTN Column;
  UINTN LastPosition;
  UINTN FirstPosition;
};

// The most PlaceButtons adds, for yes, no and cancel; a pop-up type with more buttons needs a
// larger array in DrawPopup.
constexpr UINTN MaxButtons = 3;

// Where the message box lies while it is drawn.
struct PopupGeometry {
  // All four edges are inclusive and lie on the frame. MaxWidth counts the columns between the
  // side borders, so the whole box is MaxWidth + 2 wide.
  UINTN StartColumn, EndColumn, StartRow, EndRow, LineCount, MaxWidth;
};

// A stretch of the message, not terminated and not owned; DrawLine copies it before output.
struct MessageLine {
  CONST CHAR16 *Start;
  UINTN Length;
};

// Columns of Length characters from Text, the glyph marks included.
UINTN LineWidth(CONST CHAR16 *Text, UINTN Length) {
  // The marks take no column themselves but set the width of what follows them. A wide mark, two
  // characters, a narrow mark and one more character measure 2 + 2 + 1 = 5 columns.
  UINTN Width = 0;
  UINTN Glyph = 1;
  for (UINTN I = 0; I < Length; I++) {
    if (Text[I] == NARROW_CHAR) {
      Glyph = 1;
    } else if (Text[I] == WIDE_CHAR) {
      Glyph = 2;
    } else {
      Width += Glyph;
    }
  }
  return Width;
}

// Splits at CR, LF, CR LF or LF CR (a pair is one break). Every segment that a break
// ends is a line, empty or not; the text after the last break only when it is not
// empty. Lines is null to count them.
UINTN SplitLines(CONST CHAR16 *Text, MessageLine *Lines) {
  UINTN Count = 0;
  CONST CHAR16 *Start = Text;
  CONST CHAR16 *At = Text;
  while (*At != 0) {
    if (*At != CHAR_CARRIAGE_RETURN && *At != CHAR_LINEFEED) {
      At++;
      continue;
    }
    if (Lines != NULL) Lines[Count] = {Start, (UINTN)(At - Start)};
    Count++;
    CHAR16 First = *At++;
    // Only a different second character joins the break, so two line feeds in a row are two
    // breaks. A, CR LF, CR LF, B therefore gives three lines, the middle one empty.
    if ((*At == CHAR_CARRIAGE_RETURN || *At == CHAR_LINEFEED) && *At != First) At++;
    Start = At;
  }
  if (At != Start) {
    if (Lines != NULL) Lines[Count] = {Start, (UINTN)(At - Start)};
    Count++;
  }
  return Count;
}

// Blanks the inside of the row before the side borders are put on, so it has to come before any
// text meant for that row.
VOID BorderedRow(const PopupGeometry &G, UINTN Row) {
  BlankRows(G.StartColumn + 1, G.EndColumn, Row, Row, DIALOG_ATTRIBUTE);
  PutChar(G.StartColumn, Row, BOXDRAW_VERTICAL);
  PutChar(G.EndColumn, Row, BOXDRAW_VERTICAL);
}

VOID HorizontalRow(const PopupGeometry &G, UINTN Row, CHAR16 Left, CHAR16 Right) {
  CHAR16 Line[2] = {BOXDRAW_HORIZONTAL, 0};
  PutChar(G.StartColumn, Row, Left);
  for (UINTN Column = G.StartColumn + 1; Column < G.EndColumn; Column++) PutText(Column, Row, Line);
  PutChar(G.EndColumn, Row, Right);
}

// The column that centres Width columns in the full box, borders included: with MaxWidth 40 and
// Width 10 it is StartColumn + 16. Text wider than the box starts at StartColumn, as the unsigned
// subtraction would wrap otherwise.
UINTN Centred(const PopupGeometry &G, UINTN Width) {
  return G.StartColumn + (G.MaxWidth + 2 > Width ? (G.MaxWidth + 2 - Width) / 2 : 0);
}

// One message line, centred, or cut with "..." when wider than the box.
EFI_STATUS DrawLine(const PopupGeometry &G, UINTN Row, const MessageLine &Line) {
  BorderedRow(G, Row);
  // Five spare characters cover the worst case of the cut below, a narrow mark, three dots and the
  // terminator written from index 0.
  zorn::PoolString Copy = zorn::PoolAllocArray<CHAR16>(Line.Length + 5);
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I < Line.Length; I++) Copy[I] = Line.Start[I];
  UINTN Width = LineWidth(Line.Start, Line.Length);
  if (Width <= G.MaxWidth) {
    Copy[Line.Length] = 0;
    PutText(Centred(G, Width), Row, Copy.get());
    return EFI_SUCCESS;
  }
  // The character at which the columns reach the box's width.
  UINTN Columns = 0;
  UINTN Glyph = 1;
  UINTN Index = 0;
  for (; Index < Line.Length; Index++) {
    CHAR16 C = Line.Start[Index];
    if (C == NARROW_CHAR || C == WIDE_CHAR) {
      Glyph = C == WIDE_CHAR ? 2 : 1;
      continue;
    }
    Columns += Glyph;
    if (Columns >= G.MaxWidth) break;
  }
  // Steps back three characters to make room for the dots. With MaxWidth 10 and 20 narrow
  // characters, the columns reach 10 at index 9, so six characters stay and three dots follow, 9
  // columns in all.
  UINTN Keep = Index >= 3 ? Index - 3 : 0;
  // The kept text may end in wide mode, so the mark makes the dots narrow again.
  Copy[Keep] = NARROW_CHAR;
  Copy[Keep + 1] = u'.';
  Copy[Keep + 2] = u'.';
  Copy[Keep + 3] = u'.';
  Copy[Keep + 4] = 0;
  PutText(G.StartColumn + 1, Row, Copy.get());
  return EFI_SUCCESS;
}

UINTN Len(EFI_STRING_ID Id) {
  return StrLen(EngineText(Id));
}

UINTN Wid(EFI_STRING_ID Id) {
  return GetStringWidth(EngineText(Id)) / 2 - 1;
}

// The least inner width for the buttons: their label lengths plus 4, 6 or 8 columns of spacing for
// one, two or three buttons. DrawPopup widens the box to it and refuses a console that is
// narrower.
UINTN ButtonRowWidth(EFI_HII_POPUP_TYPE Type) {
  switch (Type) {
    case EfiHiiPopupTypeOk:
      return Len(STR_ENGINE_BUTTON_OK) + 4;
    case EfiHiiPopupTypeOkCancel:
      return Len(STR_ENGINE_BUTTON_OK) + Len(STR_ENGINE_BUTTON_CANCEL) + 6;
    case EfiHiiPopupTypeYesNo:
      return Len(STR_ENGINE_BUTTON_YES) + Len(STR_ENGINE_BUTTON_NO) + 6;
    default:
      return Len(STR_ENGINE_BUTTON_YES) + Len(STR_ENGINE_BUTTON_NO) + Len(STR_ENGINE_BUTTON_CANCEL) + 8;
  }
}

// The buttons left to right on the button row; returns how many.
UINTN PlaceButtons(const PopupGeometry &G, EFI_HII_POPUP_TYPE Type, PopupButton *Buttons) {
  // The full width of the box, both borders included.
  UINTN E = G.EndColumn - G.StartColumn + 1;
  UINTN Row = G.EndRow - 1;
  UINTN Count = 0;
  // Takes the position from Count before raising it, so positions run from 0 in the order of the
  // calls.
  auto Add = [&](EFI_HII_POPUP_SELECTION Selection, EFI_STRING_ID Label, UINTN Column) {
    Buttons[Count] = {POPUP_BUTTON_SIGNATURE, Selection, EngineText(Label), Count, Row, Column, 0, 0};
    Count++;
  };
  // Shares the free columns evenly around the labels, or gives 0 when they fill the box. Two
  // labels of 12 characters together in a box of 42 leave (42 - 12) / 3 = 10 columns for each gap.
  auto Gap = [&](UINTN Used, UINTN Parts) { return E > Used ? (E - Used) / Parts : 0; };
  switch (Type) {
    case EfiHiiPopupTypeOk:
      Add(EfiHiiPopupSelectionOk, STR_ENGINE_BUTTON_OK, G.StartColumn + Gap(Len(STR_ENGINE_BUTTON_OK), 2));
      break;
    case EfiHiiPopupTypeOkCancel: {
      UINTN Space = Gap(Len(STR_ENGINE_BUTTON_OK) + Len(STR_ENGINE_BUTTON_CANCEL), 3);
      Add(EfiHiiPopupSelectionOk, STR_ENGINE_BUTTON_OK, G.StartColumn + Space);
      // The last button is placed from the right edge, so a remainder of the division falls
      // between the buttons and not beside the frame.
      Add(EfiHiiPopupSelectionCancel, STR_ENGINE_BUTTON_CANCEL,
          G.EndColumn + 1 - Wid(STR_ENGINE_BUTTON_CANCEL) - Space);
      break;
    }
    case EfiHiiPopupTypeYesNo: {
      UINTN Space = Gap(Len(STR_ENGINE_BUTTON_YES) + Len(STR_ENGINE_BUTTON_NO), 3);
      Add(EfiHiiPopupSelectionYes, STR_ENGINE_BUTTON_YES, G.StartColumn + Space);
      Add(EfiHiiPopupSelectionNo, STR_ENGINE_BUTTON_NO, G.EndColumn + 1 - Wid(STR_ENGINE_BUTTON_NO) - Space);
      break;
    }
    default: {
      UINTN Space =
          Gap(Len(STR_ENGINE_BUTTON_YES) + Len(STR_ENGINE_BUTTON_NO) + Len(STR_ENGINE_BUTTON_CANCEL), 4);
      Add(EfiHiiPopupSelectionYes, STR_ENGINE_BUTTON_YES, G.StartColumn + Space);
      Add(EfiHiiPopupSelectionNo, STR_ENGINE_BUTTON_NO, G.StartColumn + Gap(Wid(STR_ENGINE_BUTTON_NO), 2));
      Add(EfiHiiPopupSelectionCancel, STR_ENGINE_BUTTON_CANCEL,
          G.EndColumn + 1 - Wid(STR_ENGINE_BUTTON_CANCEL) - Space);
      break;
    }
  }
  // Filled in afterwards, since the number of buttons is known only once all are added.
  for (UINTN I = 0; I < Count; I++) Buttons[I].LastPosition = Count - 1;
  return Count;
}

// Repaints every button, which also takes the highlight off the one that had it before, and leaves
// the dialog attribute set for later output.
VOID DrawButtons(const PopupButton *Buttons, UINTN Count, UINTN Current) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  for (UINTN I = 0; I < Count; I++) {
    Out->SetAttribute(Out, I == Current ? HIGHLIGHT_ATTRIBUTE : DIALOG_ATTRIBUTE);
    PutText(Buttons[I].Column, Buttons[I].Row, Buttons[I].Text);
  }
  Out->SetAttribute(Out, DIALOG_ATTRIBUTE);
}

// Setting bit 0x20 folds the case of ASCII letters: Y is 0x59 and becomes 0x79, the same as y. An
// empty key string matches nothing.
BOOLEAN SameLetter(CHAR16 Typed, CONST CHAR16 *Text) {
  return Text[0] != 0 && (CHAR16)(Typed | 0x20) == (CHAR16)(Text[0] | 0x20);
}

// The selection a letter gives in a pop-up of Type, or FALSE when it gives none.
BOOLEAN SelectionOfLetter(EFI_HII_POPUP_TYPE Type, CHAR16 Typed, EFI_HII_POPUP_SELECTION *Selection) {
  // A letter counts only if its button is in the box. Should two key strings share a letter, the
  // earlier test below wins. Selection is left untouched when nothing matches, which matters
  // because DrawPopup passes the caller's own variable.
  BOOLEAN YesNo = Type == EfiHiiPopupTypeYesNo || Type == EfiHiiPopupTypeYesNoCancel;
  BOOLEAN Ok = Type == EfiHiiPopupTypeOk || Type == EfiHiiPopupTypeOkCancel;
  BOOLEAN Cancel = Type == EfiHiiPopupTypeOkCancel || Type == EfiHiiPopupTypeYesNoCancel;
  if (YesNo && SameLetter(Typed, EngineText(STR_ENGINE_KEY_YES))) {
    *Selection = EfiHiiPopupSelectionYes;
  } else if (YesNo && SameLetter(Typed, EngineText(STR_ENGINE_KEY_NO))) {
    *Selection = EfiHiiPopupSelectionNo;
  } else if (Ok && SameLetter(Typed, EngineText(STR_ENGINE_KEY_OK))) {
    *Selection = EfiHiiPopupSelectionOk;
  } else if (Cancel && SameLetter(Typed, EngineText(STR_ENGINE_KEY_CANCEL))) {
    *Selection = EfiHiiPopupSelectionCancel;
  } else {
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS DrawPopup(EFI_HII_POPUP_STYLE Style, EFI_HII_POPUP_TYPE Type, CONST CHAR16 *Message,
                     EFI_HII_POPUP_SELECTION *UserSelection) {
  UINTN Total = SplitLines(Message, NULL);
  // One element more than needed keeps the request above zero for an empty message.
  zorn::PoolPtr<MessageLine[]> Lines = zorn::PoolAllocArray<MessageLine>(Total + 1);
  if (!Lines) return EFI_OUT_OF_RESOURCES;
  SplitLines(Message, Lines.get());

  PopupGeometry G = {};
  G.LineCount = Total;
  for (UINTN I = 0; I < Total; I++) {
    UINTN Width = LineWidth(Lines[I].Start, Lines[I].Length);
    if (Width > G.MaxWidth) G.MaxWidth = Width;
  }
  UINTN Buttons = ButtonRowWidth(Type);
  if (Buttons > G.MaxWidth) G.MaxWidth = Buttons;
  // These sizes stand if QueryMode does not fill in its own.
  UINTN Columns = 80;
  UINTN Rows = 25;
  gST->ConOut->QueryMode(gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, &Columns, &Rows);
  // A console too small for the frame and the button row gets no pop-up.
  if (Columns < Buttons + 2 || Rows < 7) return EFI_UNSUPPORTED;
  if (G.MaxWidth > Columns - 2) G.MaxWidth = Columns - 2;
  // Seven rows are set aside: the two frame rows, title, separator, the row under the message and
  // the buttons make six, and one stays free. A console of 25 rows shows at most 18 message lines,
  // with the box on rows 0 to 23.
  if (G.LineCount > Rows - 7) G.LineCount = Rows - 7;
  G.StartColumn = (Columns - G.MaxWidth - 2) / 2;
  G.EndColumn = G.StartColumn + G.MaxWidth + 1;
  G.StartRow = (Rows - G.LineCount - 7) / 2;
  G.EndRow = G.StartRow + G.LineCount + 5;

  gST->ConOut->SetAttribute(gST->ConOut, DIALOG_ATTRIBUTE);
  HorizontalRow(G, G.StartRow, BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT);
  BorderedRow(G, G.StartRow + 1);
  CONST CHAR16 *Title = EngineText(Style == EfiHiiPopupStyleError     ? STR_ENGINE_POPUP_ERROR
                                   : Style == EfiHiiPopupStyleWarning ? STR_ENGINE_POPUP_WARNING
                                                                      : STR_ENGINE_POPUP_INFO);
  PutText(Centred(G, GetStringWidth(Title) / 2 - 1), G.StartRow + 1, Title);
  HorizontalRow(G, G.StartRow + 2, BOXDRAW_VERTICAL, BOXDRAW_VERTICAL);
  UINTN Row = G.StartRow + 3;
  for (UINTN I = 0; I < G.LineCount; I++, Row++) {
    EFI_STATUS Status = DrawLine(G, Row, Lines[I]);
    if (EFI_ERROR(Status)) return Status;
  }
  // The row under the message is always drawn. It carries the dots when lines were left out and
  // the first of those has text.
  BorderedRow(G, Row);
  if (Total > G.LineCount && Lines[G.LineCount].Length != 0) {
    CONST CHAR16 *More = u"......";
    PutText(Centred(G, StrLen(More)), Row, More);
  }
  BorderedRow(G, G.EndRow - 1);
  HorizontalRow(G, G.EndRow, BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT);

  PopupButton Button[MaxButtons];
  UINTN Count = PlaceButtons(G, Type, Button);
  UINTN Current = 0;
  DrawButtons(Button, Count, Current);
  // Without a place for the answer the box only shows the message.
  if (UserSelection == NULL) return EFI_SUCCESS;
  for (;;) {
    EFI_INPUT_KEY Key = {};
    ReadKeyWaiting(&Key);
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      *UserSelection = Button[Current].Selection;
      return EFI_SUCCESS;
    }
    // Keys that carry a character are settled here, so a letter without a button is ignored. Arrow
    // keys arrive with a zero character and go on to the scan code tests.
    if (Key.UnicodeChar != 0) {
      if (SelectionOfLetter(Type, Key.UnicodeChar, UserSelection)) return EFI_SUCCESS;
      continue;
    }
    if (Key.ScanCode == SCAN_RIGHT) {
      // Wraps at both ends: with three buttons, right from 2 goes to 0 and left from 0 goes to 2.
      Current = Current == Button[Current].LastPosition ? 0 : Current + 1;
    } else if (Key.ScanCode == SCAN_LEFT) {
      Current = Current == 0 ? Button[Current].LastPosition : Current - 1;
    } else {
      continue;
    }
    DrawButtons(Button, Count, Current);
  }
}

}  // namespace

// A message that cannot be fetched is reported as EFI_INVALID_PARAMETER before the console is
// touched. PopupStyle is not checked; a value other than error or warning gets the information
// title. With a null UserSelection the call returns as soon as the box is drawn.
extern "C" EFI_STATUS EFIAPI EngineCreatePopup(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle,
                                               EFI_HII_POPUP_TYPE PopupType, EFI_HII_HANDLE HiiHandle,
                                               EFI_STRING_ID Message,
                                               EFI_HII_POPUP_SELECTION *UserSelection) {
  if (PopupType > EfiHiiPopupTypeYesNoCancel || HiiHandle == NULL || Message == 0)
    return EFI_INVALID_PARAMETER;
  zorn::PoolString Text(HiiStringFetch(HiiHandle, Message, NULL));
  if (!Text) return EFI_INVALID_PARAMETER;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // Copied by value, because the mode structure changes as soon as the cursor or the attribute
  // does.
  EFI_SIMPLE_TEXT_OUTPUT_MODE Saved = *Out->Mode;
  Out->EnableCursor(Out, FALSE);
  Out->SetAttribute(Out, DIALOG_ATTRIBUTE);
  EFI_STATUS Status = DrawPopup(PopupStyle, PopupType, Text.get(), UserSelection);
  // Runs for failures of DrawPopup too. Only the cursor and the attribute are put back; the box
  // stays on the screen.
  Out->EnableCursor(Out, Saved.CursorVisible);
  Out->SetCursorPosition(Out, (UINTN)Saved.CursorColumn, (UINTN)Saved.CursorRow);
  Out->SetAttribute(Out, (UINTN)Saved.Attribute);
  return Status;
}
