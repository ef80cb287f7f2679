// Editing a selected question: the dispatch by opcode and the checkbox toggle. The
// input routines leave the new value in the user input on success; any failure (ESC,
// a refused or unchanged value) hands nothing back and the form is drawn again.
#include <Library/BaseMemoryLib.h>

#include "KeyLoop.h"
#include "QuestionInput.h"

namespace {

EFI_STATUS ToggleCheckbox(const FormDisplayStatement *Statement, FormDisplayUserInput *UserInput) {
  QuestionValue &New = UserInput->NewValue;
  New = {};
  New.Kind = Statement->Value.Kind;
  New.Scalar.b = Statement->Value.Scalar.u8 == 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

BOOLEAN HasOptions(const FormDisplayStatement *Statement) {
  return Statement->Options.ForwardLink != NULL && Statement->Options.ForwardLink != &Statement->Options;
}

}  // namespace

EFI_STATUS ProcessQuestion(MenuOption *Option, FormDisplayUserInput *UserInput, UINT16 Direction) {
  if (Option == NULL || UserInput == NULL || Option->Statement == NULL) return EFI_INVALID_PARAMETER;
  FormDisplayStatement *Statement = Option->Statement;
  switch (Statement->OpCode->OpCode) {
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
      return NumericInput(Option, UserInput, Direction);
    default:
      break;
  }
  // Only numbers, dates and times take a step.
  if (Direction != AdjustNone) return EFI_UNSUPPORTED;
  switch (Statement->OpCode->OpCode) {
    case EFI_IFR_CHECKBOX_OP:
      return ToggleCheckbox(Statement, UserInput);
    case EFI_IFR_STRING_OP:
      return StringInput(Option, UserInput);
    case EFI_IFR_PASSWORD_OP:
      return PasswordInput(Option, UserInput);
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      // Without options there is nothing to choose: no value goes back (an empty one
      // would be stored as 0).
      return HasOptions(Statement) ? SelectionPopup(Option, UserInput) : EFI_UNSUPPORTED;
    default:
      return EFI_SUCCESS;
  }
}
