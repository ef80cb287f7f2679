// The centred dialog of every engine message, and the key read that every dialog uses.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "DisplayLibInternal.h"

namespace {

// Dialogs hold at most this many lines; more are not shown.
constexpr UINTN DialogMaxLines = 64;

}  // namespace

extern "C" {

// Polls the console first and sleeps on its key event only when no key is pending, so a key
// already queued returns at once. Only a successful read ends the loop; the result of the wait
// itself is not looked at.
VOID EFIAPI ReadKeyWaiting(EFI_INPUT_KEY *Key) {
  for (;;) {
    EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
    if (!EFI_ERROR(Status)) return;
    if (Status == EFI_NOT_READY) {
      UINTN Index = 0;
      gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    }
  }
}

VOID EFIAPI ShowDialog(EFI_INPUT_KEY *Key, ...) {
  CONST CHAR16 *Lines[DialogMaxLines];
  UINTN Count = 0;
  VA_LIST Marker;
  VA_START(Marker, Key);
  for (;;) {
    CONST CHAR16 *Line = VA_ARG(Marker, CONST CHAR16 *);
    if (Line == NULL) break;
    // Lines past the limit are still taken from the argument list, because only the closing NULL
    // ends it.
    if (Count < DialogMaxLines) Lines[Count++] = Line;
  }
  VA_END(Marker);

  DisplayScreenArea &Area = gScreenArea;
  // Area is a reference, so the full-screen fallback stays in gScreenArea for later drawing too.
  if (Area.RightColumn == 0 || Area.BottomRow == 0) {
    Area = {};
    CurrentModeSize(&Area.RightColumn, &Area.BottomRow);
  }
  UINTN D = Area.RightColumn > Area.LeftColumn ? Area.RightColumn - Area.LeftColumn : 0;
  if (D < 3) return;
  UINTN Largest = 0;
  for (UINTN I = 0; I < Count; I++) {
    // Half of GetStringWidth is the text's columns plus one: 11 columns of text give 12.
    UINTN Width = GetStringWidth(Lines[I]) / 2;
    if (Width > Largest) Largest = Width;
  }
  if (Largest + 2 > D) Largest = D - 2;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  INT32 SavedAttribute = Out->Mode->Attribute;
  BOOLEAN SavedVisible = Out->Mode->CursorVisible;
  Out->EnableCursor(Out, FALSE);
  Out->SetAttribute(Out, DIALOG_ATTRIBUTE);

  // With an area of 80 columns and Largest 12, Start is 34 and End 46, which leaves columns 35 to
  // 45 for the 11 columns of text.
  UINTN Start = Area.LeftColumn + (D - 2 - Largest) / 2 + 1;
  UINTN End = Start + Largest;
  UINTN Height = Area.BottomRow > Area.TopRow ? Area.BottomRow - Area.TopRow : 0;
  // Centred in the area; a dialog taller than the area starts at its top.
  UINTN Top = Area.TopRow;
  // The test keeps the unsigned subtraction from going below zero. 25 rows and 3 lines give Top 9,
  // text on rows 10 to 12 and the bottom border on 13.
  if (Height >= Count + 4) Top = Area.TopRow + (Height - 2 - Count) / 2 - 1;

  PutChar(Start, Top, BOXDRAW_DOWN_RIGHT);
  PutRepeated(Start + 1, Top, BOXDRAW_HORIZONTAL, End - Start - 1);
  PutChar(End, Top, BOXDRAW_DOWN_LEFT);
  for (UINTN I = 0; I < Count; I++) {
    UINTN Row = Top + 1 + I;
    CONST CHAR16 *Line = Lines[I];
    UINTN LineWidth = GetStringWidth(Line) / 2;
    UINTN TextColumn = Area.LeftColumn + 1 + (D > LineWidth ? (D - LineWidth) / 2 : 0);
    if (TextColumn <= Start) TextColumn = Start + 1;
    UINTN Room = End > TextColumn ? End - TextColumn : 0;
    // A leading blank marks a highlighted line. It is not printed, and only the inside of the box
    // takes the highlight.
    if (Line[0] == u' ') {
      BlankRows(Start + 1, End, Row, Row, HIGHLIGHT_ATTRIBUTE);
      PrintClipped(TextColumn, Row, Line + 1, Room, 0);
    } else {
      BlankRows(Start, End + 1, Row, Row, DIALOG_ATTRIBUTE);
      if (Line[0] != 0) PrintClipped(TextColumn, Row, Line, Room, 0);
    }
    // The highlight may still be set here, and the borders must not be drawn in it.
    Out->SetAttribute(Out, DIALOG_ATTRIBUTE);
    PutChar(Start, Row, BOXDRAW_VERTICAL);
    PutChar(End, Row, BOXDRAW_VERTICAL);
  }
  UINTN Bottom = Top + Count + 1;
  PutChar(Start, Bottom, BOXDRAW_UP_RIGHT);
  PutRepeated(Start + 1, Bottom, BOXDRAW_HORIZONTAL, End - Start - 1);
  PutChar(End, Bottom, BOXDRAW_UP_LEFT);

  // Without a Key the dialog is drawn and left on screen with no wait.
  if (Key != NULL) ReadKeyWaiting(Key);
  Out->SetAttribute(Out, (UINTN)SavedAttribute);
  Out->EnableCursor(Out, SavedVisible);
}
}
