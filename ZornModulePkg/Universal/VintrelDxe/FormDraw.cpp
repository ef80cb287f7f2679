// Drawing the statements of a form.
#include "FormDraw.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CustomizedDisplayLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "Vintrel.h"

namespace {

// Paints the menu records of a form and the paged help beside them. RepaintStatements walks the
// list from View.Top, gives each record it reaches its row and columns and has DrawStatement print
// it; RefreshHighlight later redraws single records at those stored positions, so a repaint has to
// come first. DrawStatement also raises a record's Height to the lines it really took, and the
// repaint uses that to place the next. UpdateHelp cuts the current record's help into lines owned
// by HelpView, pages them and prints one page. Regions come from gLayout, and the console's
// current attribute is shared state.
constexpr UINTN SubtitleAttribute = 0x71;
constexpr UINTN GrayedAttribute = 0x78;
constexpr UINTN ArrowAttribute = 0x7C;
constexpr UINTN HelpAttribute = 0x71;
constexpr UINTN MoreAttribute = 0x7E;
constexpr CHAR16 RefMark = 0x25BA;
constexpr CHAR16 UpArrow = 0x2191;
constexpr CHAR16 DownArrow = 0x2193;
constexpr UINTN SecondTextOffset = 6;
constexpr UINTN HelpOffset = 4;
constexpr UINTN DateTimeFlagsOffset = 13;

VOID SetAttribute(UINTN Attribute) {
  gST->ConOut->SetAttribute(gST->ConOut, Attribute);
}

// Joins two bytes low byte first, so 0x34 followed by 0x12 gives 0x1234. Reading byte by byte
// needs no alignment; the caller has to check the opcode's Length before asking for an offset.
UINT16 ReadUint16(CONST EFI_IFR_OP_HEADER *Op, UINTN Offset) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Op);
  return (UINT16)(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

BOOLEAN IsDateOrTime(const MenuOption *Option) {
  UINT8 Code = Option->Statement->OpCode->OpCode;
  return Code == EFI_IFR_DATE_OP || Code == EFI_IFR_TIME_OP;
}

// The second text of a text statement, or null.
zorn::PoolString SecondText(const MenuOption *Option) {
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  // Both bytes of the id have to lie inside the opcode, so a text opcode shorter than 8 bytes has
  // no second text.
  if (Op->OpCode != EFI_IFR_TEXT_OP || Op->Length < SecondTextOffset + 2) return nullptr;
  EFI_STRING_ID Id = ReadUint16(Op, SecondTextOffset);
  if (Id == 0) return nullptr;
  return zorn::PoolString(FetchText(Id, Option->Handle));
}

// The characters of a date or time field's text that the opcode's flags suppress: the
// digits of the month, day or year, the hour, minute or second.
VOID BlankSuppressedField(const MenuOption *Option, CHAR16 *Text) {
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  if (Op->Length <= DateTimeFlagsOffset) return;
  UINT8 Flags = reinterpret_cast<CONST UINT8 *>(Op)[DateTimeFlagsOffset];
  static constexpr UINT8 DateBits[3] = {0x02, 0x04, 0x01};
  static constexpr UINT8 TimeBits[3] = {0x01, 0x02, 0x04};
  BOOLEAN Date = Op->OpCode == EFI_IFR_DATE_OP;
  // A Field above 2 is treated as 2, which keeps the index inside the three-entry bit tables.
  UINTN Field = Option->Field < 3 ? Option->Field : 2;
  if ((Flags & (Date ? DateBits : TimeBits)[Field]) == 0) return;
  // Field 0 has one character ahead of its digits, so its blanking starts at index 1. A month
  // covers indexes 1 to 2 and a year 0 to 3, each one further along when a glyph mark leads.
  UINTN First = Field == 0 ? 1 : 0;
  UINTN Count = Date && Field == 2 ? 4 : 2;
  // The text may begin with a glyph mark; the field's characters follow it.
  if (Text[0] == NARROW_CHAR || Text[0] == WIDE_CHAR) First++;
  UINTN Length = StrLen(Text);
  for (UINTN I = First; I < First + Count && I < Length; I++) Text[I] = u' ';
}

// Prints the lines of Text cut at LineWidth from Column, the first HiddenLines and those
// below BottomRow left out; returns the number of lines.
UINTN DrawColumnLines(const MenuOption *Option, CONST CHAR16 *Text, UINTN LineWidth, UINTN Column,
                      UINTN Width, UINTN HiddenLines, UINTN BottomRow, BOOLEAN Highlight) {
  // Glyph and Index carry the cutting position from one CutDisplayLine call to the next, so they
  // are set once, outside the loop.
  UINTN Glyph = 1;
  UINTN Index = 0;
  UINTN Lines = 0;
  zorn::PoolString Line;
  while (CutDisplayLine(Text, LineWidth, &Glyph, &Index, Line.out()) != 0) {
    if (Lines >= HiddenLines) {
      UINTN Row = Option->Row + Lines - HiddenLines;
      if (Row <= BottomRow) DrawStatementText(Option, Column, Row, Line.get(), Width, Highlight);
    }
    Lines++;
  }
  return Lines;
}

// Clears lines FromLine up to but not including ToLine, numbered from the record's first line with
// the hidden ones included. With Row 5, one hidden line and the range 1 to 3, rows 5 and 6 are
// cleared.
VOID BlankColumnRows(const MenuOption *Option, UINTN Column, UINTN Width, UINTN FromLine, UINTN ToLine,
                     UINTN HiddenLines, UINTN BottomRow) {
  for (UINTN Line = FromLine; Line < ToLine; Line++) {
    if (Line < HiddenLines) continue;
    UINTN Row = Option->Row + Line - HiddenLines;
    if (Row <= BottomRow) PrintCore(Width, Column, Row, u"");
  }
}

// The record after Option in the menu, or null.
MenuOption *NextRecord(const FormView &View, MenuOption *Option) {
  // The list is circular and its head sits in the view, not in a record, so the head has to end
  // the walk before the link is turned into a record.
  LIST_ENTRY *Link = Option->Link.ForwardLink;
  return Link == &View.Menu ? NULL : MenuOptionFromLink(Link);
}

}  // namespace

// The highlight wins over dimming, and dimming over the subtitle colour. The attribute stays set
// on the console after the call, so whoever highlights has to switch back afterwards.
VOID ApplyStatementColour(const MenuOption *Option, BOOLEAN Highlight) {
  UINTN Attribute = STATEMENT_ATTRIBUTE;
  if (Highlight) {
    Attribute = HIGHLIGHT_ATTRIBUTE;
  } else if (Option->Dimmed) {
    Attribute = GrayedAttribute;
  } else if (Option->Statement->OpCode->OpCode == EFI_IFR_SUBTITLE_OP) {
    Attribute = SubtitleAttribute;
  }
  SetAttribute(Attribute);
}

VOID DrawStatementText(const MenuOption *Option, UINTN Column, UINTN Row, CONST CHAR16 *String, UINTN Width,
                       BOOLEAN Highlight) {
  // Without the highlight the text takes whatever attribute the caller left set.
  if (!Highlight) {
    PrintCore(Width, Column, Row, u"%s", String);
    return;
  }
  // Only the characters themselves are highlighted: they are printed with width 0, and the rest of
  // the column is cleared in the normal colour. A text of 12 columns in a Width of 30 leaves 18 to
  // clear; the test keeps the unsigned subtraction from wrapping.
  ApplyStatementColour(Option, TRUE);
  UINTN Printed = PrintCore(0, Column, Row, u"%s", String);
  ApplyStatementColour(Option, FALSE);
  if (Printed < Width) PrintCore(Width - Printed, Column + Printed, Row, u"");
}

// Beyond the records refused outright, one needs some visible text to carry the highlight. Prompt,
// value and second text are tried in turn, so a record with a prompt is spared the formatting of
// its value.
BOOLEAN CanHighlight(MenuOption *Option) {
  if (Option->Statement->OpCode->OpCode == EFI_IFR_SUBTITLE_OP || Option->Dimmed || Option->NoEdit)
    return FALSE;
  if (Option->Prompt != NULL && Option->Prompt[0] != 0) return TRUE;
  zorn::PoolString Value;
  QuestionValueText(Option->Statement, Option->Field, Option->Handle, ValueTextSize, TRUE, Value.out());
  if (Value && Value[0] != 0) return TRUE;
  zorn::PoolString Second = SecondText(Option);
  return Second && Second[0] != 0;
}

// Handles the value, the prompt and the second text in that order, counting the lines of each,
// then clears what the shorter column leaves over. Row, PromptCol and ValueCol have to be set
// beforehand. Height only ever grows here.
EFI_STATUS DrawStatement(MenuOption *Option, UINTN IndentWidth, UINTN LeftColumn, UINTN HiddenLines,
                         UINTN BottomRow, BOOLEAN Highlight, BOOLEAN UpdateValueCol) {
  const FormLayout &L = gLayout;
  BOOLEAN Modal = gFormData != NULL && (gFormData->Flags & FORM_DISPLAY_MODAL) != 0;
  ApplyStatementColour(Option, FALSE);
  zorn::PoolString Value;
  EFI_STATUS Status =
      QuestionValueText(Option->Statement, Option->Field, Option->Handle, ValueTextSize, FALSE, Value.out());
  if (EFI_ERROR(Status)) return Status;

  UINTN ValueLines = 0;
  if (Value) {
    CHAR16 *Text = Value.get();
    UINTN Width = L.ValueSpan;
    if (IsDateOrTime(Option)) {
      // Leading blanks are dropped from the field's text and turned into a column offset, so that
      // the highlight covers the field and not the space before it.
      UINTN Blanks = 0;
      while (Text[Blanks] == u' ') Blanks++;
      Text += Blanks;
      // Only a repaint, which has just reset ValueCol, may add the blanks. Adding them again on a
      // highlight refresh would push the field further right each time.
      if (UpdateValueCol) Option->ValueCol += Blanks;
      BlankSuppressedField(Option, Text);
      // The first two fields are printed at their own length, so they do not wipe what stands to
      // their right. The last one also clears behind itself: a ValueSpan of 27 gives it 20
      // columns, and a span of 7 or less gives 1 instead of wrapping below zero.
      Width = Option->Field == 2 ? (L.ValueSpan > 7 ? L.ValueSpan - 7u : 1u) : StrLen(Text);
    }
    ValueLines = DrawColumnLines(Option, Text, L.ValueSpan - 1u, Option->ValueCol, Width, HiddenLines,
                                 BottomRow, Highlight);
    // Only a value that wraps grows the record; a date or time field keeps its share.
    if (ValueLines > 1 && ValueLines > Option->Height) Option->Height = ValueLines;
  }

  // Where there is a value it carries the highlight, and the prompt stays plain.
  BOOLEAN PromptHighlight = Highlight && !Value;
  UINTN Adjust = 1;
  UINTN Width = PromptColumnWidth(Option, L, Modal, &Adjust);
  UINTN PromptLines = 0;
  if (Option->Prompt == NULL || Option->Prompt[0] == 0) {
    // An empty prompt still counts as one line, and its full width including the indent is cleared
    // so that nothing drawn there earlier remains.
    if (HiddenLines == 0) {
      ApplyStatementColour(Option, FALSE);
      PrintCore(Adjust + Width + IndentWidth, LeftColumn, Option->Row, u"");
    }
    PromptLines = 1;
  } else {
    UINTN Glyph = 1;
    UINTN Index = 0;
    zorn::PoolString Line;
    while (CutDisplayLine(Option->Prompt, Width, &Glyph, &Index, Line.out()) != 0) {
      if (PromptLines >= HiddenLines) {
        UINTN Row = Option->Row + PromptLines - HiddenLines;
        if (Row <= BottomRow) {
          ApplyStatementColour(Option, FALSE);
          if (IndentWidth > 0) PrintCore(IndentWidth, LeftColumn, Row, u"");
          // The mark stands two columns left of the prompt, inside the indent that was just
          // cleared, so it has to be put there after that print. The PromptCol test keeps the
          // subtraction from wrapping.
          if (PromptLines == 0 && Option->Statement->OpCode->OpCode == EFI_IFR_REF_OP &&
              Option->PromptCol > 1)
            PutChar(Option->PromptCol - 2, Row, RefMark);
          DrawStatementText(Option, Option->PromptCol, Row, Line.get(), Adjust + Width, PromptHighlight);
        }
      }
      PromptLines++;
    }
  }
  if (PromptLines > Option->Height && !IsDateOrTime(Option)) Option->Height = PromptLines;

  zorn::PoolString Second = SecondText(Option);
  // The second text shares the value column but is drawn without the highlight, and its line count
  // replaces the value's in the comparison below.
  if (Second && Second[0] != 0) {
    ApplyStatementColour(Option, FALSE);
    ValueLines = DrawColumnLines(Option, Second.get(), L.ValueSpan - 1u, Option->ValueCol, L.ValueSpan,
                                 HiddenLines, BottomRow, FALSE);
    if (ValueLines > 1 && ValueLines > Option->Height) Option->Height = ValueLines;
  }

  // Below the shorter of the two columns the rows down to the longer one are blanked.
  UINTN Unused = 0;
  // A prompt wider than PromptSpan reaches into the value column, so clearing rows there would
  // wipe part of it.
  BOOLEAN Wide = !Modal && PromptColumnWidth(Option, L, Modal, &Unused) > L.PromptSpan;
  if (!Wide && !IsDateOrTime(Option) && (Value || Second) && PromptLines != ValueLines) {
    ApplyStatementColour(Option, FALSE);
    if (PromptLines < ValueLines)
      BlankColumnRows(Option, Option->PromptCol, Adjust + Width, PromptLines, ValueLines, HiddenLines,
                      BottomRow);
    else
      BlankColumnRows(Option, Option->ValueCol, L.ValueSpan, ValueLines, PromptLines, HiddenLines, BottomRow);
  }
  ApplyStatementColour(Option, FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS RepaintStatements(FormView &View) {
  const FormLayout &L = gLayout;
  UINTN Left = View.Modal ? L.Left + L.ModalIndent : L.Left;
  UINTN Right = View.Modal ? L.Right - L.ModalIndent : L.Right;
  SetAttribute(STATEMENT_ATTRIBUTE);
  BlankRows(Left, Right, L.StatementTop, L.StatementTop, STATEMENT_ATTRIBUTE);
  if (View.Top != NULL && View.Top->Link.BackLink != &View.Menu) {
    SetAttribute(ArrowAttribute);
    PutChar(L.ArrowColumn, L.StatementTop, UpArrow);
    SetAttribute(STATEMENT_ATTRIBUTE);
  }
  UINTN Row = L.FirstRow;
  MenuOption *Option = View.Top;
  BOOLEAN CutAtBottom = FALSE;
  for (; Option != NULL && Row <= L.LastRow; Option = NextRecord(View, Option)) {
    UINTN Indent = View.Modal ? L.ModalIndent : 0;
    Option->Row = Row;
    // The columns are set afresh on every repaint, which also undoes the offset DrawStatement
    // added to ValueCol for a date or time field. A nested prompt starts two columns further in.
    Option->PromptCol = L.Left + 3 + Indent + (Option->Nested ? 2 : 0);
    Option->ValueCol = L.Left + L.PromptSpan + 3 + Indent;
    // Only the top record can be partly scrolled off, so every other record is drawn from its
    // first line.
    UINTN Skip = Option == View.Top ? View.TopSkip : 0;
    BOOLEAN Highlight = Option == View.Current && CanHighlight(Option);
    EFI_STATUS Status =
        DrawStatement(Option, Option->PromptCol - Left, Left, Skip, L.LastRow, Highlight, TRUE);
    if (EFI_ERROR(Status)) return Status;
    // Height is read after the drawing because DrawStatement may just have raised it. A record
    // that shows 0 lines leaves Row unchanged, and the next record then goes on the same row.
    UINTN Shown = Option->Height > Skip ? Option->Height - Skip : 0;
    // With LastRow 20, a record at row 19 showing 3 lines reaches 22, past 21: its last line was
    // left out, so the down mark is needed even when no record follows.
    if (Row + Shown > L.LastRow + 1) CutAtBottom = TRUE;
    Row += Shown;
  }
  SetAttribute(STATEMENT_ATTRIBUTE);
  // Outside a modal form the clearing stops where the help column begins, as UpdateHelp paints
  // that column itself.
  if (Row <= L.LastRow)
    BlankRows(Left, View.Modal ? Right : L.Right - L.HelpSpan, Row, L.LastRow, STATEMENT_ATTRIBUTE);
  UINTN DownRow = L.StatementBottom - 1;
  BlankRows(Left, Right, DownRow, DownRow, STATEMENT_ATTRIBUTE);
  // Option is still set when the rows ran out before the records did.
  if (Option != NULL || CutAtBottom) {
    SetAttribute(ArrowAttribute);
    PutChar(L.ArrowColumn, DownRow, DownArrow);
    SetAttribute(STATEMENT_ATTRIBUTE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RefreshHighlight(FormView &View, MenuOption *Previous) {
  const FormLayout &L = gLayout;
  UINTN Left = View.Modal ? L.Left + L.ModalIndent : L.Left;
  // A Row of 0 is taken as not on the screen; the layout puts the first statement row at 4 or
  // below, so no record placed by a repaint has it. The old record is redrawn before the new one,
  // so the highlight is painted last.
  if (Previous != NULL && Previous != View.Current && Previous->Row != 0) {
    EFI_STATUS Status = DrawStatement(Previous, Previous->PromptCol - Left, Left,
                                      Previous == View.Top ? View.TopSkip : 0, L.LastRow, FALSE, FALSE);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!View.Modal && gFormData != NULL)
    DrawKeyHelp(gFormData, View.Current != NULL ? View.Current->Statement : NULL, FALSE);
  if (View.Current != NULL && View.Current->Row != 0 && CanHighlight(View.Current)) {
    MenuOption *C = View.Current;
    EFI_STATUS Status =
        DrawStatement(C, C->PromptCol - Left, Left, C == View.Top ? View.TopSkip : 0, L.LastRow, TRUE, FALSE);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Resetting the whole view also puts Page back to 0 and clears the pointer, so a second call finds
// nothing to free.
VOID FreeHelp(HelpView &Help) {
  if (Help.Lines != NULL) {
    for (UINTN I = 0; I < Help.Count; I++)
      if (Help.Lines[I] != NULL) PoolFree(Help.Lines[I]);
    PoolFree(Help.Lines);
  }
  Help = {};
}

namespace {

// The help text of the record: its help string when it can be highlighted, and the
// note of a date or time the clock could not give.
zorn::PoolString HelpTextOf(MenuOption *Option) {
  zorn::PoolString Failed;
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  CONST UINT8 *Value = reinterpret_cast<CONST UINT8 *>(&Option->Statement->Value.Scalar);
  // The month of a date and the hour of a time are their first bytes after the year.
  if (Op->OpCode == EFI_IFR_DATE_OP && Value[2] == 0xFF)
    Failed = zorn::PoolString(FetchText(STR_ENGINE_DATE_TIME_FAILED, gEngineHiiHandle));
  if (Op->OpCode == EFI_IFR_TIME_OP && Value[0] == 0xFF)
    Failed = zorn::PoolString(FetchText(STR_ENGINE_DATE_TIME_FAILED, gEngineHiiHandle));
  zorn::PoolString Help;
  if (Op->Length >= HelpOffset + 2 && ReadUint16(Op, HelpOffset) != 0 && CanHighlight(Option))
    Help = zorn::PoolString(FetchText(ReadUint16(Op, HelpOffset), Option->Handle));
  UINTN Length = (Help ? StrLen(Help.get()) : 0) + (Failed ? StrLen(Failed.get()) : 0);
  // An empty string is allocated even when there is neither help nor note. Null therefore means
  // only that memory ran out, which is how UpdateHelp reads it.
  zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(Length + 1);
  if (!Text) return Text;
  Text[0] = 0;
  if (Help) WideAppendChecked(Text.get(), Length + 1, Help.get());
  if (Failed) WideAppendChecked(Text.get(), Length + 1, Failed.get());
  return Text;
}

// Help has to come in empty, since Capacity starts at 0 and would not match lines already there.
// On failure it keeps the lines cut so far, and the caller frees them.
EFI_STATUS SplitHelpText(CONST CHAR16 *Text, UINTN Width, HelpView &Help) {
  UINTN Capacity = 0;
  UINTN Glyph = 1;
  UINTN Index = 0;
  zorn::PoolString Line;
  while (CutDisplayLine(Text, Width, &Glyph, &Index, Line.out()) != 0) {
    if (Help.Count == Capacity) {
      // The array grows to 8, 16, 32 entries and so on. Help.Lines is replaced only once the
      // larger array exists, so a failure leaves the old one for FreeHelp.
      UINTN NewCapacity = Capacity == 0 ? 8 : Capacity * 2;
      VOID *Grown = PoolRealloc(Capacity * sizeof(CHAR16 *), NewCapacity * sizeof(CHAR16 *), Help.Lines);
      if (Grown == NULL) return EFI_OUT_OF_RESOURCES;
      Help.Lines = static_cast<CHAR16 **>(Grown);
      Capacity = NewCapacity;
    }
    Help.Lines[Help.Count++] = Line.release();
  }
  return EFI_SUCCESS;
}

// A "More" mark right-aligned in the help column of Row.
VOID DrawMore(EFI_STRING_ID Id, UINTN Row) {
  const FormLayout &L = gLayout;
  SetAttribute(HelpAttribute);
  PrintCore(L.HelpSpan, L.HelpColumn, Row, u"");
  // The marks are fetched when shown; one that is missing or too wide is cut to the
  // column.
  zorn::PoolString Text(FetchText(Id, gEngineHiiHandle));
  if (!Text) return;
  UINTN Width = StrLen(Text.get());
  if (Width > L.HelpSpan) {
    Width = L.HelpSpan;
    Text[Width] = 0;
  }
  // The mark ends at the column's right edge: with Right 80 and a text of 6 characters it starts
  // at column 74.
  SetAttribute(MoreAttribute);
  PrintCore(0, L.Right - Width, Row, u"%s", Text.get());
}

}  // namespace

EFI_STATUS UpdateHelp(const FormView &View, HelpView &Help, BOOLEAN Recompute) {
  const FormLayout &L = gLayout;
  // Lines are cut at HelpSpan - 1, so a span under 2 would leave no width for text.
  if (View.Modal || L.HelpSpan < 2) return EFI_SUCCESS;
  if (Recompute) {
    FreeHelp(Help);
    // With no current record an empty text is cut instead; it gives no lines and a single page,
    // and the column is cleared further down.
    zorn::PoolString Text = View.Current != NULL ? HelpTextOf(View.Current) : zorn::PoolAllocArray<CHAR16>(1);
    if (!Text) return EFI_OUT_OF_RESOURCES;
    if (View.Current == NULL) Text[0] = 0;
    EFI_STATUS Status = SplitHelpText(Text.get(), L.HelpSpan - 1u, Help);
    if (EFI_ERROR(Status)) {
      FreeHelp(Help);
      return Status;
    }
    Help.Paging = PageHelp(Help.Count, L.Rows);
  }
  // Keeps Page inside the pages there are, and at 0 when the help has not been paged yet.
  if (Help.Page >= Help.Paging.Pages) Help.Page = Help.Paging.Pages > 0 ? Help.Paging.Pages - 1 : 0;
  UINTN First = 0;
  UINTN Count = 0;
  HelpPageLines(Help.Paging, Help.Count, Help.Page, &First, &Count);
  BOOLEAN Paged = Help.Paging.Pages > 1;
  UINTN Row = L.FirstRow;
  if (Paged && Help.Page > 0) {
    DrawMore(STR_ENGINE_MORE_UP, Row);
    Row++;
  }
  SetAttribute(HelpAttribute);
  for (UINTN I = 0; I < Count && Row <= L.LastRow; I++, Row++)
    PrintCore(L.HelpSpan, L.HelpColumn, Row, u"%s", Help.Lines[First + I]);
  BOOLEAN Last = Help.Page + 1 >= Help.Paging.Pages;
  // With two statement rows a middle page's line takes the row of the down mark.
  if (Paged && !Last && Row <= L.LastRow) {
    SetAttribute(HelpAttribute);
    // Clears the rows between the text and the down mark. When the text ends right above the mark
    // there are none, and the range would run backwards.
    if (Row < L.LastRow) BlankRows(L.HelpColumn, L.Right, Row, L.LastRow - 1, HelpAttribute);
    DrawMore(STR_ENGINE_MORE_DOWN, L.LastRow);
  } else if (Row <= L.LastRow) {
    BlankRows(L.HelpColumn, L.Right, Row, L.LastRow, HelpAttribute);
  }
  if (Last) gST->ConOut->SetCursorPosition(gST->ConOut, L.Right - 1, L.LastRow);
  SetAttribute(STATEMENT_ATTRIBUTE);
  return EFI_SUCCESS;
}
