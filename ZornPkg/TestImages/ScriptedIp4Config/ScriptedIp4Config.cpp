// Two stand-in network devices, "eth8" and "eth9", each with an IPv4 service binding
// (that makes no children) and an IPv4 configuration interface that keeps what it is
// given. Setting the manual address answers EFI_NOT_READY: eth8 confirms it through
// the registered notification one second later, eth9 never does.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/ServiceBinding.h>

namespace {

#pragma pack(push, 1)
// Installs two network devices whose protocol functions work on a shared table, finding the device
// from the interface pointer they are called with. SetData stores the policy, manual address and
// gateway; for a device that confirms, a manual address also starts a timer, whose callback
// signals the event left by RegisterNotify. GetData builds the interface information from the
// stored address, so a new address is readable at once, before any confirmation. A caller that
// wants the confirmation must have its event registered by the time the timer fires.
struct DevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  UINT8 Index;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Holds a device's interfaces and its state together. The installed protocols and the timer's
// context point into it, so it has to stay at a fixed address, as the static mDevices does.
struct Device {
  EFI_IP4_CONFIG2_PROTOCOL Config;  // first: the interface leads to its device
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  DevicePath Path;
  EFI_HANDLE Handle;
  CONST CHAR16 *Name;
  // Decides whether a manual address starts the timer.
  BOOLEAN Confirms;
  EFI_IP4_CONFIG2_POLICY Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  EFI_IPv4_ADDRESS Gateway;
  // The caller's event, null while none is registered.
  EFI_EVENT AddressNotify;
  EFI_EVENT Confirm;
};

Device mDevices[2];

Device *DeviceOf(EFI_IP4_CONFIG2_PROTOCOL *This) {
  // Valid only while Config is the first member, at offset 0.
  return reinterpret_cast<Device *>(This);
}

VOID EFIAPI ConfirmAddress(EFI_EVENT, VOID *Context) {
  Device *D = static_cast<Device *>(Context);
  // Looked up when the timer fires, not when it was set: an event registered during the wait is
  // signalled, and one unregistered by then is not.
  if (D->AddressNotify != nullptr) gBS->SignalEvent(D->AddressNotify);
}

EFI_STATUS EFIAPI SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size,
                          VOID *Data) {
  Device *D = DeviceOf(This);
  switch (Type) {
    case Ip4Config2DataTypePolicy:
      // Sizes must match exactly; on a mismatch the stored value stays unchanged.
      if (Size != sizeof(D->Policy)) return EFI_BAD_BUFFER_SIZE;
      MemCopy(&D->Policy, Data, Size);
      return EFI_SUCCESS;
    case Ip4Config2DataTypeManualAddress:
      if (Size != sizeof(D->Manual)) return EFI_BAD_BUFFER_SIZE;
      MemCopy(&D->Manual, Data, Size);
      // Timer units are 100 ns, so 10,000,000 is one second. Setting the address again within that
      // second restarts the wait.
      if (D->Confirms) gBS->SetTimer(D->Confirm, TimerRelative, 10000000);
      // The address is already stored; this status tells the caller that its confirmation is still
      // to come.
      return EFI_NOT_READY;
    case Ip4Config2DataTypeGateway:
      if (Size != sizeof(D->Gateway)) return EFI_BAD_BUFFER_SIZE;
      MemCopy(&D->Gateway, Data, Size);
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                          VOID *Data) {
  Device *D = DeviceOf(This);
  switch (Type) {
    case Ip4Config2DataTypeInterfaceInfo: {
      // A caller can ask with size 0 or a null buffer, read the needed size from Size and call
      // again.
      if (*Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) || Data == nullptr) {
        *Size = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);
        return EFI_BUFFER_TOO_SMALL;
      }
      auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
      MemClear(Info, sizeof(*Info));
      WideCopyChecked(Info->Name, EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE, D->Name);
      Info->IfType = 1;
      Info->HwAddressSize = 6;
      // The other five bytes were cleared, so the hardware address ends in 8 or 9 and differs
      // between the devices.
      Info->HwAddress.Addr[5] = D->Path.Index;
      // Address and mask are zero until a manual address has been set.
      Info->StationAddress = D->Manual.Address;
      Info->SubnetMask = D->Manual.SubnetMask;
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypePolicy:
      if (*Size < sizeof(D->Policy) || Data == nullptr) {
        *Size = sizeof(D->Policy);
        return EFI_BUFFER_TOO_SMALL;
      }
      MemCopy(Data, &D->Policy, sizeof(D->Policy));
      return EFI_SUCCESS;
    default:
      return EFI_NOT_FOUND;
  }
}

EFI_STATUS EFIAPI RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type,
                                 EFI_EVENT Event) {
  // Only the manual address has a notification. There is one slot per device, so a later
  // registration replaces the earlier one.
  if (Type != Ip4Config2DataTypeManualAddress) return EFI_UNSUPPORTED;
  DeviceOf(This)->AddressNotify = Event;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  DeviceOf(This)->AddressNotify = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  CONST CHAR16 *Names[] = {u"eth8", u"eth9"};
  for (UINT8 Index = 0; Index < 2; Index++) {
    Device &D = mDevices[Index];
    D.Config = {SetData, GetData, RegisterNotify, UnregisterNotify};
    D.Binding = {CreateChild, DestroyChild};
    // The vendor node's length is 4 (header) + 16 (GUID) + 1 (index) = 21, and the end node's is
    // 4. These hold only with the packed layout. The index, 8 or 9, keeps the two paths distinct,
    // as the firmware refuses a device path that is already installed.
    D.Path = {{0x01, 0x04, {21, 0}},
              {0x6C1A4B3E, 0x52D7, 0x4F0B, {0x9A, 0x61, 0x0E, 0x3D, 0x7B, 0x28, 0x4C, 0x95}},
              (UINT8)(8 + Index),
              {0x7F, 0xFF, {4, 0}}};
    D.Name = Names[Index];
    D.Confirms = Index == 0;
    D.Policy = Ip4Config2PolicyDhcp;
    // Created before the protocols are installed, so SetData finds a valid event from the first
    // call. The timer is not running until SetData sets it.
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ConfirmAddress, &D, &D.Confirm);
    if (EFI_ERROR(Status)) return Status;
    // Handle is still zero from static storage, so each device gets a new handle carrying all
    // three protocols.
    Status = gBS->InstallMultipleProtocolInterfaces(&D.Handle, &gEfiDevicePathProtocolGuid, &D.Path,
                                                    &gEfiIp4ServiceBindingProtocolGuid, &D.Binding,
                                                    &gEfiIp4Config2ProtocolGuid, &D.Config, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}
