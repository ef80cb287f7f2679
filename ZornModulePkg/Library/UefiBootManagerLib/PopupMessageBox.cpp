// The framed pop-up: text lines centred in a box drawn with box-drawing characters in
// the middle of the screen, shown until a key is read.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr CHAR16 kDownRight = 0x250C;
constexpr CHAR16 kDownLeft = 0x2510;
constexpr CHAR16 kUpRight = 0x2514;
constexpr CHAR16 kUpLeft = 0x2518;
constexpr CHAR16 kHorizontal = 0x2500;
constexpr CHAR16 kVertical = 0x2502;

// Writes Count copies of Char between Left and Right (either may be 0: none).
VOID DrawRow(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, CHAR16 *Row, UINTN Width, CHAR16 Left, CHAR16 Fill,
             CHAR16 Right) {
  Row[0] = Left;
  for (UINTN Index = 0; Index < Width; Index++) Row[1 + Index] = Fill;
  Row[1 + Width] = Right;
  Row[2 + Width] = 0;
  Out->OutputString(Out, Row);
}

// Copies the characters of Text that fit in Width display columns into Row; a text that
// does not fit loses its last three characters to "...". Returns the columns used.
UINTN FitText(CONST CHAR16 *Text, UINTN Width, CHAR16 *Row) {
  UINTN Columns = 0;
  UINTN At = 0;
  UINTN CharWidth = 1;
  for (CONST CHAR16 *Char = Text; *Char != 0; Char++) {
    if (*Char == DISPLAY_WIDTH_NARROW_MARK || *Char == DISPLAY_WIDTH_WIDE_MARK) {
      CharWidth = *Char == DISPLAY_WIDTH_WIDE_MARK ? 2 : 1;
      Row[At++] = *Char;
      continue;
    }
    if (Columns + CharWidth > Width) {
      // Take three characters back (marks do not count) and append the dots.
      UINTN Taken = 0;
      while (At > 0 && Taken < 3) {
        CHAR16 Last = Row[--At];
        if (Last == DISPLAY_WIDTH_NARROW_MARK || Last == DISPLAY_WIDTH_WIDE_MARK) continue;
        Taken++;
      }
      if (CharWidth == 2) Row[At++] = DISPLAY_WIDTH_NARROW_MARK;
      Row[At++] = u'.';
      Row[At++] = u'.';
      Row[At++] = u'.';
      Row[At] = 0;
      return StringDisplayWidth(Row);
    }
    Row[At++] = *Char;
    Columns += CharWidth;
  }
  Row[At] = 0;
  return Columns;
}

}  // namespace

extern "C" UINTN EFIAPI StringDisplayWidth(CONST CHAR16 *String) {
  if (String == NULL) return 0;
  UINTN Width = 0;
  UINTN CharWidth = 1;
  for (; *String != 0; String++) {
    if (*String == DISPLAY_WIDTH_NARROW_MARK) {
      CharWidth = 1;
    } else if (*String == DISPLAY_WIDTH_WIDE_MARK) {
      CharWidth = 2;
    } else {
      Width += CharWidth;
    }
  }
  return Width;
}

extern "C" EFI_STATUS EFIAPI PopupMessageBox(UINTN Attribute, EFI_INPUT_KEY *Key, ...) {
  UINTN Count = 0;
  UINTN Widest = 0;
  VA_LIST Marker;
  VA_START(Marker, Key);
  for (CONST CHAR16 *Line = VA_ARG(Marker, CONST CHAR16 *); Line != NULL;
       Line = VA_ARG(Marker, CONST CHAR16 *)) {
    Count++;
    UINTN Width = StringDisplayWidth(Line);
    if (Width > Widest) Widest = Width;
  }
  VA_END(Marker);
  ASSERT(Count != 0 && Widest != 0);
  if (Count == 0 || Widest == 0 || Key == NULL) return EFI_INVALID_PARAMETER;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  EFI_SIMPLE_TEXT_OUTPUT_MODE Saved = *Out->Mode;
  UINTN Columns = 0;
  UINTN Rows = 0;
  EFI_STATUS Status = Out->QueryMode(Out, (UINTN)Saved.Mode, &Columns, &Rows);
  if (EFI_ERROR(Status) || Columns < 3 || Rows < 4) return EFI_DEVICE_ERROR;
  UINTN Width = Widest < Columns - 2 ? Widest : Columns - 2;
  UINTN Shown = Count < Rows - 3 ? Count : Rows - 3;
  UINTN Left = (Columns - Width - 2) / 2;
  UINTN Top = (Rows - Shown - 2) / 2;

  // One row of the box: two borders, the inner columns and room for marks and the dots.
  zorn::PoolPtr<CHAR16[]> Row = zorn::PoolAllocArray<CHAR16>(Columns * 2 + 8);
  if (!Row) return EFI_OUT_OF_RESOURCES;
  Out->EnableCursor(Out, FALSE);
  Out->SetAttribute(Out, Attribute);

  Out->SetCursorPosition(Out, Left, Top);
  DrawRow(Out, Row.get(), Width, kDownRight, kHorizontal, kDownLeft);
  VA_START(Marker, Key);
  for (UINTN Index = 0; Index < Shown; Index++) {
    CONST CHAR16 *Line = VA_ARG(Marker, CONST CHAR16 *);
    Out->SetCursorPosition(Out, Left, Top + 1 + Index);
    DrawRow(Out, Row.get(), Width, kVertical, u' ', kVertical);
    UINTN TextWidth = StringDisplayWidth(Line);
    UINTN Offset = TextWidth < Width ? (Width - TextWidth) / 2 : 0;
    FitText(Line, Width, Row.get());
    Out->SetCursorPosition(Out, Left + 1 + Offset, Top + 1 + Index);
    Out->OutputString(Out, Row.get());
  }
  VA_END(Marker);
  Out->SetCursorPosition(Out, Left, Top + 1 + Shown);
  DrawRow(Out, Row.get(), Width, kUpRight, kHorizontal, kUpLeft);

  Out->EnableCursor(Out, Saved.CursorVisible);
  Out->SetCursorPosition(Out, (UINTN)Saved.CursorColumn, (UINTN)Saved.CursorRow);
  Out->SetAttribute(Out, (UINTN)Saved.Attribute);

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  for (;;) {
    Status = In->ReadKeyStroke(In, Key);
    if (!EFI_ERROR(Status)) return EFI_SUCCESS;
    if (Status != EFI_NOT_READY) return Status;
    UINTN Index = 0;
    gBS->WaitForEvent(1, &In->WaitForKey, &Index);
  }
}
