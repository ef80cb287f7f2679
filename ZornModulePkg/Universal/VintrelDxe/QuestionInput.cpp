// Editing a selected question. A checkbox toggles; the other kinds are not edited in
// place yet and leave the form unchanged (EFI_UNSUPPORTED).
#include <Library/BaseMemoryLib.h>

#include "KeyLoop.h"

namespace {

EFI_STATUS ToggleCheckbox(const FormDisplayStatement *Statement, FormDisplayUserInput *UserInput) {
  QuestionValue &New = UserInput->NewValue;
  New = {};
  New.Kind = Statement->Value.Kind;
  New.Scalar.b = Statement->Value.Scalar.u8 == 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ProcessQuestion(MenuOption *Option, FormDisplayUserInput *UserInput, UINT16 Direction) {
  if (Option == NULL || UserInput == NULL) return EFI_INVALID_PARAMETER;
  if (Option->Statement->OpCode->OpCode == EFI_IFR_CHECKBOX_OP && Direction == 0)
    return ToggleCheckbox(Option->Statement, UserInput);
  return EFI_UNSUPPORTED;
}
