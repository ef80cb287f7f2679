// Merrow, the VLAN configuration driver: a settings form per network controller that
// offers the VLAN configuration protocol, passing each change to that protocol and
// reconnecting the controller so the network stack follows the new set of VLANs.
#pragma once

#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/VlanConfig.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

namespace merrow {

// The form lists at most this many VLANs.
constexpr UINTN kMaxListedVlans = 100;

#pragma pack(push, 1)
// "VlanNvData": the browser keeps the answers; the driver stores nothing.
struct VlanNvData {
  UINT16 VlanId;
  UINT8 Priority;
  UINT8 VlanList[kMaxListedVlans];  // 1: the listed VLAN at that index is to be removed
  UINT8 Reserved;
};
#pragma pack(pop)
static_assert(sizeof(VlanNvData) == 104);
static_assert(__builtin_offsetof(VlanNvData, Priority) == 2);
static_assert(__builtin_offsetof(VlanNvData, VlanList) == 3);

#define VLAN_CONFIG_PRIVATE_DATA_SIGNATURE SIGNATURE_32('V', 'C', 'P', 'D')

// One per managed controller, reached from the marker protocol on the controller and
// from the configuration-access interface on the form's handle.
struct VlanConfigPrivate {
  UINTN Signature;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE DriverHandle;                    // the form's handle, a child of the controller
  EFI_DEVICE_PATH_PROTOCOL *ChildDevicePath;  // the controller's path plus the form's node
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE ImageHandle;
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath;  // the controller's path (not owned)
  EFI_VLAN_CONFIG_PROTOCOL *VlanConfig;
  CHAR16 *MacString;
  UINT16 NumberOfVlan;
  UINT16 VlanId[kMaxListedVlans];
};

VlanConfigPrivate *PrivateFromConfigAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess);

// Installs the form for the record's controller: handle, package list, MAC text.
EFI_STATUS InstallVlanConfigForm(VlanConfigPrivate *Private);
EFI_STATUS UninstallVlanConfigForm(VlanConfigPrivate *Private);
// Lists the controller's VLANs on form 1; EFI_OUT_OF_RESOURCES leaves the list as it was.
EFI_STATUS VlanListRebuild(VlanConfigPrivate *Private);

EFI_STATUS EFIAPI VlanFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                  EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI VlanFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                EFI_STRING *Progress);
EFI_STATUS EFIAPI VlanFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                 EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                 EFI_BROWSER_ACTION_REQUEST *ActionRequest);

EFI_STATUS EFIAPI VlanBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VlanBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VlanBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

extern EFI_DRIVER_BINDING_PROTOCOL gVlanConfigDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gVlanConfigComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gVlanConfigComponentName2;
// Marks a controller this driver manages; its interface is the private record.
extern EFI_GUID gVlanConfigPrivateGuid;

// The image's work after the library start-up.
EFI_STATUS VlanDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // namespace merrow
