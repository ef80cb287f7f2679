// The display engine's module state and the routines its sources share.
#pragma once

#include <Library/CustomizedDisplayLib.h>
#include <Protocol/FormDisplay.h>
#include <Protocol/HiiPopup.h>
#include <Uefi.h>

#include "EngineStrings.h"

#define FORM_DISPLAY_DRIVER_SIGNATURE SIGNATURE_32('F', 'D', 'D', 'V')

struct FormDisplayDriver {
  UINTN Signature;
  EFI_HANDLE Handle;
  FormDisplayProtocol FormDisplay;
};

// Engine string ids that are fetched when used rather than kept.
inline constexpr UINTN EngineStringCount = STR_ENGINE_POPUP_INFO + 1;

extern "C" {
extern FormDisplayDriver gDisplayDriver;
extern EFI_HII_POPUP_PROTOCOL gHiiPopup;
// The engine's string package.
extern EFI_HII_HANDLE gEngineHiiHandle;
// The form and user input of the ShowForm call under way.
extern FormDisplayForm *gFormData;
extern FormDisplayUserInput *gUserInput;
// TRUE until the first ShowForm after start or after EndDisplay has cleared the screen.
extern BOOLEAN gFirstDisplay;

// The image entry's work: every step but the table library constructor.
EFI_STATUS EFIAPI VintrelInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The loaded image's Unload: both interfaces go first; when they cannot, the image stays.
EFI_STATUS EFIAPI VintrelUnload(EFI_HANDLE ImageHandle);

EFI_STATUS EFIAPI EngineShowForm(FormDisplayForm *FormData, FormDisplayUserInput *UserInput);
VOID EFIAPI EngineEndDisplay(VOID);
UINTN EFIAPI EngineConfirmSave(VOID);
EFI_STATUS EFIAPI EngineCreatePopup(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle,
                                    EFI_HII_POPUP_TYPE PopupType, EFI_HII_HANDLE HiiHandle,
                                    EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection);
}

// A string kept since entry (never null: "!" stands in for a missing one, "" before
// entry).
CONST CHAR16 *EngineText(EFI_STRING_ID Id);
// Loads the kept strings; EFI_OUT_OF_RESOURCES when memory runs out.
EFI_STATUS LoadEngineStrings();
VOID FreeEngineStrings();

// The browser's status message before a form (Outcome); nothing when it is 0.
VOID BrowserStatusMessage(FormDisplayForm *FormData, FormDisplayUserInput *UserInput);

// Registers the browser hot keys with the browser's extension, once: now when it is
// installed, else when it appears.
EFI_STATUS WatchBrowserExtension();
VOID StopWatchingBrowserExtension();
