// The HII pop-up protocol (UEFI): a modal message box with a style, a set of buttons and
// a message taken from an HII string package.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

// Shows a modal message box and reports which button closed it. The caller passes a style, a
// button set and a message named by package list handle and string ID, so the text must already be
// in the HII database. CreatePopup returns once the user has chosen.
#define EFI_HII_POPUP_PROTOCOL_GUID                  \
  {                                                  \
    0x4311EDC0, 0x6054, 0x46D4, {                    \
      0x9E, 0x40, 0x89, 0x3E, 0xA9, 0x52, 0xFC, 0xCC \
    }                                                \
  }

#define EFI_HII_POPUP_PROTOCOL_REVISION 1

typedef UINT32 EFI_HII_POPUP_STYLE;
#define EfiHiiPopupStyleInfo 0u
#define EfiHiiPopupStyleWarning 1u
#define EfiHiiPopupStyleError 2u

typedef UINT32 EFI_HII_POPUP_TYPE;
#define EfiHiiPopupTypeOk 0u
#define EfiHiiPopupTypeOkCancel 1u
#define EfiHiiPopupTypeYesNo 2u
#define EfiHiiPopupTypeYesNoCancel 3u

// Numbered apart from the popup types: YesNo is type 2, but its answers are 2 for Yes and 3 for
// No. Ok is 0, so a zeroed variable already reads as Ok; check the status before using it.
typedef UINT32 EFI_HII_POPUP_SELECTION;
#define EfiHiiPopupSelectionOk 0u
#define EfiHiiPopupSelectionCancel 1u
#define EfiHiiPopupSelectionYes 2u
#define EfiHiiPopupSelectionNo 3u

struct EFI_HII_POPUP_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_CREATE_POPUP)(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle,
                                                 EFI_HII_POPUP_TYPE PopupType, EFI_HII_HANDLE HiiHandle,
                                                 EFI_STRING_ID Message,
                                                 EFI_HII_POPUP_SELECTION *UserSelection OPTIONAL);

struct EFI_HII_POPUP_PROTOCOL {
  UINT64 Revision;
  EFI_HII_CREATE_POPUP CreatePopup;
};
static_assert(sizeof(EFI_HII_POPUP_PROTOCOL) == 16);

inline EFI_GUID gEfiHiiPopupProtocolGuid = EFI_HII_POPUP_PROTOCOL_GUID;
