// Printing with narrow and wide glyphs, blank fill and clearing.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "DisplayLibInternal.h"

namespace {

// The longest text one print formats.
constexpr UINTN PrintMaxCharacters = 32767;
// Texts up to this length are formatted on the stack: a frame prints hundreds of short
// pieces, and a pool buffer for each would cost more than the printing.
constexpr UINTN PrintStackCharacters = 256;

// Starts inside the buffer so that exactly Count blanks precede its terminator: 3 blanks start at
// offset 997. One call prints at most 1000, so the caller must use the returned count.
UINTN OutputBlanks(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, UINTN Count) {
  if (gSpaceBuffer == NULL || Count == 0) return 0;
  if (Count > SpaceBufferLength) Count = SpaceBufferLength;
  Out->OutputString(Out, gSpaceBuffer + SpaceBufferLength - Count);
  return Count;
}

// Prints Text (which it may change and restore) at the cursor, switching the wide bit
// at each glyph mark; pads to Width. Returns the columns printed.
UINTN PrintMarked(CHAR16 *Text, UINTN Width) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Attribute = (UINTN)Out->Mode->Attribute;
  // Text counts as narrow until a mark says otherwise, so a wide bit left on the console is
  // cleared first.
  if ((Attribute & EFI_WIDE_ATTRIBUTE) != 0) {
    Attribute &= ~(UINTN)EFI_WIDE_ATTRIBUTE;
    Out->SetAttribute(Out, Attribute);
  }
  UINTN GlyphWidth = 1;
  UINTN Printed = 0;
  CHAR16 *Piece = Text;
  for (CHAR16 *At = Text;; At++) {
    CHAR16 Mark = *At;
    if (Mark != 0 && Mark != NARROW_CHAR && Mark != WIDE_CHAR) continue;
    // The piece is ended in place for the output and the mark is put back after it. Nothing is
    // printed between two adjacent marks.
    if (At != Piece) {
      *At = 0;
      Out->OutputString(Out, Piece);
      *At = Mark;
      // Marks take no column, and a wide glyph takes two: three wide glyphs add 6.
      Printed += (UINTN)(At - Piece) * GlyphWidth;
    }
    if (Mark == 0) break;
    if (Mark == NARROW_CHAR) {
      Attribute &= ~(UINTN)EFI_WIDE_ATTRIBUTE;
      GlyphWidth = 1;
    } else {
      Attribute |= EFI_WIDE_ATTRIBUTE;
      GlyphWidth = 2;
    }
    Out->SetAttribute(Out, Attribute);
    Piece = At + 1;
  }
  // The console is left narrow: later plain output must not come out wide.
  if ((Attribute & EFI_WIDE_ATTRIBUTE) != 0) {
    Attribute &= ~(UINTN)EFI_WIDE_ATTRIBUTE;
    Out->SetAttribute(Out, Attribute);
  }
  if (Width > Printed) Printed += OutputBlanks(Out, Width - Printed);
  return Printed;
}

UINTN PrintCoreList(UINTN Width, UINTN Column, UINTN Row, CONST CHAR16 *Format, VA_LIST Marker) {
  CHAR16 Small[PrintStackCharacters];
  VA_LIST Again;
  // The first formatting uses up Marker, so a copy is kept for formatting the text again.
  VA_COPY(Again, Marker);
  UINTN Length = WideFormatToBuffer(Small, sizeof(Small), Format, Marker);
  zorn::PoolString Large;
  CHAR16 *Text = Small;
  // 255 characters fill the buffer, and a cut text reports the same length, so both take the
  // longer path. Up to 254 the stack copy is known to be complete.
  if (Length + 1 >= PrintStackCharacters) {
    // Possibly cut: format again into a buffer of the text's own size.
    VA_LIST Count;
    VA_COPY(Count, Again);
    UINTN Needed = PrintFormatWorker(NULL, PrintMaxCharacters + 1,
                                     PRINT_OUTPUT_UCS2 | PRINT_FORMAT_UCS2 | PRINT_COUNT_ONLY, Format, Count);
    VA_END(Count);
    if (Needed > PrintMaxCharacters) Needed = PrintMaxCharacters;
    Large = zorn::PoolAllocArray<CHAR16>(Needed + 1);
    // If no memory is left, the cut text on the stack is printed instead.
    if (Large) {
      WideFormatToBuffer(Large.get(), (Needed + 1) * sizeof(CHAR16), Format, Again);
      Text = Large.get();
    }
  }
  VA_END(Again);
  // A Column of MAX_UINTN prints at the current cursor position, and Row is then ignored.
  if (Column != MAX_UINTN) gST->ConOut->SetCursorPosition(gST->ConOut, Column, Row);
  return PrintMarked(Text, Width);
}

}  // namespace

extern "C" {

// Returns twice the columns plus one, not the columns: "Ab" gives 6 and a null string 2. Callers
// halve it, and subtract 1 where they need the exact columns.
UINTN EFIAPI GetStringWidth(CONST CHAR16 *String) {
  UINTN Width = 0;
  UINTN GlyphWidth = 1;
  for (; String != NULL && *String != 0; String++) {
    if (*String == NARROW_CHAR) {
      GlyphWidth = 1;
    } else if (*String == WIDE_CHAR) {
      GlyphWidth = 2;
    } else {
      Width += GlyphWidth;
    }
  }
  return (Width + 1) * 2;
}

// Width is a minimum: shorter output is padded with blanks, longer output is not cut. The result
// includes the padding.
UINTN EFIAPI PrintCore(UINTN Width, UINTN Column, UINTN Row, CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Printed = PrintCoreList(Width, Column, Row, Format, Marker);
  VA_END(Marker);
  return Printed;
}

UINTN EFIAPI PutChar(UINTN Column, UINTN Row, CHAR16 Character) {
  return PrintCore(0, Column, Row, u"%c", Character);
}

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it is.
UINTN EFIAPI PutText(UINTN Column, UINTN Row, CONST CHAR16 *String) {
  return PrintCore(0, Column, Row, u"%s", String);
}

UINTN EFIAPI PutTextPadded(UINTN Column, UINTN Row, CONST CHAR16 *String, UINTN Width) {
  return PrintCore(Width, Column, Row, u"%s", String);
}

// RightColumn is one past the last column blanked, while BottomRow is included. Attribute stays
// set and the cursor ends at the top left corner, even when the column range is empty; callers
// print in that attribute afterwards.
VOID EFIAPI BlankRows(UINTN LeftColumn, UINTN RightColumn, UINTN TopRow, UINTN BottomRow, UINTN Attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetAttribute(Out, Attribute);
  if (RightColumn > LeftColumn) {
    UINTN Columns = 0;
    UINTN Rows = 0;
    CurrentModeSize(&Columns, &Rows);
    for (UINTN Row = TopRow; Row <= BottomRow && Row < Rows; Row++) {
      UINTN Count = RightColumn - LeftColumn;
      // The last cell of the screen is left alone: writing it scrolls the console.
      if (Row + 1 == Rows && RightColumn >= Columns) Count--;
      Out->SetCursorPosition(Out, LeftColumn, Row);
      // A row wider than the blank buffer takes several outputs. Without the buffer nothing is
      // printed, and the break keeps the loop from running forever.
      while (Count > 0) {
        UINTN Done = OutputBlanks(Out, Count);
        if (Done == 0) break;
        Count -= Done;
      }
    }
  }
  Out->SetCursorPosition(Out, LeftColumn, TopRow);
}
}

UINTN PrintClipped(UINTN Column, UINTN Row, CONST CHAR16 *Text, UINTN Columns, UINTN PadTo) {
  // A text that fits needs no copy: one of 5 columns measures 12, and 12 / 2 - 1 is 5.
  if (GetStringWidth(Text) / 2 - 1 <= Columns) return PrintCore(PadTo, Column, Row, u"%s", Text);
  UINTN Length = StrLen(Text);
  zorn::PoolString Cut = zorn::PoolAllocArray<CHAR16>(Length + 1);
  if (!Cut) return 0;
  UINTN Width = 0;
  UINTN GlyphWidth = 1;
  UINTN Index = 0;
  for (; Index < Length; Index++) {
    CHAR16 C = Text[Index];
    if (C == NARROW_CHAR || C == WIDE_CHAR) {
      // Marks are copied without being counted, so the cut text switches widths in the same
      // places.
      GlyphWidth = C == WIDE_CHAR ? 2 : 1;
    } else if (Width + GlyphWidth > Columns) {
      // A wide glyph is dropped whole when only one column is left: with 5 columns two wide glyphs
      // are kept, and PadTo can fill the fifth.
      break;
    } else {
      Width += GlyphWidth;
    }
    Cut[Index] = C;
  }
  Cut[Index] = 0;
  return PrintCore(PadTo, Column, Row, u"%s", Cut.get());
}

VOID PutRepeated(UINTN Column, UINTN Row, CHAR16 Character, UINTN Count) {
  if (Count == 0) return;
  CHAR16 Small[PrintStackCharacters];
  zorn::PoolString Large;
  CHAR16 *Line = Small;
  // The stack buffer holds 255 characters and the terminator; longer runs come from the pool.
  if (Count >= PrintStackCharacters) {
    Large = zorn::PoolAllocArray<CHAR16>(Count + 1);
    if (!Large) return;
    Line = Large.get();
  }
  for (UINTN I = 0; I < Count; I++) Line[I] = Character;
  Line[Count] = 0;
  gST->ConOut->SetCursorPosition(gST->ConOut, Column, Row);
  // Goes past the formatting, so the run is printed from this buffer directly and gets no padding.
  PrintMarked(Line, 0);
}
