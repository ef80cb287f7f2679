// The device manager page of the front page application: every form set of the
// platform-setup class as a goto, with the form sets of network devices grouped by
// MAC address under "Network Device List".
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi.h>

#define DEVICE_MANAGER_FORM 0x1000
#define NETWORK_DEVICE_LIST_FORM 0x1001
#define NETWORK_DEVICE_FORM 0x1002
// Question ids of the generated gotos.
#define DEVICE_MAC_QUESTION_FIRST 0x2000
#define DEVICE_MAC_QUESTION_LAST 0x2FFF
#define NETWORK_DEVICE_LIST_QUESTION 0x3FFF
#define DEVICE_FORMSET_QUESTION_FIRST 0x4000

extern "C" {
// Installs the page (its handle and package list) and builds form 0x1000; the stop
// removes it and forgets the MAC list.
EFI_STATUS EFIAPI DeviceManagerUiStart(EFI_HANDLE ImageHandle);
VOID EFIAPI DeviceManagerUiStop(VOID);

EFI_STATUS EFIAPI DeviceManagerPageFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                               CONST EFI_STRING Request, EFI_STRING *Progress,
                                               EFI_STRING *Results);
EFI_STATUS EFIAPI DeviceManagerPageFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                             CONST EFI_STRING Configuration, EFI_STRING *Progress);
EFI_STATUS EFIAPI DeviceManagerPageFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                              EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                              UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                              EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// Fills form 0x1000, 0x1001 or 0x1002.
VOID EFIAPI DeviceManagerFormBuild(EFI_FORM_ID FormId);
// TRUE when the path has a MAC-address node; IsNetworkDevice tells whether the form
// being built takes the device (see the page's rules).
BOOLEAN EFIAPI NetworkDeviceCheck(EFI_FORM_ID FormId, BOOLEAN *IsNetworkDevice,
                                  CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// "MAC:" and the address bytes of the path's first MAC node (and "\" and the VLAN id of
// a later VLAN node), as a new pool string; null without a well-formed MAC node.
CHAR16 *EFIAPI DeviceMacText(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The device-path text of the package list's driver handle, or null.
CHAR16 *EFIAPI HiiHandleDevicePathText(EFI_HII_HANDLE HiiHandle);
// The page's package list (null when not started).
EFI_HII_HANDLE EFIAPI DeviceManagerHiiHandle(VOID);
}
