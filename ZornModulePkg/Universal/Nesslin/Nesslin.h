// The driver health manager: two form sets that list the driver-health records (all of
// them, or those asking for configuration), rebuilt each time a form opens, and the
// actions (repair, reconnect, reset) chosen from the list.
#pragma once

#include <Library/BootManagerDriverHealth.h>
#include <Protocol/ComponentName.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi.h>

namespace nesslin {

// Names the package list and is the vendor node of the driver's device path.
inline constexpr EFI_GUID HealthManagerListGuid = {
    0xEBF8ED7C, 0x0DD1, 0x4787, {0x84, 0xF1, 0xF4, 0x8D, 0x53, 0x7D, 0xCA, 0xCF}};
// The class of a driver's own form set that a Configuration Required entry leads to.
inline constexpr EFI_GUID DriverHealthFormSetClass = {
    0xF22FC20C, 0x8CF4, 0x45EB, {0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3}};

constexpr EFI_FORM_ID HealthFormId = 0x1001;
constexpr UINT16 HealthStartLabel = 0x2000;
constexpr UINT16 HealthEndLabel = 0x2001;
constexpr EFI_QUESTION_ID StatusFormQuestion = 1;
constexpr EFI_QUESTION_ID ConfigureFormQuestion = 2;
constexpr EFI_QUESTION_ID FirstRecordQuestion = 3;
// The prompt and help texts are formatted into buffers of this many bytes.
constexpr UINTN HealthTextBufferSize = 1024;

// Module state: the package list, and the records of the last rebuild (the question ids
// of the action statements index them).
struct ManagerState {
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
  DriverHealthInfo *Records;
  UINTN RecordCount;
};
extern ManagerState gManager;

// Installs the device path and configuration access on a new handle and registers the
// package list.
EFI_STATUS DriverHealthManagerStart(EFI_HANDLE ImageHandle);
// Releases the records and removes what the start installed (host tests).
VOID DriverHealthManagerStop(VOID);

VOID UpdateHealthForm(BOOLEAN ConfigureOnly);
EFI_STATUS EFIAPI HealthManagerRepairNotify(UINTN Value, UINTN Limit);

// Component names: the interface and the best of its languages for "PlatformLang" (or
// "Lang" for the older interface) and the default; EFI_UNSUPPORTED when none fits.
EFI_STATUS ComponentNameAndLanguage(EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle,
                                    EFI_COMPONENT_NAME2_PROTOCOL **Interface, CHAR8 **Language);
// The name belongs to the driver.
EFI_STATUS DriverDisplayName(EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, CHAR16 **Name);
EFI_STATUS ControllerDisplayName(EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, EFI_HANDLE Controller,
                                 EFI_HANDLE Child, CHAR16 **Name);

EFI_STATUS EFIAPI DriverHealthFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                          CONST EFI_STRING Request, EFI_STRING *Progress,
                                          EFI_STRING *Results);
EFI_STATUS EFIAPI DriverHealthFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                        CONST EFI_STRING Configuration, EFI_STRING *Progress);
EFI_STATUS EFIAPI DriverHealthFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                                         EFI_IFR_TYPE_VALUE *Value,
                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest);

}  // namespace nesslin
