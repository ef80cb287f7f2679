// Editing a selected question. No question kind is edited in place yet: the form stays
// on screen unchanged.
#include "KeyLoop.h"

EFI_STATUS ProcessQuestion(MenuOption *Option, FormDisplayUserInput *UserInput, UINT16 Direction) {
  (void)Option;
  (void)UserInput;
  (void)Direction;
  return EFI_UNSUPPORTED;
}
