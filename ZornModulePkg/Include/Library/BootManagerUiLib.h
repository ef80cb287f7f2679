// The pages of the front page application: the registration record every page shares,
// the console-mode switch between the setup and the boot resolution, the reset reminder,
// and the boot manager page (its own form set, listing the boot options and booting
// the chosen one).
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

// Configuration tokens of the console modes (the system's token numbers).
#define PCD_TOKEN_SETUP_HORIZONTAL 0x1Bu
#define PCD_TOKEN_SETUP_VERTICAL 0x1Cu
#define PCD_TOKEN_TEST_KEY_USED 0x1Fu
#define PCD_TOKEN_CONSOLE_HORIZONTAL 0x20u
#define PCD_TOKEN_CONSOLE_VERTICAL 0x21u

// The class GUID of the form sets the front page lists.
#define FRONT_PAGE_CLASS_GUID                        \
  {                                                  \
    0xE58809F8, 0xFBC1, 0x48E2, {                    \
      0x88, 0x3A, 0xA3, 0x0F, 0xDC, 0x4B, 0x44, 0x1E \
    }                                                \
  }

#pragma pack(push, 1)
// A hardware vendor node (type 1, sub-type 4, length 20) with the page's GUID, then the end.
struct PageVendorPath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(PageVendorPath) == 24);

// One page: a handle of its own with the vendor path and the configuration access, and
// the page's package list on that handle.
struct PageRegistration {
  PageVendorPath Path;
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
};

struct ConsoleModeRecord {
  UINT32 SetupHorizontal, SetupVertical;
  UINT32 SetupColumns, SetupRows;
  UINT32 BootHorizontal, BootVertical;
  UINT32 BootColumns, BootRows;
  BOOLEAN Filled;
};

extern "C" {
// The text size of the setup mode (80 x 25 when the application starts).
extern UINT32 gSetupTextColumns;
extern UINT32 gSetupTextRows;

// Fills Page's path with VendorGuid and its access with the three members, then installs
// both on a new handle. EFI_ALREADY_STARTED when a handle with that path exists.
EFI_STATUS EFIAPI PageInstall(PageRegistration *Page, CONST EFI_GUID *VendorGuid,
                              EFI_HII_ACCESS_EXTRACT_CONFIG Extract, EFI_HII_ACCESS_ROUTE_CONFIG Route,
                              EFI_HII_ACCESS_FORM_CALLBACK Callback);
// Removes the package list (when added) and uninstalls the handle (when installed).
EFI_STATUS EFIAPI PageUninstall(PageRegistration *Page);
// ExtractConfig and RouteConfig of the pages without storage: EFI_INVALID_PARAMETER
// without the out arguments (or the configuration), else Progress at the start and
// EFI_NOT_FOUND.
EFI_STATUS EFIAPI PageFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                  EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI PageFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                EFI_STRING *Progress);

// The record of the console-output handle now (see ConsoleModeRecord); Filled set.
VOID EFIAPI ConsoleModeRecordFill(ConsoleModeRecord *Record);
// Switches the console to the record's setup mode (TRUE) or boot mode (FALSE):
// EFI_UNSUPPORTED without graphics or text output on the console handle, without a
// graphics mode of the target resolution, or without a text mode of the target size
// when the resolution already matches. A graphics change sets tokens 0x20 and 0x21 and
// reconnects every text console.
EFI_STATUS EFIAPI ConsoleModeSwitchTo(CONST ConsoleModeRecord *Record, BOOLEAN Setup);

// The two-line reminder ("Configuration changed. Reset to apply it Now.", "Press ENTER to
// reset") until Enter is read, then a cold reset. Does not return.
VOID EFIAPI ResetReminderThenReset(VOID);

// The boot manager page: registered on its own handle with its package list and its
// console record filled; Stop removes both.
EFI_STATUS EFIAPI BootManagerPageStart(EFI_HANDLE ImageHandle);
VOID EFIAPI BootManagerPageStop(VOID);
EFI_STATUS EFIAPI BootManagerConsoleModeSwitch(BOOLEAN Setup);
// The page's configuration-access callback (form open of 0x1212, changed of an option).
EFI_STATUS EFIAPI BootManagerPageFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                            EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                                            EFI_IFR_TYPE_VALUE *Value,
                                            EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// Groups the BBS entries of a boot order by device kind: Kinds[i] is the kind of entry i
// (0 to 7, 7 for every device type of 7 and above) or BBS_KIND_NONE for a non-BBS entry.
// Each later entry of a kind moves to just after the entries of that kind seen so far;
// Order and Kinds move together. TRUE when an entry moved.
BOOLEAN EFIAPI BbsGroupOrder(UINT16 *Order, UINT8 *Kinds, UINTN Count);
}

#define BBS_KIND_NONE 0xFFu
#define BBS_KIND_COUNT 8u
