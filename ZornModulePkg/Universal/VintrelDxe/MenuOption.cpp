// The display records of a form.
#include "MenuOption.h"

#include <Library/BaseLib.h>
#include <Library/CustomizedDisplayLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>

#include "Vintrel.h"

namespace {

constexpr UINTN OpHeaderSize = 2;
// Offsets into the raw opcode: the prompt's string id follows the two header bytes, a help id
// takes bytes 4 and 5, and a text statement's second id starts at 6.
constexpr UINTN PromptOffset = 2;
constexpr UINTN SecondTextOffset = 6;

// Built byte by byte, low byte first, since opcodes are packed and the field may be unaligned.
// Nothing is checked here: the caller must know that Offset + 1 lies within the opcode's length.
UINT16 ReadUint16(CONST EFI_IFR_OP_HEADER *Op, UINTN Offset) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Op);
  return (UINT16)(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

// Actions and references answer FALSE, although their opcodes carry a question header too.
BOOLEAN IsQuestionOp(UINT8 Op) {
  switch (Op) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      return TRUE;
    default:
      return FALSE;
  }
}

// A text statement's second text is shown in the value column; without one the prompt
// takes both columns.
BOOLEAN HasSecondText(const MenuOption *Option) {
  CONST EFI_IFR_OP_HEADER *Op = Option->Statement->OpCode;
  // Shorter than 8 bytes, the opcode ends before the second id, and reading it would run into the
  // next opcode.
  if (Op->Length < SecondTextOffset + 2) return FALSE;
  EFI_STRING_ID Id = ReadUint16(Op, SecondTextOffset);
  if (Id == 0) return FALSE;
  zorn::PoolString Text(FetchText(Id, Option->Handle));
  // A failed fetch counts as no second text, just like an empty string.
  return Text && Text[0] != 0;
}

BOOLEAN UsesBothColumns(const MenuOption *Option) {
  switch (Option->Statement->OpCode->OpCode) {
    case EFI_IFR_SUBTITLE_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_RESET_BUTTON_OP:
    case EFI_IFR_REF_OP:
      return TRUE;
    case EFI_IFR_TEXT_OP:
      return !HasSecondText(Option);
    default:
      return FALSE;
  }
}

// Lines of Text cut at Width: one at least, so that an empty prompt still takes its row.
UINTN CountLines(CONST CHAR16 *Text, UINTN Width) {
  UINTN Lines = 0;
  UINTN Glyph = 1;
  UINTN Index = 0;
  CHAR16 *Line = NULL;
  // Glyph and Index carry the position from one cut to the next. Each line is a pool buffer, freed
  // at once because only the count matters.
  while (CutDisplayLine(Text, Width, &Glyph, &Index, &Line) != 0) {
    PoolFree(Line);
    Line = NULL;
    Lines++;
  }
  return Lines == 0 ? 1 : Lines;
}

}  // namespace

// AddDisplayRecords counts a prompt's lines at this width, so a change here also changes record
// heights and, through them, scrolling.
UINT16 PromptColumnWidth(const MenuOption *Option, const FormLayout &Layout, BOOLEAN Modal, UINTN *Adjust) {
  UINTN A = 1;
  UINTN Width = 0;
  if (Modal) {
    A = 3;
    UINTN W = Layout.Right - Layout.Left;
    // Compared before subtracting, as the unsigned difference would wrap on a narrow form. With 80
    // columns and an indent of 10 the width is 80 - 20 - 6 = 54.
    Width = W > 2 * Layout.ModalIndent + 6 ? W - 2 * Layout.ModalIndent - 6 : 1;
    // A statement with a value keeps its prompt (and the blanks after it) out of the
    // value column, which the wider modal prompt would blank.
    UINTN PromptOnly = Layout.PromptSpan > 3 ? Layout.PromptSpan - 3u : 1;
    if (!UsesBothColumns(Option) && Width > PromptOnly) Width = PromptOnly;
  } else {
    if (UsesBothColumns(Option)) {
      A = 2;
      Width = (UINTN)Layout.ValueSpan + Layout.PromptSpan - 2;
    } else {
      Width = Layout.PromptSpan > 1 ? Layout.PromptSpan - 1u : 1;
    }
    // With a prompt span of 30 and a value span of 25, a prompt gets 29 columns, or 53 over both;
    // nesting makes that 27 or 51.
    if (Option->Nested) Width = Width > 3 ? Width - 2 : 1;
  }
  if (Adjust != NULL) *Adjust = A;
  return (UINT16)Width;
}

EFI_STATUS AddDisplayRecords(LIST_ENTRY *Menu, FormDisplayForm *Form, FormDisplayStatement *Statement,
                             UINT16 *Ordinal, BOOLEAN Nested, const FormLayout &Layout) {
  CONST EFI_IFR_OP_HEADER *Op = Statement->OpCode;
  // The length test comes before the read, which needs bytes 2 and 3. A statement left out does
  // not advance the ordinal, so the numbers stay without gaps.
  if (Op == NULL || Op->Length < OpHeaderSize + 2 || ReadUint16(Op, PromptOffset) == 0) {
    DEBUG((DEBUG_WARN, "Vintrel: statement without a prompt left out (opcode 0x%x)\n",
           Op == NULL ? 0 : Op->OpCode));
    return EFI_SUCCESS;
  }
  BOOLEAN Split = Op->OpCode == EFI_IFR_DATE_OP || Op->OpCode == EFI_IFR_TIME_OP;
  BOOLEAN Modal = (Form->Flags & FORM_DISPLAY_MODAL) != 0;
  for (UINTN Field = 0; Field < (Split ? 3u : 1u); Field++) {
    zorn::PoolPtr<MenuOption> Option(PoolAllocZeroed(sizeof(MenuOption)));
    // Fields already appended stay in Menu on failure; BuildMenu frees them with the rest.
    if (!Option) return EFI_OUT_OF_RESOURCES;
    Option->Signature = MENU_OPTION_SIGNATURE;
    Option->Handle = Form->HiiHandle;
    Option->Statement = Statement;
    Option->Ordinal = *Ordinal;
    Option->Field = Field;
    Option->Nested = Nested;
    Option->Dimmed = (Statement->Flags & (STATEMENT_GRAYED_OUT | STATEMENT_LOCKED)) != 0 ||
                     (Form->Flags & FORM_DISPLAY_LOCKED) != 0;
    Option->NoEdit = (Statement->Flags & STATEMENT_READ_ONLY) != 0;
    Option->QuestionOp = IsQuestionOp(Op->OpCode);
    zorn::PoolString Prompt(FetchText(ReadUint16(Op, PromptOffset), Form->HiiHandle));
    if (!Prompt) return EFI_OUT_OF_RESOURCES;
    if (Split) {
      // The three fields share one row, counted once by the last.
      Option->Height = Field == 2 ? 1 : 0;
    } else {
      // The width depends on Statement, Handle and Nested, so these must be set before this call.
      Option->Height = CountLines(Prompt.get(), PromptColumnWidth(Option.get(), Layout, Modal, NULL));
    }
    Option->Prompt = Prompt.release();
    // From here the list owns the record and its prompt; until then an early return frees both.
    ListAppend(Menu, &Option.release()->Link);
  }
  (*Ordinal)++;
  return EFI_SUCCESS;
}

EFI_STATUS BuildMenu(LIST_ENTRY *Menu, FormDisplayForm *Form, const FormLayout &Layout) {
  // Starts an empty list without freeing records still linked to Menu, so an old menu must go
  // through FreeMenu first.
  ListInit(Menu);
  UINT16 Ordinal = 0;
  for (LIST_ENTRY *Link = Form->Items.ForwardLink; Link != &Form->Items && Link != NULL;
       Link = Link->ForwardLink) {
    FormDisplayStatement *Statement = BASE_CR(Link, FormDisplayStatement, Link);
    // This skips the nested list as well, whereas a statement left out for its missing prompt
    // still has its nested statements added.
    if (Statement->OpCode == NULL || Statement->OpCode->OpCode == EFI_IFR_GUID_OP) continue;
    EFI_STATUS Status = AddDisplayRecords(Menu, Form, Statement, &Ordinal, FALSE, Layout);
    LIST_ENTRY *Nested = &Statement->NestedStatements;
    for (LIST_ENTRY *N = Nested->ForwardLink; !EFI_ERROR(Status) && N != Nested && N != NULL;
         N = N->ForwardLink) {
      FormDisplayStatement *Child = BASE_CR(N, FormDisplayStatement, Link);
      if (Child->OpCode == NULL || Child->OpCode->OpCode == EFI_IFR_GUID_OP) continue;
      // Nested statements share the numbering: a parent with two children takes 0, 1 and 2, and
      // the next statement 3.
      Status = AddDisplayRecords(Menu, Form, Child, &Ordinal, TRUE, Layout);
    }
    if (EFI_ERROR(Status)) {
      FreeMenu(Menu);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

VOID FreeMenu(LIST_ENTRY *Menu) {
  // A zeroed head that was never initialised has nothing to free.
  if (Menu->ForwardLink == NULL) return;
  while (Menu->ForwardLink != Menu) {
    LIST_ENTRY *Link = Menu->ForwardLink;
    // Unlinked first, because the link lies inside the record about to be freed. The head ends as
    // an empty list, so a second call does nothing.
    ListUnlink(Link);
    MenuOption *Option = MenuOptionFromLink(Link);
    if (Option->Prompt != NULL) PoolFree(Option->Prompt);
    PoolFree(Option);
  }
}
