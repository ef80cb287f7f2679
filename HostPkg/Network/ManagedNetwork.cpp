/*
 * Offers the UEFI managed network and VLAN configuration protocols on top of the simple network
 * protocol of the platform's tap links. Start builds a device for a controller, loads its stored
 * VLAN list and gives it either one untagged service or one tagged service per VLAN; consumers
 * create instances below a service. Received frames go from the link through Deliver into an
 * instance's Waiting queue, and Pair matches them with queued tokens and moves them to Given until
 * the consumer signals the recycle event. Transmit builds a frame in the device's shared buffer,
 * sends it and completes the token in the same call. The link's receive filter is the union of
 * what the configured instances ask for, so UpdateFilters has to run after a change to
 * configurations, groups or services.
 */
#include "ManagedNetwork.h"

#include <HostPlatform/DriverBindingThunks.h>

#include <HostDevices/DevicePathServices.h>
#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstring>

namespace host_network {

namespace {

using Thunks = host::DriverBindingThunks<ManagedNetworkDriver>;

// Six bytes of destination, six of source and two of protocol type.
constexpr size_t kHeader = 14;
// Two bytes of type 0x8100 and two of tag control, placed between the source address and the
// protocol type.
constexpr size_t kTag = 4;
constexpr UINT16 kVlanType = 0x8100;

// The cast is right only while the protocol structure is the first member of MnpInstance; the same
// layout rule holds for ServiceOf and DeviceOf below.
MnpInstance *InstanceOf(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  return reinterpret_cast<MnpInstance *>(This);
}
MnpService *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return reinterpret_cast<MnpService *>(This);
}
MnpDevice *DeviceOf(EFI_VLAN_CONFIG_PROTOCOL *This) {
  return reinterpret_cast<MnpDevice *>(This);
}

// EFI_MAC_ADDRESS is larger than an Ethernet address, so only the first six bytes count and
// whatever a caller left in the rest can't spoil a match.
bool SameMac(const EFI_MAC_ADDRESS &A, const EFI_MAC_ADDRESS &B) {
  return memcmp(A.Addr, B.Addr, 6) == 0;
}

// --- driver binding -----------------------------------------------------------------

// --- service binding ----------------------------------------------------------------

EFI_STATUS EFIAPI SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  MnpService *S = ServiceOf(This);
  // Callers know only the binding pointer; the service leads to its device, and the device to the
  // driver object that does the work.
  return S->Device->Driver->CreateChild(*S, ChildHandle);
}
EFI_STATUS EFIAPI SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  MnpService *S = ServiceOf(This);
  return S->Device->Driver->DestroyChild(*S, ChildHandle);
}

// --- managed network members --------------------------------------------------------

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                 EFI_SIMPLE_NETWORK_MODE *Mode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  if (Config != nullptr) *Config = I->Config;
  if (Mode != nullptr) {
    I->Service->Device->Tap->MediaPresent();
    *Mode = *I->Service->Device->Snp->Mode;
  }
  // The outputs asked for are filled in even when the instance is not configured; the status alone
  // tells the caller so.
  return I->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  ManagedNetworkDriver *D = I->Service->Device->Driver;
  // A null Config resets the instance: pending receive tokens end with EFI_ABORTED, and waiting
  // frames and joined groups go. Frames already given to the consumer stay valid until recycled.
  // Resetting an unconfigured instance succeeds and does nothing.
  if (Config == nullptr) {
    if (!I->Configured) return EFI_SUCCESS;
    D->ResetInstance(*I, EFI_ABORTED);
    I->Configured = false;
    I->Config = {};
  } else {
    // The flag is read from the new configuration. It drops frames still waiting for a token;
    // queued tokens stay pending and carry on under the new settings.
    if (I->Configured && Config->FlushQueuesOnReset) {
      for (MnpHeld *Held : I->Waiting) D->Recycled(Held);
      I->Waiting.clear();
    }
    I->Config = *Config;
    I->Configured = true;
    // Groups left in place would still be counted by UpdateFilters, which looks at the list and
    // not at EnableMulticastReceive.
    if (!Config->EnableMulticastReceive) I->Groups.clear();
  }
  D->UpdateFilters(*I->Service->Device);
  D->DispatchDeferred();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *Mac) {
  if (This == nullptr || Ip == nullptr || Mac == nullptr) return EFI_INVALID_PARAMETER;
  // IPv6 multicast addresses start with 0xFF; IPv4 ones have 1110 as their top four bits. A first
  // octet of 239 is 0xEF, which masks to 0xE0 and passes, while 192 is 0xC0 and is refused.
  if (Ipv6Flag ? Ip->Addr[0] != 0xFF : (Ip->v4.Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = I->Service->Device->Snp;
  return Snp->MCastIpToMac(Snp, Ipv6Flag, Ip, Mac);
}

// Joins or leaves one group, or leaves all of them when JoinFlag is false and Mac is null. A
// multicast address has the lowest bit of its first byte set; other addresses are refused.
EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *Mac) {
  if (This == nullptr || (JoinFlag && Mac == nullptr)) return EFI_INVALID_PARAMETER;
  if (Mac != nullptr && (Mac->Addr[0] & 1) == 0) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  if (!I->Config.EnableMulticastReceive) return EFI_INVALID_PARAMETER;
  auto Found = Mac == nullptr ? I->Groups.end()
                              : std::find_if(I->Groups.begin(), I->Groups.end(),
                                             [Mac](const EFI_MAC_ADDRESS &G) { return SameMac(G, *Mac); });
  if (JoinFlag) {
    if (Found != I->Groups.end()) return EFI_ALREADY_STARTED;
    // The group starts as zeros and takes six bytes, so the unused tail of the caller's address is
    // not handed on to the link.
    EFI_MAC_ADDRESS Group{};
    memcpy(Group.Addr, Mac->Addr, 6);
    I->Groups.push_back(Group);
  } else if (Mac == nullptr) {
    if (I->Groups.empty()) return EFI_NOT_FOUND;
    I->Groups.clear();
  } else {
    if (Found == I->Groups.end()) return EFI_NOT_FOUND;
    I->Groups.erase(Found);
  }
  I->Service->Device->Driver->UpdateFilters(*I->Service->Device);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This,
                              EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  EFI_BOOT_SERVICES *Bs = I->Service->Device->Driver->P_.BootServices();
  // The frame is built in a buffer shared by the whole device. At TPL_CALLBACK no other event
  // callback of that level can start a second transmit halfway through.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = I->Service->Device->Driver->Transmit(*I, Token);
  Bs->RestoreTPL(Old);
  // Runs once the TPL is back at the caller's level, for deferred work that is still queued.
  I->Service->Device->Driver->DispatchDeferred();
  return Status;
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This,
                             EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  // A token or event may be queued once per instance. A second use would complete twice through
  // one event, and the consumer could not tell the completions apart.
  for (EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Queued : I->RxTokens) {
    if (Queued == Token || Queued->Event == Token->Event) return EFI_ACCESS_DENIED;
  }
  EFI_TPL Old = I->Service->Device->Driver->P_.BootServices()->RaiseTPL(TPL_CALLBACK);
  // The token reads as not ready, without data, until Pair fills it in or a cancel or reset aborts
  // it.
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = nullptr;
  I->RxTokens.push_back(Token);
  ManagedNetworkDriver *D = I->Service->Device->Driver;
  D->Deliver(*I->Service->Device);
  // Deliver pairs only when it has queued a new frame. This call serves the other case, where
  // frames were already waiting before the token came.
  D->Pair(*I);
  D->P_.BootServices()->RestoreTPL(Old);
  D->DispatchDeferred();
  return EFI_SUCCESS;
}

// Aborts one receive token, or all of this instance's when Token is null. Cancelling all succeeds
// even when none is queued; cancelling one that is not queued gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  ManagedNetworkDriver *D = I->Service->Device->Driver;
  EFI_BOOT_SERVICES *Bs = D->P_.BootServices();
  if (Token == nullptr) {
    // The queue is emptied before the first signal, so a callback that queues a new token neither
    // disturbs this loop nor has that token aborted.
    std::deque<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *> All;
    All.swap(I->RxTokens);
    for (EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Item : All) {
      Item->Status = EFI_ABORTED;
      Bs->SignalEvent(Item->Event);
    }
    D->DispatchDeferred();
    return EFI_SUCCESS;
  }
  auto Found = std::find(I->RxTokens.begin(), I->RxTokens.end(), Token);
  // Transmit tokens complete at once, so only receive tokens can still be pending.
  if (Found == I->RxTokens.end()) return EFI_NOT_FOUND;
  // The token leaves the queue before its event is signalled; a callback that submits it again
  // would otherwise meet the duplicate check in MnpReceive.
  I->RxTokens.erase(Found);
  Token->Status = EFI_ABORTED;
  Bs->SignalEvent(Token->Event);
  D->DispatchDeferred();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MnpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  MnpDevice &Device = *I->Service->Device;
  // Pairing moves a frame from Waiting to Given and leaves the sum as it was, so a larger sum
  // means a new frame came in. With 0 waiting and 2 given, one frame that arrives and is paired at
  // once makes 3, and the poll reports success.
  size_t Before = I->Waiting.size() + I->Given.size();
  Device.Tap->PollLink();
  EFI_TPL Old = Device.Driver->P_.BootServices()->RaiseTPL(TPL_CALLBACK);
  Device.Driver->Deliver(Device);
  Device.Driver->P_.BootServices()->RestoreTPL(Old);
  Device.Driver->DispatchDeferred();
  return I->Waiting.size() + I->Given.size() != Before ? EFI_SUCCESS : EFI_NOT_READY;
}

// CreateChild copies this table into each new instance. The entries are positional and must keep
// the member order of EFI_MANAGED_NETWORK_PROTOCOL.
const EFI_MANAGED_NETWORK_PROTOCOL kMnpTemplate = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                                                   MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};

// --- VLAN configuration ---------------------------------------------------------------

EFI_STATUS EFIAPI VlanSet(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority) {
  // The priority has three bits in the VLAN tag, hence the limit of 7; a larger value would be
  // shifted out of the 16-bit tag control field.
  if (This == nullptr || VlanId > EFI_VLAN_ID_MAX || Priority > 7) return EFI_INVALID_PARAMETER;
  MnpDevice *D = DeviceOf(This);
  return D->Driver->SetVlan(*D, VlanId, Priority);
}

// Lists the configured VLANs; a null VlanId, or one that points to 0, matches all of them. The
// result is one pool allocation that passes to the caller to free. The outputs are cleared first,
// so after EFI_NOT_FOUND or EFI_OUT_OF_RESOURCES they read as zero entries and null.
EFI_STATUS EFIAPI VlanFind(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                           EFI_VLAN_FIND_DATA **Entries) {
  if (This == nullptr || NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
  if (VlanId != nullptr && *VlanId > EFI_VLAN_ID_MAX) return EFI_INVALID_PARAMETER;
  MnpDevice *D = DeviceOf(This);
  *NumberOfVlan = 0;
  *Entries = nullptr;
  std::vector<EFI_VLAN_FIND_DATA> Match;
  for (const EFI_VLAN_FIND_DATA &Item : D->Vlans) {
    if (VlanId == nullptr || *VlanId == 0 || Item.VlanId == *VlanId) Match.push_back(Item);
  }
  if (Match.empty()) return EFI_NOT_FOUND;
  auto *Out = static_cast<EFI_VLAN_FIND_DATA *>(
      D->Driver->P_.AllocatePool(Match.size() * sizeof(EFI_VLAN_FIND_DATA)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  memcpy(Out, Match.data(), Match.size() * sizeof(EFI_VLAN_FIND_DATA));
  *NumberOfVlan = (UINT16)Match.size();
  *Entries = Out;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanRemove(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId) {
  if (This == nullptr || VlanId > EFI_VLAN_ID_MAX) return EFI_INVALID_PARAMETER;
  MnpDevice *D = DeviceOf(This);
  return D->Driver->RemoveVlan(*D, VlanId);
}

// Runs when the recycle event of a received frame is signalled. The context is the MnpHeld record
// itself, which Recycled deletes, so the consumer must not touch the receive data after
// signalling.
VOID EFIAPI RecycleNotify(EFI_EVENT, VOID *Context) {
  auto *Held = static_cast<MnpHeld *>(Context);
  Held->Driver->Recycled(Held);
}

}  // namespace

ManagedNetworkDriver::ManagedNetworkDriver(host::Platform &P, DeferredCallService &Dpc,
                                           std::vector<TapController *> Taps)
    : P_(P), Dpc_(Dpc), Taps_(std::move(Taps)) {
  // The two handle fields stay null here and are filled in by Install.
  Binding_.Protocol = {Thunks::Supported, Thunks::Start, Thunks::Stop, 0x10, nullptr, nullptr};
  Binding_.Self = this;
  // Self has to follow the protocol structure directly, with no padding; a change to Binding that
  // moves it stops the build here.
  static_assert(offsetof(Binding, Self) == sizeof(EFI_DRIVER_BINDING_PROTOCOL));
}

ManagedNetworkDriver::~ManagedNetworkDriver() {
  // Each listener captured this driver and a reference to its device, so the link must forget it
  // before either goes away.
  for (auto &Device : Devices_) Device->Tap->RemoveListener(Device.get());
  for (MnpHeld *Held : Held_) delete Held;
}

EFI_STATUS ManagedNetworkDriver::Install() {
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Handle_, &gEfiDriverBindingProtocolGuid, &Binding_.Protocol, nullptr);
  // The install takes Handle_ by address and may set it, so the protocol's handles are copied
  // afterwards.
  Binding_.Protocol.ImageHandle = Handle_;
  Binding_.Protocol.DriverBindingHandle = Handle_;
  return Status;
}

MnpDevice *ManagedNetworkDriver::FindDevice(EFI_HANDLE Controller) {
  for (auto &Device : Devices_) {
    if (Device->Controller == Controller) return Device.get();
  }
  return nullptr;
}

EFI_STATUS ManagedNetworkDriver::Supported(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, (VOID **)&Snp)))
    return EFI_UNSUPPORTED;
  // Only the platform's own links: their frames reach the driver as they arrive.
  bool Ours = std::any_of(Taps_.begin(), Taps_.end(), [Snp](TapController *T) { return T->Snp() == Snp; });
  if (!Ours) return EFI_UNSUPPORTED;
  // A trial open: it fails when a driver already holds the protocol BY_DRIVER, and that status
  // goes back to the caller. Supported must leave no trace, so the open is closed again at once
  // and Start repeats it.
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, (VOID **)&Snp, Handle_,
                                       Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, Handle_, Controller);
  return EFI_SUCCESS;
}

// Takes the controller over: opens its network protocol, starts the link, installs the VLAN
// protocol, then builds the services. Until the device is in Devices_, each failure is undone here
// by hand; after that Stop does it.
EFI_STATUS ManagedNetworkDriver::Start(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, (VOID **)&Snp, Handle_,
                                       Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  TapController *Tap = nullptr;
  for (TapController *T : Taps_) {
    if (T->Snp() == Snp) Tap = T;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Tap == nullptr ||
      EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) {
    Bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, Handle_, Controller);
    return EFI_UNSUPPORTED;
  }
  auto Device = std::make_unique<MnpDevice>();
  Device->Vlan = {VlanSet, VlanFind, VlanRemove};
  Device->Driver = this;
  Device->Tap = Tap;
  Device->Controller = Controller;
  Device->Snp = Snp;
  // The path is copied byte for byte, its end node included, because AddService appends a VLAN
  // node to it later.
  Device->ControllerPath.assign((const uint8_t *)Path, (const uint8_t *)Path + host::DevicePathSize(Path));
  // MacText is the hardware address in upper-case hex, two digits a byte: 0x5A becomes 5A, and a
  // six-byte address gives 12 characters. It names the variable that stores the VLAN list, so a
  // change of format would lose the stored lists.
  static const char16_t Hex[] = u"0123456789ABCDEF";
  for (UINT32 I = 0; I < Snp->Mode->HwAddressSize; I++) {
    Device->MacText += Hex[Snp->Mode->CurrentAddress.Addr[I] >> 4];
    Device->MacText += Hex[Snp->Mode->CurrentAddress.Addr[I] & 15];
  }
  Status = Snp->Start(Snp);
  // A link that was already started is no error; it still has to be initialized before frames can
  // flow.
  if (Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED) Status = Snp->Initialize(Snp, 0, 0);
  if (!EFI_ERROR(Status)) {
    Status = Bs->InstallMultipleProtocolInterfaces(&Device->Controller, &gEfiVlanConfigProtocolGuid,
                                                   &Device->Vlan, nullptr);
  }
  if (EFI_ERROR(Status)) {
    Snp->Shutdown(Snp);
    Snp->Stop(Snp);
    Bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, Handle_, Controller);
    return Status;
  }
  // The order matters: loading needs MacText, and BuildServices chooses tagged or untagged
  // services by the list loaded here.
  LoadVlans(*Device);
  // The reference names the heap object, not the unique_ptr, so it stays valid when the pointer
  // moves into Devices_.
  MnpDevice &Ref = *Device;
  Devices_.push_back(std::move(Device));
  Status = BuildServices(Ref);
  // Registered before the status check, so Stop finds the device in the same state whether the
  // services came up or not.
  Tap->AddListener(&Ref, [this, &Ref] { Deliver(Ref); });
  if (EFI_ERROR(Status)) {
    Stop(Controller, 0, nullptr);
    return Status;
  }
  return EFI_SUCCESS;
}

// With children, removes the VLAN services named; with none, takes the whole device down. If a
// service can't be removed, the full stop returns early with the device still listed, so it can be
// tried again.
EFI_STATUS ManagedNetworkDriver::Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children) {
  MnpDevice *Device = FindDevice(Controller);
  if (Device == nullptr) return EFI_DEVICE_ERROR;
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  if (Count != 0) {
    // VLAN children: their services go; the VLANs stay configured.
    for (UINTN Index = 0; Index < Count; Index++) {
      for (auto &Service : Device->Services) {
        if (Service->Tagged && Service->Handle == Children[Index]) {
          EFI_STATUS Status = RemoveService(*Device, *Service);
          if (EFI_ERROR(Status)) return Status;
          // RemoveService has erased this element from the list, so the loop must not step on from
          // it.
          break;
        }
      }
    }
    return EFI_SUCCESS;
  }
  // A successful removal takes the front service off the list, which is what ends the loop.
  while (!Device->Services.empty()) {
    EFI_STATUS Status = RemoveService(*Device, *Device->Services.front());
    if (EFI_ERROR(Status)) return Status;
  }
  Bs->UninstallMultipleProtocolInterfaces(Device->Controller, &gEfiVlanConfigProtocolGuid, &Device->Vlan,
                                          nullptr);
  Device->Tap->RemoveListener(Device);
  Device->Snp->Shutdown(Device->Snp);
  Device->Snp->Stop(Device->Snp);
  Bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, Handle_, Controller);
  // Has to come last: it destroys the device that the steps above still use.
  Devices_.remove_if([Device](const std::unique_ptr<MnpDevice> &D) { return D.get() == Device; });
  return EFI_SUCCESS;
}

// Keeps the rule that a device has either a single untagged service, when no VLAN is configured,
// or one tagged service for each VLAN. SetVlan and RemoveVlan keep to the same rule.
EFI_STATUS ManagedNetworkDriver::BuildServices(MnpDevice &Device) {
  if (Device.Vlans.empty()) return AddService(Device, false, 0, 0);
  for (const EFI_VLAN_FIND_DATA &Vlan : Device.Vlans) {
    EFI_STATUS Status = AddService(Device, true, Vlan.VlanId, Vlan.Priority);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Publishes a service binding: on the controller's own handle for the untagged service, on a
// handle of its own with its own device path for a VLAN. The service joins the device's list only
// when everything has succeeded.
EFI_STATUS ManagedNetworkDriver::AddService(MnpDevice &Device, bool Tagged, UINT16 Id, UINT8 Priority) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  auto Service = std::make_unique<MnpService>();
  Service->Binding = {SbCreateChild, SbDestroyChild};
  Service->Device = &Device;
  Service->Tagged = Tagged;
  Service->VlanId = Id;
  Service->Priority = Priority;
  EFI_STATUS Status;
  if (!Tagged) {
    Service->Handle = Device.Controller;
    Status = Bs->InstallMultipleProtocolInterfaces(
        &Service->Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->Binding, nullptr);
  } else {
    // ControllerPath/Vlan(Id): a child of the controller.
    Service->Path = host_devices::DevicePathBuilder(
                        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Device.ControllerPath.data()))
                        .Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, &Id, sizeof(Id))
                        .Path();
    Status = Bs->InstallMultipleProtocolInterfaces(
        &Service->Handle, &gEfiDevicePathProtocolGuid, Service->Path.data(),
        &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->Binding, nullptr);
    if (!EFI_ERROR(Status)) {
      VOID *Snp = nullptr;
      // Records the VLAN handle as a child of the controller, so the firmware can pass it to Stop
      // among the children when it disconnects.
      Status = Bs->OpenProtocol(Device.Controller, &gEfiSimpleNetworkProtocolGuid, &Snp, Handle_,
                                Service->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) {
        Bs->UninstallMultipleProtocolInterfaces(
            Service->Handle, &gEfiDevicePathProtocolGuid, Service->Path.data(),
            &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->Binding, nullptr);
      }
    }
  }
  if (EFI_ERROR(Status)) return Status;
  // The installed interfaces point into the heap object; moving the unique_ptr leaves their
  // addresses unchanged.
  Device.Services.push_back(std::move(Service));
  return EFI_SUCCESS;
}

// Destroys the service's instances, then withdraws its protocols. On success the service itself is
// deleted, so callers must not use the reference or a list iterator to it afterwards.
EFI_STATUS ManagedNetworkDriver::RemoveService(MnpDevice &Device, MnpService &Service) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  // The children first: each uninstall stops the drivers that hold it.
  while (!Service.Instances.empty()) {
    EFI_STATUS Status = DestroyChild(Service, Service.Instances.front()->Handle);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status;
  if (Service.Tagged) {
    Bs->CloseProtocol(Device.Controller, &gEfiSimpleNetworkProtocolGuid, Handle_, Service.Handle);
    Status = Bs->UninstallMultipleProtocolInterfaces(
        Service.Handle, &gEfiDevicePathProtocolGuid, Service.Path.data(),
        &gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding, nullptr);
    // The uninstall was refused, so the service lives on; opening again restores the child
    // relation that was closed above.
    if (EFI_ERROR(Status)) {
      VOID *Snp = nullptr;
      Bs->OpenProtocol(Device.Controller, &gEfiSimpleNetworkProtocolGuid, &Snp, Handle_, Service.Handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
  } else {
    Status = Bs->UninstallMultipleProtocolInterfaces(
        Service.Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding, nullptr);
  }
  if (EFI_ERROR(Status)) return Status;
  Device.Services.remove_if([&Service](const std::unique_ptr<MnpService> &S) { return S.get() == &Service; });
  UpdateFilters(Device);
  return EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkDriver::CreateChild(MnpService &Service, EFI_HANDLE *Handle) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  auto Instance = std::make_unique<MnpInstance>();
  Instance->Protocol = kMnpTemplate;
  Instance->Service = &Service;
  // Works on a copy, so the caller's handle changes only on success. A null handle makes the
  // install create a new one; otherwise the protocol is added to the handle given.
  EFI_HANDLE Child = *Handle;
  EFI_STATUS Status = Bs->InstallMultipleProtocolInterfaces(&Child, &gEfiManagedNetworkProtocolGuid,
                                                            &Instance->Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // The child hangs below the handle of its service.
  VOID *Interface = nullptr;
  // The open that marks the parent differs by service: the binding on the VLAN handle for a tagged
  // one, the simple network protocol on the controller for the untagged one. DestroyChild must
  // close the same one.
  Status = Service.Tagged
               ? Bs->OpenProtocol(Service.Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface,
                                  Handle_, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)
               : Bs->OpenProtocol(Service.Device->Controller, &gEfiSimpleNetworkProtocolGuid, &Interface,
                                  Handle_, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    Bs->UninstallMultipleProtocolInterfaces(Child, &gEfiManagedNetworkProtocolGuid, &Instance->Protocol,
                                            nullptr);
    return Status;
  }
  Instance->Handle = Child;
  *Handle = Child;
  Service.Instances.push_back(std::move(Instance));
  return EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkDriver::DestroyChild(MnpService &Service, EFI_HANDLE Handle) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  MnpInstance *Instance = nullptr;
  for (auto &Item : Service.Instances) {
    if (Item->Handle == Handle) Instance = Item.get();
  }
  // Tells two mistakes apart: a handle without the managed network protocol is unsupported, while
  // one that has it but is not in this service's list is an invalid parameter.
  if (Instance == nullptr) {
    VOID *Other = nullptr;
    return EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiManagedNetworkProtocolGuid, &Other))
               ? EFI_UNSUPPORTED
               : EFI_INVALID_PARAMETER;
  }
  // A holder stopped by the uninstall below may destroy the child again.
  if (Instance->Destroying) return EFI_SUCCESS;
  // Besides answering a nested call, the flag makes Deliver and UpdateFilters pass over this
  // instance while its consumers are being stopped.
  Instance->Destroying = true;
  if (Service.Tagged) {
    Bs->CloseProtocol(Service.Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, Handle_, Handle);
  } else {
    Bs->CloseProtocol(Service.Device->Controller, &gEfiSimpleNetworkProtocolGuid, Handle_, Handle);
  }
  EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(Handle, &gEfiManagedNetworkProtocolGuid,
                                                              &Instance->Protocol, nullptr);
  // A consumer would not let go: the parent's open is restored and the flag cleared, so the
  // instance goes on working with its tokens and frames untouched.
  if (EFI_ERROR(Status)) {
    VOID *Interface = nullptr;
    if (Service.Tagged) {
      Bs->OpenProtocol(Service.Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface, Handle_,
                       Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    } else {
      Bs->OpenProtocol(Service.Device->Controller, &gEfiSimpleNetworkProtocolGuid, &Interface, Handle_,
                       Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
    Instance->Destroying = false;
    return Status;
  }
  // Left until the uninstall has succeeded, because aborted tokens and dropped frames could not be
  // brought back.
  ResetInstance(*Instance, EFI_ABORTED);
  // Data the consumer still holds stays valid until it recycles it.
  for (MnpHeld *Held : Instance->Given) Held->Owner = nullptr;
  Instance->Given.clear();
  Service.Instances.remove_if(
      [Instance](const std::unique_ptr<MnpInstance> &I) { return I.get() == Instance; });
  UpdateFilters(*Service.Device);
  DispatchDeferred();
  return EFI_SUCCESS;
}

// Aborts the queued tokens and drops waiting frames and groups. It leaves Configured, Given and
// the link's filters alone; the callers see to those.
void ManagedNetworkDriver::ResetInstance(MnpInstance &Instance, EFI_STATUS CancelStatus) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  std::deque<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *> Tokens;
  // Swapped out first, so a token queued from a signalled callback does not end up in the list
  // being walked.
  Tokens.swap(Instance.RxTokens);
  for (EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token : Tokens) {
    Token->Status = CancelStatus;
    Bs->SignalEvent(Token->Event);
  }
  // Recycled never touches Waiting, so walking it here is sound, but its pointers dangle until the
  // clear below.
  for (MnpHeld *Held : Instance.Waiting) Recycled(Held);
  Instance.Waiting.clear();
  Instance.Groups.clear();
}

// The tag takes its four bytes out of the link's payload: with a MaxPacketSize of 1500, a VLAN
// service may send 1496 bytes.
UINT32 ManagedNetworkDriver::MaxData(const MnpService &Service) const {
  UINT32 Mtu = Service.Device->Snp->Mode->MaxPacketSize;
  return Service.Tagged ? Mtu - (UINT32)kTag : Mtu;
}

// Checks the token, builds the whole frame and sends it. Parameters are checked before the
// configured state, so a bad token gives EFI_INVALID_PARAMETER even on an unconfigured instance.
// Nothing is signalled when a check fails.
EFI_STATUS ManagedNetworkDriver::Transmit(MnpInstance &I, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  MnpDevice &Device = *I.Service->Device;
  EFI_SIMPLE_NETWORK_MODE &Mode = *Device.Snp->Mode;
  // Either the fragments start with a complete media header, or HeaderLength is 0 and the driver
  // builds the header, for which it needs a destination.
  if (Tx->FragmentCount == 0 || (Tx->HeaderLength != 0 && Tx->HeaderLength != Mode.MediaHeaderSize) ||
      (Tx->HeaderLength == 0 && Tx->DestinationAddress == nullptr))
    return EFI_INVALID_PARAMETER;
  // Summed in 64 bits, so 32-bit fragment lengths can't wrap round to a total that matches. With a
  // 14-byte header and 100 bytes of data the fragments must add up to 114.
  uint64_t Total = 0;
  for (UINT16 F = 0; F < Tx->FragmentCount; F++) {
    if (Tx->FragmentTable[F].FragmentLength == 0 || Tx->FragmentTable[F].FragmentBuffer == nullptr)
      return EFI_INVALID_PARAMETER;
    Total += Tx->FragmentTable[F].FragmentLength;
  }
  if (Total != (uint64_t)Tx->DataLength + Tx->HeaderLength) return EFI_INVALID_PARAMETER;
  // Data beyond what the link carries is refused, never cut.
  if (Tx->DataLength > MaxData(*I.Service)) return EFI_INVALID_PARAMETER;
  if (!I.Configured) return EFI_NOT_STARTED;

  std::vector<uint8_t> &Frame = Device.TxBuffer;
  Frame.clear();
  if (Tx->HeaderLength == 0) {
    Frame.insert(Frame.end(), Tx->DestinationAddress->Addr, Tx->DestinationAddress->Addr + 6);
    const EFI_MAC_ADDRESS *Source = Tx->SourceAddress != nullptr ? Tx->SourceAddress : &Mode.CurrentAddress;
    Frame.insert(Frame.end(), Source->Addr, Source->Addr + 6);
    // The type goes out high byte first: 0x0800 is sent as 08 00.
    Frame.push_back((uint8_t)(Tx->ProtocolType >> 8));
    Frame.push_back((uint8_t)Tx->ProtocolType);
  }
  for (UINT16 F = 0; F < Tx->FragmentCount; F++) {
    const uint8_t *Bytes = static_cast<const uint8_t *>(Tx->FragmentTable[F].FragmentBuffer);
    Frame.insert(Frame.end(), Bytes, Bytes + Tx->FragmentTable[F].FragmentLength);
  }
  if (I.Service->Tagged) {
    // Priority fills the top three bits and the VLAN id the low ones. Priority 5 on VLAN 100 gives
    // 0xA000 | 0x0064 = 0xA064, so the tag bytes are 81 00 A0 64.
    UINT16 Tci = (UINT16)(I.Service->Priority << 13 | I.Service->VlanId);
    uint8_t Tag[4] = {(uint8_t)(kVlanType >> 8), (uint8_t)kVlanType, (uint8_t)(Tci >> 8), (uint8_t)Tci};
    // Offset 12 lies just behind the two addresses, so the original protocol type moves to follow
    // the tag. It works alike for headers built here and those the caller supplied.
    Frame.insert(Frame.begin() + 12, Tag, Tag + 4);
  }
  EFI_STATUS Status =
      Device.Snp->Transmit(Device.Snp, 0, Frame.size(), Frame.data(), nullptr, nullptr, nullptr);
  // The frame left (the link copies it): take the buffer back at once.
  VOID *Done = nullptr;
  UINT32 Interrupts = 0;
  // GetStatus hands back one finished buffer per call, so it is asked until it has none left.
  do {
    Done = nullptr;
    Device.Snp->GetStatus(Device.Snp, &Interrupts, &Done);
  } while (Done != nullptr);
  // The link's result goes into the token; the return value says only that the token was accepted
  // and completed. Callers must read both.
  Token->Status = Status;
  P_.BootServices()->SignalEvent(Token->Event);
  DispatchDeferred();
  return EFI_SUCCESS;
}

// Drains the link and gives each interested instance its own copy of a frame. It runs from the
// link's listener, from MnpReceive and from MnpPoll.
void ManagedNetworkDriver::Deliver(MnpDevice &Device) {
  // A callback that comes back here on the same thread returns at once and leaves the outer call
  // to go on. The flag is shared by all devices, not kept per device.
  static thread_local bool Delivering = false;
  if (Delivering) return;
  Delivering = true;
  // Room for the largest frame with its tag: 1500 + 14 + 4 = 1518 bytes on a link with a
  // MaxPacketSize of 1500.
  std::vector<uint8_t> Buffer(Device.Snp->Mode->MaxPacketSize + kHeader + kTag);
  bool Any = false;
  for (;;) {
    UINTN Size = Buffer.size();
    EFI_STATUS Status =
        Device.Snp->Receive(Device.Snp, nullptr, &Size, Buffer.data(), nullptr, nullptr, nullptr);
    // The link has set Size to what the frame needs; the buffer grows and the receive is tried
    // again.
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Buffer.resize(Size);
      continue;
    }
    if (EFI_ERROR(Status)) break;
    // Too short for an Ethernet header, so bytes 12 and 13 could not be read below.
    if (Size < kHeader) continue;
    std::vector<uint8_t> Frame(Buffer.begin(), Buffer.begin() + Size);
    bool Tagged = false;
    UINT16 Id = 0;
    if ((Frame[12] << 8 | Frame[13]) == kVlanType) {
      // At least 18 bytes are needed for a full 14-byte header to remain once the tag is cut out.
      if (Frame.size() < kHeader + kTag) continue;
      Tagged = true;
      // The low twelve bits are the VLAN id; the priority above them is dropped. Tag control
      // 0xA064 gives id 100.
      Id = (UINT16)((Frame[14] << 8 | Frame[15]) & 0x0FFF);
      // After the cut the inner type sits at offset 12, so consumers see an ordinary untagged
      // frame and the type filter compares the inner type.
      Frame.erase(Frame.begin() + 12, Frame.begin() + 16);
    }
    // A VLAN service takes its tagged frames; untagged and priority-tagged frames go to
    // the untagged service, or to a VLAN 0 service when one is configured.
    MnpService *Target = nullptr;
    for (auto &S : Device.Services) {
      if (S->Tagged && Tagged && S->VlanId == Id) Target = S.get();
    }
    if (Target == nullptr && (!Tagged || Id == 0)) {
      for (auto &S : Device.Services) {
        if (!S->Tagged) Target = S.get();
      }
    }
    // A frame tagged for a VLAN without a service is dropped; with a nonzero id it does not fall
    // back to the untagged service.
    if (Target == nullptr) continue;
    const uint8_t *Dest = Frame.data();
    UINT16 Type = (UINT16)(Frame[12] << 8 | Frame[13]);
    static const uint8_t Broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool IsBroadcast = memcmp(Dest, Broadcast, 6) == 0;
    // The broadcast address has the group bit set as well, so it is excluded to keep the two kinds
    // apart.
    bool IsMulticast = !IsBroadcast && (Dest[0] & 1) != 0;
    bool IsOurs = memcmp(Dest, Device.Snp->Mode->CurrentAddress.Addr, 6) == 0;
    for (auto &Instance : Target->Instances) {
      MnpInstance &I = *Instance;
      if (!I.Configured || I.Destroying) continue;
      const EFI_MANAGED_NETWORK_CONFIG_DATA &C = I.Config;
      // A filter of 0 accepts any protocol type.
      if (C.ProtocolTypeFilter != 0 && C.ProtocolTypeFilter != Type) continue;
      bool Joined = std::any_of(I.Groups.begin(), I.Groups.end(),
                                [Dest](const EFI_MAC_ADDRESS &G) { return memcmp(G.Addr, Dest, 6) == 0; });
      // Normal means the instance asked for this kind of frame. Others pass only in promiscuous
      // mode, and PromiscuousFlag marks them as such.
      bool Normal = (IsBroadcast && C.EnableBroadcastReceive) ||
                    (IsMulticast && C.EnableMulticastReceive && Joined) || (IsOurs && C.EnableUnicastReceive);
      if (!Normal && !C.EnablePromiscuousReceive) continue;
      // An instance that does not collect or recycle its frames loses new ones at these limits;
      // other instances still get their copies.
      if (I.Waiting.size() >= kWaitingLimit || I.Given.size() >= kHeldLimit) continue;
      // Each instance has its own copy and recycle event, so one consumer can release its data
      // without affecting another.
      auto *Held = new MnpHeld;
      Held->Frame = Frame;
      Held->Owner = &I;
      Held->Driver = this;
      EFI_MANAGED_NETWORK_RECEIVE_DATA &Rx = Held->Rx;
      if (EFI_ERROR(P_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, Held,
                                                   &Rx.RecycleEvent))) {
        delete Held;
        continue;
      }
      // The receive data points into the record's own frame storage, so Held->Frame must not be
      // resized from here on. For a 60-byte frame the header is 14 and DataLength 46.
      uint8_t *Bytes = Held->Frame.data();
      Rx.PacketLength = (UINT32)Held->Frame.size();
      Rx.HeaderLength = kHeader;
      Rx.AddressLength = 6;
      Rx.DataLength = (UINT32)(Held->Frame.size() - kHeader);
      Rx.BroadcastFlag = IsBroadcast;
      Rx.MulticastFlag = IsMulticast;
      Rx.PromiscuousFlag = !Normal;
      Rx.ProtocolType = Type;
      Rx.DestinationAddress = Bytes;
      Rx.SourceAddress = Bytes + 6;
      Rx.MediaHeader = Bytes;
      Rx.PacketData = Bytes + kHeader;
      Held_.insert(Held);
      I.Waiting.push_back(Held);
      Any = true;
    }
  }
  // Tokens are signalled only after the link is drained, so no consumer callback runs while the
  // instance list above is being walked.
  if (Any) {
    for (auto &S : Device.Services) {
      for (auto &I : S->Instances) Pair(*I);
    }
  }
  // Cleared before the deferred work is dispatched, so that work can call Deliver again and
  // receive.
  Delivering = false;
  if (Any) DispatchDeferred();
}

// Matches in order of arrival, the oldest token with the oldest frame, until either queue is
// empty. Both entries leave their queues before the event is signalled, and the loop looks at the
// queues afresh each time, so a callback may queue another token.
void ManagedNetworkDriver::Pair(MnpInstance &I) {
  while (!I.RxTokens.empty() && !I.Waiting.empty()) {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = I.RxTokens.front();
    I.RxTokens.pop_front();
    MnpHeld *Held = I.Waiting.front();
    I.Waiting.pop_front();
    I.Given.insert(Held);
    Token->Packet.RxData = &Held->Rx;
    Token->Status = EFI_SUCCESS;
    P_.BootServices()->SignalEvent(Token->Event);
  }
}

void ManagedNetworkDriver::Recycled(MnpHeld *Held) {
  // Being in Held_ decides whether the record still exists. The pointer is looked up by value and
  // not followed, so a record that is already gone is ignored.
  if (Held_.erase(Held) == 0) return;
  // The owner is null once DestroyChild has let go of the frame. For a frame still in Waiting the
  // erase finds nothing; the caller takes it off that queue itself.
  if (Held->Owner != nullptr) Held->Owner->Given.erase(Held);
  P_.BootServices()->CloseEvent(Held->Rx.RecycleEvent);
  delete Held;
}

// Rebuilds the link's receive filter from scratch out of the configured instances, so a setting
// that no instance wants any longer is switched off.
void ManagedNetworkDriver::UpdateFilters(MnpDevice &Device) {
  UINT32 Enable = 0;
  std::vector<EFI_MAC_ADDRESS> Groups;
  for (auto &S : Device.Services) {
    for (auto &I : S->Instances) {
      if (!I->Configured || I->Destroying) continue;
      if (I->Config.EnableUnicastReceive) Enable |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
      if (I->Config.EnableBroadcastReceive) Enable |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
      if (I->Config.EnablePromiscuousReceive) Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
      for (const EFI_MAC_ADDRESS &G : I->Groups) {
        // A group joined by several instances is entered once, and so counts once against the
        // link's filter limit.
        if (std::none_of(Groups.begin(), Groups.end(),
                         [&G](const EFI_MAC_ADDRESS &O) { return SameMac(O, G); }))
          Groups.push_back(G);
      }
    }
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Device.Snp;
  // More groups than the link can filter: it is told to pass all multicast instead. With a limit
  // of 8, a ninth group does this. Deliver still checks the joined groups, so consumers notice no
  // difference.
  if (Groups.size() > Snp->Mode->MaxMCastFilterCount) {
    Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
    Groups.clear();
  } else if (!Groups.empty()) {
    Enable |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  }
  // All filters the link supports but nobody wants: a mask of 0x1F with 0x05 enabled leaves 0x1A
  // to disable.
  UINT32 Disable = Snp->Mode->ReceiveFilterMask & ~Enable;
  Snp->ReceiveFilters(Snp, Enable, Disable, Groups.empty() ? TRUE : FALSE, Groups.size(),
                      Groups.empty() ? nullptr : Groups.data());
}

// Adds a VLAN, or changes the priority of one that exists. A priority change keeps the service and
// its instances, and frames sent from then on carry the new value.
EFI_STATUS ManagedNetworkDriver::SetVlan(MnpDevice &Device, UINT16 Id, UINT8 Priority) {
  for (EFI_VLAN_FIND_DATA &Item : Device.Vlans) {
    if (Item.VlanId != Id) continue;
    Item.Priority = Priority;
    for (auto &S : Device.Services) {
      if (S->Tagged && S->VlanId == Id) S->Priority = Priority;
    }
    SaveVlans(Device);
    return EFI_SUCCESS;
  }
  if (Device.Vlans.size() >= EFI_VLAN_ID_MAX) return EFI_OUT_OF_RESOURCES;
  // The first VLAN replaces the untagged service with VLAN children.
  if (Device.Vlans.empty()) {
    for (auto &S : Device.Services) {
      if (!S->Tagged) {
        EFI_STATUS Status = RemoveService(Device, *S);
        if (EFI_ERROR(Status)) return Status;
        // The element was erased by RemoveService, so the loop has to end here.
        break;
      }
    }
  }
  EFI_STATUS Status = AddService(Device, true, Id, Priority);
  if (EFI_ERROR(Status)) {
    // An empty list means the untagged service was removed above; it is put back so the controller
    // is not left without a service.
    if (Device.Vlans.empty()) AddService(Device, false, 0, 0);
    return Status;
  }
  // Recorded and stored only once the service stands, so a failed addition does not come back at
  // the next start.
  Device.Vlans.push_back({Id, Priority});
  SaveVlans(Device);
  return EFI_SUCCESS;
}

EFI_STATUS ManagedNetworkDriver::RemoveVlan(MnpDevice &Device, UINT16 Id) {
  auto Found = std::find_if(Device.Vlans.begin(), Device.Vlans.end(),
                            [Id](const EFI_VLAN_FIND_DATA &V) { return V.VlanId == Id; });
  if (Found == Device.Vlans.end()) return EFI_NOT_FOUND;
  for (auto &S : Device.Services) {
    if (S->Tagged && S->VlanId == Id) {
      EFI_STATUS Status = RemoveService(Device, *S);
      // The VLAN stays in the list, in step with the service that is still there.
      if (EFI_ERROR(Status)) return Status;
      break;
    }
  }
  Device.Vlans.erase(Found);
  SaveVlans(Device);
  // The last VLAN is gone, so the untagged service returns.
  if (Device.Vlans.empty()) return AddService(Device, false, 0, 0);
  return EFI_SUCCESS;
}

// Stores the list under the hardware address, so each link has its own. With no VLANs the size is
// 0, which for SetVariable means deleting the variable; LoadVlans then finds none.
void ManagedNetworkDriver::SaveVlans(MnpDevice &Device) {
  std::u16string Name = Device.MacText;
  P_.RuntimeServices()->SetVariable((CHAR16 *)Name.c_str(), &gHostVlanVariableGuid,
                                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                    Device.Vlans.size() * sizeof(EFI_VLAN_FIND_DATA),
                                    Device.Vlans.empty() ? nullptr : Device.Vlans.data());
}

void ManagedNetworkDriver::LoadVlans(MnpDevice &Device) {
  std::vector<uint8_t> Data;
  Device.Vlans.clear();
  if (!P_.ReadVariable(Device.MacText, gHostVlanVariableGuid, Data)) return;
  // A stored list that is not whole records of valid VLANs, each once, is ignored.
  if (Data.size() % sizeof(EFI_VLAN_FIND_DATA) != 0) return;
  // Copied into typed records because the raw bytes carry no alignment for them.
  std::vector<EFI_VLAN_FIND_DATA> List(Data.size() / sizeof(EFI_VLAN_FIND_DATA));
  memcpy(List.data(), Data.data(), Data.size());
  for (size_t I = 0; I < List.size(); I++) {
    // The same limits that VlanSet applies. One bad record rejects the whole list, since
    // Device.Vlans is assigned only after all have been checked.
    if (List[I].VlanId > EFI_VLAN_ID_MAX || List[I].Priority > 7) return;
    for (size_t J = 0; J < I; J++) {
      if (List[J].VlanId == List[I].VlanId) return;
    }
  }
  Device.Vlans = List;
}

}  // namespace host_network
