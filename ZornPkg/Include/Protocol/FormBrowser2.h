// The form browser 2 protocol: shows form sets and gives drivers the uncommitted copy
// of a varstore while a form is open.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Uefi/UefiHii.h>

#define EFI_FORM_BROWSER2_PROTOCOL_GUID              \
  {                                                  \
    0xB9D4C360, 0xBCFB, 0x4F9B, {                    \
      0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58 \
    }                                                \
  }

// The part of the screen a form may use; all zero means the whole screen.
struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};

struct EFI_FORM_BROWSER2_PROTOCOL;

// Shows the form sets of the HandleCount package lists (the one of FormSetGuid when
// given, starting at FormId, 0 the first form) until the user leaves.
typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(CONST EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                           UINTN HandleCount, EFI_GUID *FormSetGuid OPTIONAL,
                                           EFI_FORM_ID FormId OPTIONAL,
                                           CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest OPTIONAL);

// Retrieve TRUE: the open varstore's uncommitted values as a ConfigResp body in
// ResultsData (EFI_BUFFER_TOO_SMALL with the size needed first). Retrieve FALSE: takes
// ResultsData into that copy. No GUID and no name: the browser's current varstore.
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(CONST EFI_FORM_BROWSER2_PROTOCOL *This,
                                                  UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                                  BOOLEAN RetrieveData, CONST EFI_GUID *VariableGuid OPTIONAL,
                                                  CONST CHAR16 *VariableName OPTIONAL);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};

inline EFI_GUID gEfiFormBrowser2ProtocolGuid = EFI_FORM_BROWSER2_PROTOCOL_GUID;
