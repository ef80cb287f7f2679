// The front page application's own parts: the front page (form, language, banner) and
// the pages that join it from other libraries.
#pragma once

#include <Library/BootManagerUiLib.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi.h>

// One listed form set of the front-page class.
struct FrontPageEntry {
  UINT16 PromptId;
  UINT16 HelpId;
  UINT16 DevicePathId;  // 0 when the driver has no device-path text
  EFI_GUID FormSetGuid;
};

// The application's string package, added on the image handle (the front page's own
// package list carries it too).
extern EFI_HII_HANDLE gSorvaneStrings;
// The front page's registration.
extern PageRegistration gFrontPage;
// The front page's console modes.
extern ConsoleModeRecord gFrontPageConsoleMode;

// The language state of this run.
extern CHAR8 *gLanguageString;
extern EFI_STRING_ID *gLanguageToken;
extern UINT8 gSelectedLanguageIndex;

// Switches the console to the front page's setup (TRUE) or boot (FALSE) mode.
EFI_STATUS ConsoleModeSwitch(BOOLEAN Setup);

// Installs the front page, adds its package list, fills its banner and run-time part.
EFI_STATUS FrontPageBuild(VOID);
// Uninstalls the front page and frees this run's entries and language buffers.
EFI_STATUS FrontPageRemove(VOID);

EFI_STATUS EFIAPI FrontPageFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                      EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                      EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// Appends the language one-of to Start (language list and names built on first use).
EFI_STATUS FrontPageLanguageMenu(struct HiiOpCodeBuffer *Start, EFI_HII_HANDLE HiiHandle);
// The code at Index of gLanguageString (null past the last), and how many codes it has.
CONST CHAR8 *LanguageCodeAt(UINTN Index);
UINTN LanguageCodeCount(VOID);
VOID LanguageStateFree(VOID);

VOID FrontPageUpdateBanners(VOID);
// The banner's customisation point: line 5 left shows the test-key warning when token
// 0x1F is TRUE. String is pool text the hook may replace.
VOID FrontPageBannerHook(UINTN Line, BOOLEAN Left, CHAR16 **String);

// TRUE when a form set of the handle's package list has ClassGuid among its class GUIDs
// (the last match's title, help and form-set GUID are copied out).
BOOLEAN HiiFindFormSetOfClass(EFI_HII_HANDLE HiiHandle, CONST EFI_GUID *ClassGuid, EFI_STRING_ID *TitleId,
                              EFI_STRING_ID *HelpId, EFI_GUID *FormSetGuid);

// The pages other libraries bring (file explorer, device manager, boot maintenance
// manager): each starts with the application and is stopped before it returns. Until
// those libraries link in, these do nothing.
EFI_STATUS FileExplorerPageStart(EFI_HANDLE ImageHandle);
VOID FileExplorerPageStop(VOID);
EFI_STATUS DeviceManagerPageStart(EFI_HANDLE ImageHandle);
VOID DeviceManagerPageStop(VOID);
EFI_STATUS BootMaintenancePageStart(EFI_HANDLE ImageHandle);
VOID BootMaintenancePageStop(VOID);
