// The display records of a form: one per statement, three for a date or time (one per
// field), in statement order.
#pragma once

#include <Protocol/FormDisplay.h>
#include <Uefi.h>

#include "FormLayout.h"

#define MENU_OPTION_SIGNATURE SIGNATURE_32('u', 'i', 'm', 'm')

struct MenuOption {
  UINTN Signature;
  LIST_ENTRY Link;
  EFI_HII_HANDLE Handle;
  FormDisplayStatement *Statement;
  UINT16 Ordinal;  // the statement's index in the form; the fields of a date share it
  UINTN Row;       // first screen row; 0 until laid out
  UINTN PromptCol;
  UINTN ValueCol;
  CHAR16 *Prompt;  // owned
  UINTN Height;    // rows the statement takes
  UINTN Field;     // 0, 1 or 2 of a date or time
  BOOLEAN Dimmed;
  BOOLEAN NoEdit;
  BOOLEAN QuestionOp;
  BOOLEAN Nested;
};

inline MenuOption *MenuOptionFromLink(LIST_ENTRY *Link) {
  return BASE_CR(Link, MenuOption, Link);
}

// The prompt column's width for the record; *Adjust receives the columns before it that
// the prompt's blanking covers. Statements without a value column (subtitles, passwords,
// actions, resets, references and texts without a second text) use both columns.
UINT16 PromptColumnWidth(const MenuOption *Option, const FormLayout &Layout, BOOLEAN Modal, UINTN *Adjust);

// Appends the statement's records to Menu and advances *Ordinal. A statement whose
// opcode is shorter than its header or has no prompt comes from a malformed form: it is
// left out (EFI_SUCCESS, nothing appended). EFI_OUT_OF_RESOURCES when memory runs out.
EFI_STATUS AddDisplayRecords(LIST_ENTRY *Menu, FormDisplayForm *Form, FormDisplayStatement *Statement,
                             UINT16 *Ordinal, BOOLEAN Nested, const FormLayout &Layout);
// The records of every statement of the form and of their nested lists (GUID opcodes
// have none). On failure the menu is left empty.
EFI_STATUS BuildMenu(LIST_ENTRY *Menu, FormDisplayForm *Form, const FormLayout &Layout);
VOID FreeMenu(LIST_ENTRY *Menu);
