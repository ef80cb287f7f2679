// Word wrap of prompt, value and help texts into lines of a display width.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>

#include "Vintrel.h"

namespace {
constexpr UINTN NoBlank = MAX_UINTN;

BOOLEAN IsBreak(CHAR16 C) {
  return C == CHAR_CARRIAGE_RETURN || C == CHAR_LINEFEED;
}
}  // namespace

UINT16 CutDisplayLine(CONST CHAR16 *String, UINTN LineWidth, UINTN *GlyphWidth, UINTN *Index, CHAR16 **Line) {
  if (Line != NULL) *Line = NULL;
  if (String == NULL || LineWidth == 0 || GlyphWidth == NULL || *GlyphWidth == 0 || Index == NULL ||
      Line == NULL)
    return 0;
  UINTN At = *Index;
  UINTN Glyph = *GlyphWidth;
  if (String[At] == NARROW_CHAR && String[At + 1] == CHAR_CARRIAGE_RETURN) {
    At += 2;
    Glyph = 1;
  }
  if (String[At] == 0) {
    *Index = At;
    return 0;
  }
  UINTN StartGlyph = Glyph;
  UINTN Total = 0;
  UINTN LastBlank = NoBlank;
  UINTN BlankGlyph = Glyph;
  UINTN End = At;
  UINTN Next = At;
  for (UINTN I = At;; I++) {
    CHAR16 C = String[I];
    if (C == 0) {
      End = Next = I;
      break;
    }
    if (IsBreak(C)) {
      End = I;
      Next = I + 1;
      // A CR LF or LF CR pair is one break.
      if (IsBreak(String[Next]) && String[Next] != C) Next++;
      break;
    }
    if (C == NARROW_CHAR || C == WIDE_CHAR) {
      Glyph = C == WIDE_CHAR ? 2 : 1;
      continue;
    }
    if (Total + Glyph > LineWidth) {
      if (LastBlank != NoBlank) {
        // At the last blank, which the next line skips.
        End = LastBlank;
        Next = LastBlank + 1;
        Glyph = BlankGlyph;
      } else if (Total == 0) {
        // Not even one character fits: it is taken alone, so the text always advances.
        End = Next = I + 1;
      } else {
        End = Next = I;
        if (String[Next] == u' ') Next++;
      }
      break;
    }
    if (C == u' ') {
      LastBlank = I;
      BlankGlyph = Glyph;
    }
    Total += Glyph;
  }
  zorn::PoolString Cut = zorn::PoolAllocArray<CHAR16>(End - At + 2);
  if (!Cut) return 0;
  Cut[0] = StartGlyph == 2 ? WIDE_CHAR : NARROW_CHAR;
  for (UINTN I = At; I < End; I++) Cut[1 + I - At] = String[I];
  Cut[1 + End - At] = 0;
  UINTN Consumed = Next - *Index;
  *Index = Next;
  *GlyphWidth = Glyph;
  *Line = Cut.release();
  return (UINT16)(Consumed > 0xFFFF ? 0xFFFF : Consumed);
}
