// The iSCSI driver: its image entry and unload, the IPv4 and IPv6 bindings over network
// controllers with a TCP service, the per-controller records, and the names it answers.
#pragma once

#include <Protocol/AuthenticationInfo.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Uefi.h>

#include "IScsiExtScsiPassThru.h"

inline constexpr UINT32 kIScsiDriverVersion = 0xA;

// Marks a controller started by the IPv4 or the IPv6 binding.
inline EFI_GUID gIScsiIp4MarkerGuid = {
    0xFA3CDE4C, 0x87C2, 0x427D, {0xAE, 0xDE, 0x7D, 0xD0, 0x96, 0xC8, 0x8C, 0x58}};
inline EFI_GUID gIScsiIp6MarkerGuid = {
    0x28BE27E5, 0x66CC, 0x4A31, {0xA3, 0x15, 0xDB, 0x14, 0xC3, 0x74, 0x4D, 0x85}};

extern EFI_DRIVER_BINDING_PROTOCOL gIScsiIp4DriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gIScsiIp6DriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gIScsiComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIScsiComponentName2;
extern EFI_AUTHENTICATION_INFO_PROTOCOL gIScsiAuthenticationInfo;

// The image entry: one running copy (a second answers EFI_ACCESS_DENIED), both bindings
// with their names, the initiator-name interface, the form, the attempt slots and their
// keywords, the authentication-info stub. A failure takes back what the entry did,
// including the attempt variables it created.
EFI_STATUS IScsiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI IScsiDriverUnload(EFI_HANDLE ImageHandle);

EFI_STATUS IScsiDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, UINT8 IpVersion);
EFI_STATUS IScsiDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINT8 IpVersion);
EFI_STATUS IScsiDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                           EFI_HANDLE *ChildHandleBuffer, UINT8 IpVersion);

// EFI_SUCCESS when the driver holds its TCP open on Handle for a controller of this binding.
EFI_STATUS IScsiHandleIsManaged(EFI_HANDLE Handle, EFI_HANDLE DriverBindingHandle, EFI_GUID *TcpProtocolGuid);

// The record of the controller that carries MarkerGuid; null when it carries none.
IScsiDriverData *IScsiDriverDataOfController(EFI_HANDLE Controller, EFI_GUID *MarkerGuid);

// Frees the controller-name table the name member built.
VOID IScsiFreeControllerNames();

// The login of one session: the one place that names the session layer's connect-and-
// login routine. Tests replace it to script the answers of a target.
typedef EFI_STATUS (*IScsiLoginRoutine)(IScsiDriverData *Data, IScsiDriverSession *Session);
extern IScsiLoginRoutine gIScsiLogin;
EFI_STATUS IScsiDefaultLogin(IScsiDriverData *Data, IScsiDriverSession *Session);

// Start's attempt walk on the active controller (the attempts loaded): each eligible
// attempt logs in (EFI_MEDIA_CHANGED retried at once, EFI_NOT_READY after 3 s, a redirect
// undone in the stored attempt). The first success becomes Data->Session and its index
// *Selected; EFI_NOT_FOUND when none logged in.
EFI_STATUS IScsiLoginAttempts(IScsiDriverData *Data, UINT8 *Selected);

// Exit boot services: the session's connection goes before the operating system runs.
VOID EFIAPI IScsiBeforeOsHandoff(EFI_EVENT Event, VOID *Context);
// Ends a session and frees it (its secrets cleared first).
VOID IScsiFreeDriverSession(IScsiDriverSession *Session);
