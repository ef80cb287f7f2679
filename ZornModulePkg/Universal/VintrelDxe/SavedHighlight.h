// The highlighted statement and the top of the screen kept from one ShowForm to the
// next, so that a form shown again (after a refresh that rebuilt its statements) keeps
// them. A statement is known by its question id, or by a copy of its opcode and how
// many equal opcodes come before it.
#pragma once

#include "FormDraw.h"

struct SavedHighlight {
  EFI_HII_HANDLE HiiHandle;
  UINT16 FormId;
  UINT16 HLTQuestion;
  UINT8 *HLTOpCode;  // owned copy, or null
  UINTN HLTDuplicate;
  UINTN HLTField;
  UINT16 TOSQuestion;
  UINT8 *TOSOpCode;  // owned copy, or null
  UINTN TOSDuplicate;
  UINT16 TopSkip;
};

extern SavedHighlight gSavedHighlight;

// Remembers the view's highlight and top for Form; Chosen of the user input becomes the
// highlighted statement (null for an empty menu).
VOID SaveHighlight(const FormView &View, FormDisplayForm *Form, FormDisplayUserInput *UserInput);
VOID ClearSavedHighlight();
// Records before Option whose opcode bytes equal its own.
UINTN DuplicateOpCodeIndex(const FormView &View, const MenuOption *Option);
// Statement null: the first record matching the saved highlight in the saved field;
// else the statement's first record. Null when none.
MenuOption *FindHighlightRecord(const FormView &View, FormDisplayStatement *Statement);
// The record of the saved top when the rows from it to Highlight fit on the screen.
MenuOption *FindSavedTopRecord(const FormView &View, MenuOption *Highlight, UINTN Rows);
// The top record that puts Option's last row Gap rows below the first statement row.
MenuOption *TopForBottom(const FormView &View, MenuOption *Option, UINTN Gap, UINTN *TopSkip);
// Sets the view's highlight and top at the start of a ShowForm call (Rows statement
// rows), then saves them.
VOID ChooseHighlightAndTop(FormView &View, FormDisplayForm *Form, FormDisplayUserInput *UserInput,
                           UINTN Rows);
