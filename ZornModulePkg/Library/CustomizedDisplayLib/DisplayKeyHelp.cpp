// The key help of the footer and the browser hot keys beside it.
#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "DisplayLibInternal.h"

namespace {

// Fills the footer with the keys that work on the current statement. DrawKeyHelp chooses the texts
// by the statement's opcode and by whether its value is being entered, and writes them into a grid
// of three slots on two rows computed from gScreenArea and gFooterHeight. DrawHotKeys puts the
// browser's hot keys into the same area, so it runs before the slots it may overlap are written.
// Texts are padded to their slot, which lets one state be drawn over another without clearing the
// footer first.
constexpr CHAR16 ArrowUp = 0x2191;
constexpr CHAR16 ArrowDown = 0x2193;
constexpr CHAR16 ArrowRight = 0x2192;
constexpr CHAR16 ArrowLeft = 0x2190;

// EFI_IFR_NUMERIC flags: the display bits.
constexpr UINT8 NumericDisplayMask = 0x30;
// Compared after masking both display bits, so a value with both bits set does not count as
// hexadecimal.
constexpr UINT8 NumericDisplayHex = 0x20;

// The three key-help slots of the footer and its two rows.
struct KeyHelpSlots {
  // Start column and width of each slot from left to right, then the upper and the lower row.
  UINTN C1, W1, C2, W2, C3, W3, R1, R2;
};

// An area of 80 by 25 with a footer height of 4 gives slots at columns 2, 26 and 52 with widths
// 24, 26 and 27, on rows 21 and 22. The last slot takes what the division by three leaves over and
// stops before the right border.
KeyHelpSlots Slots() {
  DisplayScreenArea &A = gScreenArea;
  UINTN W = A.RightColumn - A.LeftColumn;
  UINTN Third = W / 3;
  KeyHelpSlots S;
  S.C1 = A.LeftColumn + 2;
  S.W1 = Third - 2;
  S.C2 = A.LeftColumn + Third;
  S.W2 = Third;
  S.C3 = A.LeftColumn + 2 * Third;
  S.W3 = A.RightColumn - 1 - S.C3;
  S.R1 = A.BottomRow - gFooterHeight;
  S.R2 = A.BottomRow - 3;
  return S;
}

// Cuts and pads to the same width, so a long text cannot run into the next slot and a short one
// erases what was there.
VOID Slot(UINTN Column, UINTN Row, UINTN Width, CONST CHAR16 *Text) {
  PrintClipped(Column, Row, Text, Width, Width);
}

VOID Blank(UINTN Column, UINTN Row, UINTN Width) {
  PrintCore(Width, Column, Row, u"");
}

VOID Arrows(const KeyHelpSlots &S, BOOLEAN FourWays) {
  if (FourWays) {
    PrintCore(S.W1, S.C1, S.R2, u"%c%c%c%c%s", ArrowUp, ArrowDown, ArrowRight, ArrowLeft,
              LibText(STR_MOVE_HIGHLIGHT));
  } else {
    PrintCore(S.W1, S.C1, S.R2, u"%c%c%s", ArrowUp, ArrowDown, LibText(STR_MOVE_HIGHLIGHT));
  }
}

// A numeric's step, 0 when the opcode is too short to hold one.
UINT64 NumericStep(CONST UINT8 *Op, UINTN Length) {
  // The low two bits of the flags give the size of each value: 1, 2, 4 or 8 bytes. The step
  // follows the minimum and maximum, so with 2-byte values it is at byte 18 and the opcode needs
  // 20 bytes. The caller must have checked that byte 13 exists.
  UINTN Width = (UINTN)1 << (Op[13] & 3);
  UINTN At = 14 + 2 * Width;
  if (Length < At + Width) return 0;
  UINT64 Step = 0;
  // The low byte comes first: 0x10, 0x00 gives a step of 16.
  for (UINTN I = 0; I < Width; I++) Step |= (UINT64)Op[At + I] << (8 * I);
  return Step;
}

// The selected key help of a numeric, date or time: the valid inputs in the middle.
VOID ValueEntryHelp(const KeyHelpSlots &S, BOOLEAN Hexadecimal) {
  Blank(S.C1, S.R2, S.W1);
  Slot(S.C2, S.R1, S.W2, LibText(Hexadecimal ? STR_HEX_INPUT : STR_DECIMAL_INPUT));
  Blank(S.C1, S.R1, S.W1);
  Blank(S.C3, S.R1, S.W3);
}

}  // namespace

extern "C" {

// Places the hot keys from right to left, three to a row, and starts a new row above when one is
// full. With Show false the same slots are blanked, which makes room for the help of a value being
// entered.
VOID EFIAPI DrawHotKeys(FormDisplayForm *FormData, BOOLEAN Show) {
  DisplayScreenArea &A = gScreenArea;
  UINTN W = A.RightColumn - A.LeftColumn;
  UINTN Third = W / 3;
  UINTN Index = 0;
  for (LIST_ENTRY *Link = FormData->KeyList.ForwardLink; Link != &FormData->KeyList;
       Link = Link->ForwardLink, Index++) {
    BrowserHotKey *HotKey = BASE_CR(Link, BrowserHotKey, Link);
    // In a 25-row area keys 0 to 2 go on row 21 and key 3 on row 20.
    UINTN Row = A.BottomRow - 4 - Index / 3;
    UINTN Column, Width;
    switch (Index % 3) {
      case 0:
        Column = A.LeftColumn + 2 * Third;
        Width = Third - 1;
        break;
      case 1:
        Column = A.LeftColumn + Third;
        Width = Third;
        break;
      default:
        Column = A.LeftColumn + 2;
        Width = Third - 2;
        break;
    }
    // A hot key without help text still takes its slot, so the keys after it keep their places.
    if (Show && HotKey->HelpString != NULL) {
      Slot(Column, Row, Width, HotKey->HelpString);
    } else {
      Blank(Column, Row, Width);
    }
  }
  if (!Show) return;
  // Index is now the number of keys, so this is the row of the next free slot. With no keys the
  // right and middle slots are blanked, with one key only the middle one. The left slot is not
  // touched here.
  UINTN Row = A.BottomRow - 4 - Index / 3;
  if (Index % 3 == 0) {
    Blank(A.LeftColumn + 2 * Third, Row, Third - 1);
    Blank(A.LeftColumn + Third, Row, Third);
  } else if (Index % 3 == 1) {
    Blank(A.LeftColumn + Third, Row, Third);
  }
}

VOID EFIAPI DrawKeyHelp(FormDisplayForm *FormData, FormDisplayStatement *Statement, BOOLEAN Selected) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // Set ahead of the modal check, so the attribute changes even when nothing is drawn.
  Out->SetAttribute(Out, KEY_HELP_ATTRIBUTE);
  if ((FormData->Flags & FORM_DISPLAY_MODAL) != 0) return;
  KeyHelpSlots S = Slots();
  // The slots start two columns in, so the column between the border and the first slot is blanked
  // separately on both rows.
  Blank(gScreenArea.LeftColumn + 1, S.R2, 1);
  Blank(gScreenArea.LeftColumn + 1, S.R1, 1);
  // Only standard forms offer Esc as the way out; elsewhere the slot is padded with blanks.
  CONST CHAR16 *EscText = gFormClass == FORM_CLASS_STANDARD ? LibText(STR_ESC_EXIT) : u"";

  // With no statement to describe, only the hot keys and the Esc help remain.
  if (Statement == NULL || Statement->OpCode == NULL) {
    DrawHotKeys(FormData, TRUE);
    Blank(S.C1, S.R2, S.W1);
    Blank(S.C2, S.R2, S.W2);
    Blank(S.C1, S.R1, S.W1);
    Slot(S.C3, S.R2, S.W3, EscText);
    return;
  }
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(Statement->OpCode);
  UINTN Length = Statement->OpCode->Length;
  UINT8 Flags = Length > 13 ? Op[13] : 0;
  switch (Op[0]) {
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      // Selected means the value is being entered: Esc then leaves the entry and Enter completes
      // it. Otherwise Enter opens the entry and the hot keys are shown.
      if (!Selected) {
        DrawHotKeys(FormData, TRUE);
        Slot(S.C3, S.R2, S.W3, EscText);
        Arrows(S, FALSE);
        // The length check must stay ahead of NumericStep, which reads byte 13 at once. A step of
        // 0 means there is nothing to adjust by, so that help is left out.
        if (Op[0] == EFI_IFR_NUMERIC_OP && Length > 13 && NumericStep(Op, Length) != 0) {
          Slot(S.C1, S.R1, S.W1, LibText(STR_ADJUST_VALUE));
        } else {
          Blank(S.C1, S.R1, S.W1);
        }
        Slot(S.C2, S.R2, S.W2, LibText(STR_ENTER_SELECT));
      } else {
        // The hot keys are blanked first, since their lowest row can be the upper help row that is
        // written next.
        DrawHotKeys(FormData, FALSE);
        Slot(S.C2, S.R2, S.W2, LibText(STR_ESC_EXIT_ENTRY));
        if (Op[0] == EFI_IFR_NUMERIC_OP) {
          ValueEntryHelp(S, (Flags & NumericDisplayMask) == NumericDisplayHex);
        } else {
          Arrows(S, FALSE);
          Blank(S.C2, S.R1, S.W2);
          if (Op[0] == EFI_IFR_ORDERED_LIST_OP) {
            Slot(S.C1, S.R1, S.W1, LibText(STR_MOVE_UP));
            Slot(S.C3, S.R1, S.W3, LibText(STR_MOVE_DOWN));
          } else {
            Blank(S.C1, S.R1, S.W1);
            Blank(S.C3, S.R1, S.W3);
          }
        }
        Slot(S.C3, S.R2, S.W3, LibText(STR_ENTER_COMPLETE));
      }
      return;
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
      if (!Selected) {
        DrawHotKeys(FormData, TRUE);
        Slot(S.C3, S.R2, S.W3, EscText);
        Arrows(S, TRUE);
        Slot(S.C2, S.R2, S.W2, LibText(STR_ENTER_SELECT));
        Slot(S.C1, S.R1, S.W1, LibText(STR_ADJUST_VALUE));
      } else {
        DrawHotKeys(FormData, FALSE);
        Slot(S.C2, S.R2, S.W2, LibText(STR_ESC_EXIT_ENTRY));
        ValueEntryHelp(S, (Flags & 0x20) != 0);
        Slot(S.C3, S.R2, S.W3, LibText(STR_ENTER_COMPLETE));
      }
      return;
    case EFI_IFR_SUBTITLE_OP:
    case EFI_IFR_TEXT_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_RESET_BUTTON_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_REF_OP:
      if (!Selected) {
        // Subtitles and texts can be highlighted but not entered, so they get no Enter help.
        BOOLEAN Enters = Op[0] != EFI_IFR_SUBTITLE_OP && Op[0] != EFI_IFR_TEXT_OP;
        DrawHotKeys(FormData, TRUE);
        Slot(S.C3, S.R2, S.W3, EscText);
        Arrows(S, FALSE);
        if (Enters) {
          Slot(S.C2, S.R2, S.W2, LibText(STR_ENTER_SELECT));
        } else {
          Blank(S.C2, S.R2, S.W2);
        }
        Blank(S.C1, S.R1, S.W1);
      } else if (Op[0] == EFI_IFR_REF_OP) {
        // Following a reference involves no value entry, so no key is offered.
        DrawHotKeys(FormData, FALSE);
        Blank(S.C1, S.R1, S.W1);
        Blank(S.C1, S.R2, S.W1);
        Blank(S.C2, S.R2, S.W2);
        Blank(S.C3, S.R2, S.W3);
      } else {
        DrawHotKeys(FormData, FALSE);
        Blank(S.C1, S.R1, S.W1);
        Blank(S.C1, S.R2, S.W1);
        Slot(S.C2, S.R2, S.W2, LibText(STR_ESC_EXIT_ENTRY));
        Slot(S.C3, S.R2, S.W3, LibText(STR_ENTER_COMPLETE));
      }
      return;
    case EFI_IFR_CHECKBOX_OP:
      // Selected plays no part here, because Enter toggles the box directly and there is no entry
      // state to describe.
      DrawHotKeys(FormData, TRUE);
      Slot(S.C3, S.R2, S.W3, EscText);
      Arrows(S, FALSE);
      Slot(S.C2, S.R2, S.W2, LibText(STR_TOGGLE_CHECKBOX));
      Blank(S.C1, S.R1, S.W1);
      return;
    default:
      return;
  }
}
}
