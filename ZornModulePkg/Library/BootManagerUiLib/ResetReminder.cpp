// The reminder shown when a change needs a reset: it stays until Enter is pressed, and
// the platform is then reset cold.
#include <Library/BootManagerRoutines.h>
#include <Library/BootManagerUiLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

extern "C" VOID EFIAPI ResetReminderThenReset(VOID) {
  CHAR16 First[200];
  CHAR16 Second[200];
  WideFormat(First, sizeof(First), u"Configuration changed. Reset to apply it Now.");
  WideFormat(Second, sizeof(Second), u"Press ENTER to reset");
  EFI_INPUT_KEY Key = {};
  do {
    if (EFI_ERROR(PopupMessageBox(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, First, Second, nullptr))) break;
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
