// The IPv4 driver's binding: one service per controller with the managed network and
// ARP below it, the service binding that makes children, the timers and the names.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/IpSec.h>

#include "Ip4Common.h"
#include "Ip4DriverSupport.h"
#include "Ip4Reassembly.h"

// Binds the IPv4 service to a network controller. Start builds one zeroed Ip4ServiceContext,
// installs its service binding and configuration protocols, replays the stored settings and arms
// two periodic timers. If any step fails, ServiceRelease undoes what was built, relying on null
// fields to tell what does not exist yet. Children enter and leave ChildList at TPL_CALLBACK, the
// level of the timers that walk it, so a tick cannot meet a half-changed list. A link that returns
// under the DHCP policy goes from MediaCheckTimer through RestartEvent and a deferred call to
// Ip4DhcpBegin.
UINT16 Ip4IdentificationCounter;
BOOLEAN Ip4IpsecInstalled;
VOID *mIpSec;

namespace {

// One table shared by all controllers: ControllerNameText frees and rebuilds it on each successful
// query, so it holds the last name asked for. Ip4BindingStop frees it with the service.
NameStringEntry *Ip4ControllerNameTable;
EFI_EVENT IpsecWatch;

// Both language forms share one string: "eng" serves the older component name protocol and "en"
// the newer one.
CHAR16 kDriverName[] = u"IP4 Network Service Driver";
CHAR8 kDriverLanguages[] = "eng;en";
NameStringEntry kDriverNameTable[] = {{kDriverLanguages, kDriverName}, {nullptr, nullptr}};

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// If the protocol cannot be located yet, the event stays open and a later installation signals it
// again; once it is found, the event closes itself and the watch ends.
VOID EFIAPI IpsecInstalledNotify(EFI_EVENT Event, VOID *) {
  VOID *Interface = nullptr;
  if (gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &Interface) == EFI_SUCCESS &&
      Interface != nullptr) {
    // The pointer is stored before Ip4IpsecInstalled is raised, so code that sees the flag set
    // also finds mIpSec filled.
    mIpSec = Interface;
    gBS->CloseEvent(Event);
    IpsecWatch = nullptr;
    Ip4IpsecInstalled = TRUE;
  }
}

// The periodic tick, armed by Ip4BindingStart with IP4_TIMER_TICK. It ages fragments under
// reassembly, then each child's undelivered and sent packets, then the multicast group state. The
// plain walk of ChildList relies on the aging calls leaving the list itself alone.
VOID EFIAPI TickTimer(EFI_EVENT, VOID *Context) {
  auto *Service = static_cast<Ip4ServiceContext *>(Context);
  ASSERT(Service->Signature == IP4_SERVICE_SIGNATURE);
  Ip4ReassemblyAge(&Service->Reassembly);
  for (ListLink *L = GetFirstNode(&Service->ChildList); !ListIsHead(&Service->ChildList, L);
       L = ListNext(&Service->ChildList, L)) {
    auto *Child = BASE_CR(L, Ip4ChildContext, ServiceLink);
    Ip4ChildAgeReady(Child);
    Ip4ChildAgeSent(Child);
  }
  Ip4IgmpTick(Service);
}

// Polls the media state and restarts DHCP only on a change from down to up. LinkUp starts as TRUE,
// so a first poll that finds media present does nothing; polls reading 1, 0, 0, 1 signal
// RestartEvent once, at the last.
VOID EFIAPI MediaCheckTimer(EFI_EVENT, VOID *Context) {
  auto *Service = static_cast<Ip4ServiceContext *>(Context);
  BOOLEAN Old = Service->LinkUp;
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = Service->MnpProtocol->GetModeData(Service->MnpProtocol, nullptr, &Mode);
  // EFI_NOT_STARTED still counts as an answer, since it only says that the managed-network
  // instance is not configured; any other error leaves LinkUp as it was.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return;
  Service->LinkUp = Mode.MediaPresent;
  if (!Old && Service->LinkUp && Service->Config2.Policy == Ip4Config2PolicyDhcp &&
      Service->RestartEvent != nullptr) {
    // The event's notification runs at TPL_NOTIFY, above this timer's TPL_CALLBACK, so it has
    // queued the deferred call by the time SignalEvent returns, and the dispatch below can run it
    // at once.
    gBS->SignalEvent(Service->RestartEvent);
    DeferredCallDispatch();
  }
}

// The restart proper. It only lowers the state to unstarted and marks the restart pending; under
// the static policy nothing more happens here, because only DHCP has an exchange to begin again.
VOID EFIAPI ReconfigureDeferred(VOID *Context) {
  auto *Service = static_cast<Ip4ServiceContext *>(Context);
  ASSERT(Service->Signature == IP4_SERVICE_SIGNATURE);
  if (Service->State > IP4_SERVICE_UNSTARTED) Service->State = IP4_SERVICE_UNSTARTED;
  Service->RestartPending = TRUE;
  if (Service->Config2.Policy == Ip4Config2PolicyDhcp) Ip4DhcpBegin(&Service->Config2);
}

// Runs at TPL_NOTIFY, so it only queues the work; ReconfigureDeferred does the rest when deferred
// calls are dispatched.
VOID EFIAPI ReconfigureNotify(EFI_EVENT, VOID *Context) {
  DeferredCallQueue(ReconfigureDeferred, Context);
}

// Frees the default interface and table (either may be absent).
VOID DropDefault(Ip4ServiceContext *Service) {
  // Both pointers are cleared after release, so a second call, as when a rebuild failed and the
  // service is then released, does nothing.
  if (Service->PrimaryRoutes != nullptr) Ip4RoutingTableRelease(Service->PrimaryRoutes);
  Service->PrimaryRoutes = nullptr;
  if (Service->PrimaryInterface != nullptr) {
    // Listening stops before the interface is dropped, so that no receive is left pending for an
    // interface that is gone.
    Ip4LinkStopListening(Service->PrimaryInterface);
    Ip4InterfaceDrop(Service->PrimaryInterface, nullptr);
  }
  Service->PrimaryInterface = nullptr;
}

// Takes apart a complete or half-built service; the caller frees the context itself. The timers go
// first so that no tick runs into the teardown, and the interface goes before the managed-network
// child it was created on.
EFI_STATUS ServiceRelease(Ip4ServiceContext *Service) {
  Service->State = IP4_SERVICE_DESTROY;
  if (Service->TickTimer != nullptr) {
    gBS->SetTimer(Service->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->TickTimer);
    Service->TickTimer = nullptr;
  }
  if (Service->MediaTimer != nullptr) {
    gBS->SetTimer(Service->MediaTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->MediaTimer);
    Service->MediaTimer = nullptr;
  }
  DropDefault(Service);
  // Completions the managed network already queued run now, while the service exists.
  DeferredCallDispatch();
  Ip4ReassemblyFlush(&Service->Reassembly);
  while (!IsListEmpty(&Service->Igmp.GroupList)) {
    auto *Group = BASE_CR(GetFirstNode(&Service->Igmp.GroupList), Ip4MulticastGroup, Link);
    ListUnlink(&Group->Link);
    Ip4Free(Group);
  }
  // The order matters: pending tokens are cancelled through the protocol, the BY_DRIVER open is
  // closed, and only then is the child destroyed. MnpProtocol is null when the child was created
  // but could not be opened, and then only the destruction is left.
  if (Service->MnpChild != nullptr) {
    if (Service->MnpProtocol != nullptr) {
      Service->MnpProtocol->Cancel(Service->MnpProtocol, nullptr);
      gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->ImageHandle,
                         Service->ControllerHandle);
      Service->MnpProtocol = nullptr;
    }
    ServiceChildDestroy(Service->ControllerHandle, Service->ImageHandle,
                        &gEfiManagedNetworkServiceBindingProtocolGuid, Service->MnpChild);
    Service->MnpChild = nullptr;
  }
  if (Service->RestartEvent != nullptr) gBS->CloseEvent(Service->RestartEvent);
  Service->RestartEvent = nullptr;
  Service->RestartPending = FALSE;
  Ip4Free(Service->MacText);
  Service->MacText = nullptr;
  Ip4Config2Clean(&Service->Config2);
  return EFI_SUCCESS;
}

// Builds everything below the service but installs nothing on the controller and arms no timer. On
// an error it returns at once with the part already built, which the caller must hand to
// ServiceRelease. The context must come in zeroed.
EFI_STATUS ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Image, Ip4ServiceContext *Service) {
  Service->Signature = IP4_SERVICE_SIGNATURE;
  Service->ServiceBinding = {CreateChild, DestroyChild};
  Service->State = IP4_SERVICE_UNSTARTED;
  ListInit(&Service->ChildList);
  ListInit(&Service->InterfaceList);
  Ip4ReassemblyInit(&Service->Reassembly);
  ListInit(&Service->Igmp.GroupList);
  Service->ImageHandle = Image;
  Service->ControllerHandle = Controller;
  // In field order: no queue timeouts, the IPv4 EtherType, then unicast, multicast and broadcast
  // reception on and promiscuous off, queues flushed on reset, no receive timestamps, and
  // background polling left enabled. Ip4ServiceApplyMnpConfig later changes only the promiscuous
  // field.
  Service->MnpSettings = {0, 0, IP4_ETHER_PROTO, TRUE, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE};
  Service->LinkUp = TRUE;

  // Made before the events and the managed-network child, so failing here leaves little to undo.
  Service->PrimaryRoutes = Ip4RoutingTableNew();
  if (Service->PrimaryRoutes == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_TIMER, TPL_CALLBACK, TickTimer, Service, &Service->TickTimer);
  if (!EFI_ERROR(Status))
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_TIMER, TPL_CALLBACK, MediaCheckTimer, Service,
                              &Service->MediaTimer);
  if (!EFI_ERROR(Status))
    Status =
        gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReconfigureNotify, Service, &Service->RestartEvent);
  if (EFI_ERROR(Status)) return Status;

  Status = ServiceChildCreate(Controller, Image, &gEfiManagedNetworkServiceBindingProtocolGuid,
                              &Service->MnpChild);
  if (EFI_ERROR(Status)) return Status;
  // BY_DRIVER records this driver as the user of the managed-network child with Controller behind
  // it; Ip4BindingStop relies on that record to get from the child's handle back to the
  // controller.
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                             (VOID **)&Service->MnpProtocol, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // Cleared so that ServiceRelease does not cancel or close a protocol that was not opened.
    Service->MnpProtocol = nullptr;
    return Status;
  }
  // Forced, because no interface exists yet and the unforced path would see the promiscuous
  // setting unchanged and skip the first Configure.
  Status = Ip4ServiceApplyMnpConfig(Service, TRUE);
  if (EFI_ERROR(Status)) return Status;
  Status = Service->MnpProtocol->GetModeData(Service->MnpProtocol, nullptr, &Service->LinkMode);
  if (EFI_ERROR(Status)) return Status;

  Status = Ip4JoinAllSystems(Service);
  if (EFI_ERROR(Status)) return Status;
  Status = NicMacString(Controller, &Service->MacText);
  if (EFI_ERROR(Status)) return Status;
  Service->PrimaryInterface = Ip4InterfaceNew(Service->MnpProtocol, Controller, Image);
  if (Service->PrimaryInterface == nullptr) return EFI_OUT_OF_RESOURCES;
  // At the front of the list, so Ip4InterfaceForNet, which returns the first match, prefers the
  // default interface when a child's interface covers the same subnet.
  ListPrepend(&Service->InterfaceList, &Service->PrimaryInterface->Link);

  Status = Ip4Config2Init(Service, &Service->Config2);
  if (EFI_ERROR(Status)) return Status;
  // Room for data behind a 20-byte header without options: a link packet size of 1500 gives 1480,
  // and 1476 on a VLAN, whose tag takes another 4 bytes.
  Service->MaxPacketSize = Service->LinkMode.MaxPacketSize - 20;
  if (NetDeviceVlanId(Controller) != 0) Service->MaxPacketSize -= 4;
  Service->BaseMaxPacketSize = Service->MaxPacketSize;
  return EFI_SUCCESS;
}

// Applies the stored settings at start: the policy, then under the static policy the
// manual address, gateway and DNS servers.
EFI_STATUS ApplyStoredSettings(Ip4ServiceContext *Service) {
  Ip4Config2Context &Config = Service->Config2;
  EFI_STATUS Status = Ip4Config2VariableRead(Service->MacText, &Config);
  if (EFI_ERROR(Status)) return Status;
  // Starts at the policy because the manual address, gateway and DNS servers that follow it in the
  // enumeration are accepted only once the static policy is in force.
  for (UINT32 Type = Ip4Config2DataTypePolicy; Type < Ip4Config2DataTypeMaximum; Type++) {
    Ip4Config2Item &Item = Config.DataItem[Type];
    if (Item.DataSize != 0 && Item.Data != nullptr) {
      // SetData compares with what it holds, so give it a copy of the stored value.
      VOID *Copy = PoolAllocateCopy(Item.DataSize, Item.Data);
      if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
      UINTN Size = Item.DataSize;
      if (Type != Ip4Config2DataTypePolicy) {
        // The stored value is installed afresh: the setter must not find it held.
        if ((Item.Attribute & IP4_CONFIG2_ATTR_SIZE_FIXED) == 0) Ip4Free(Item.Data);
        Item.Data = nullptr;
        Item.DataSize = 0;
        Item.Status = EFI_NOT_FOUND;
      }
      Status = Config.Protocol.SetData(&Config.Protocol, (EFI_IP4_CONFIG2_DATA_TYPE)Type, Size, Copy);
      Ip4Free(Copy);
      if (EFI_ERROR(Status)) return Status;
    }
    // Under DHCP the address, gateway and servers come from the lease, so stored manual values are
    // not replayed.
    if (Type == Ip4Config2DataTypePolicy && Config.Policy == Ip4Config2PolicyDhcp) break;
  }
  return EFI_SUCCESS;
}

// Makes a child and installs its protocol on *ChildHandle; as usual for UEFI, a null handle there
// asks for a new one. The child joins ChildList only after every step that can fail, so the error
// path has no list entry to take back.
EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_BINDING(This);
  auto *Child = static_cast<Ip4ChildContext *>(PoolAllocZeroed(sizeof(Ip4ChildContext)));
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  Ip4ChildInit(Service, Child);
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &Child->Protocol, nullptr);
  if (!EFI_ERROR(Status)) {
    Child->ChildHandle = *ChildHandle;
    VOID *Mnp = nullptr;
    // Opens the managed-network child on behalf of the new child, which ties the two handles
    // together in the handle database. IsOurChild looks for this record and DestroyChild closes
    // it.
    Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp,
                               gIp4DriverBinding.DriverBindingHandle, Child->ChildHandle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status))
      gBS->UninstallMultipleProtocolInterfaces(Child->ChildHandle, &gEfiIp4ProtocolGuid, &Child->Protocol,
                                               nullptr);
  }
  if (EFI_ERROR(Status)) {
    Ip4ChildClean(Child);
    Ip4Free(Child);
    return Status;
  }
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  ListAppend(&Service->ChildList, &Child->ServiceLink);
  Service->ChildCount++;
  gBS->RestoreTPL(Old);
  return EFI_SUCCESS;
}

// Removes one child of this service. A handle without the IPv4 protocol gives EFI_UNSUPPORTED, and
// a child of another service EFI_INVALID_PARAMETER. Destroying makes a nested call for the same
// child return success without touching it again.
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_BINDING(This);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, (VOID **)&Ip4,
                        gIp4DriverBinding.DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(Ip4);
  if (Child->Service != Service) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  if (Child->Destroying) {
    gBS->RestoreTPL(Old);
    return EFI_SUCCESS;
  }
  Child->Destroying = TRUE;
  // These opens go before the protocol is uninstalled; while they stand, the handle still counts
  // as a user of the managed-network and ARP children.
  gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                     gIp4DriverBinding.DriverBindingHandle, ChildHandle);
  if (Child->Interface != nullptr && Child->Interface->ArpChild != nullptr)
    gBS->CloseProtocol(Child->Interface->ArpChild, &gEfiArpProtocolGuid,
                       gIp4DriverBinding.DriverBindingHandle, ChildHandle);
  // The level is lowered for the uninstall, because it can disconnect the drivers using this child
  // and run their stop code. That code may come back here, which is why Destroying is already set.
  gBS->RestoreTPL(Old);
  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, Ip4, nullptr);
  Old = gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    // The protocol is still in use, so the child stays in the list and may be destroyed again
    // later.
    Child->Destroying = FALSE;
    gBS->RestoreTPL(Old);
    return Status;
  }
  // Cleaned only after the uninstall succeeded, so no new user can find the protocol while its
  // state is taken down. The child leaves the list and is freed only if the cleaning succeeds.
  Status = Ip4ChildClean(Child);
  if (EFI_ERROR(Status)) {
    gBS->InstallMultipleProtocolInterfaces(&ChildHandle, &gEfiIp4ProtocolGuid, Ip4, nullptr);
    gBS->RestoreTPL(Old);
    return Status;
  }
  ListUnlink(&Child->ServiceLink);
  Service->ChildCount--;
  gBS->RestoreTPL(Old);
  Ip4Free(Child);
  return EFI_SUCCESS;
}

// Whether Child opened, as a child controller, the managed network of the service on
// Controller.
BOOLEAN IsOurChild(EFI_HANDLE Controller, EFI_HANDLE Child) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding,
                        gIp4DriverBinding.DriverBindingHandle, Controller,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return FALSE;
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_BINDING(Binding);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // The opener records of the managed-network child are the test: CreateChild adds one per child,
  // with the child's handle as controller. The returned array belongs to the caller, hence the
  // FreePool.
  if (gBS->OpenProtocolInformation(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Entries, &Count) !=
      EFI_SUCCESS)
    return FALSE;
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count; Index++)
    if (Entries[Index].ControllerHandle == Child &&
        (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0)
      Found = TRUE;
  gBS->FreePool(Entries);
  return Found;
}

EFI_STATUS EFIAPI DriverNameText(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name) {
  return LookupNameStringByLanguage(Language, This->SupportedLanguages, kDriverNameTable, Name,
                                    This == &gIp4ComponentName);
}

// Names one child by its station address, or as not started. Child must be given, since the
// controller itself gets no name here.
EFI_STATUS EFIAPI ControllerNameText(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_HANDLE Child, CHAR8 *Language, CHAR16 **Name) {
  if (Child == nullptr) return EFI_UNSUPPORTED;
  // Only our children are named: they opened the service's managed-network child.
  if (!IsOurChild(Controller, Child)) return EFI_UNSUPPORTED;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Child, &gEfiIp4ProtocolGuid, (VOID **)&Ip4, gIp4DriverBinding.DriverBindingHandle,
                        Child, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  if (Ip4 == nullptr) return EFI_INVALID_PARAMETER;
  EFI_IP4_MODE_DATA Mode;
  Status = Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 Text[80];
  if (Mode.IsStarted && Mode.IsConfigured) {
    CONST UINT8 *A = Mode.ConfigData.StationAddress.Addr;
    WideFormat(Text, sizeof(Text), u"IPv4 (SrcIP=%d.%d.%d.%d)", A[0], A[1], A[2], A[3]);
  } else {
    WideFormat(Text, sizeof(Text), u"IPv4 (Not started)");
  }
  // The address may have changed since the last query, so the text is built anew. The old table
  // goes first, which means a name returned earlier must not be kept across calls.
  ReleaseNameStringTable(Ip4ControllerNameTable);
  Ip4ControllerNameTable = nullptr;
  Status = AddNameString((CHAR8 *)"eng", gIp4ComponentName.SupportedLanguages, &Ip4ControllerNameTable, Text,
                         TRUE);
  if (EFI_ERROR(Status)) return Status;
  Status = AddNameString((CHAR8 *)"en", gIp4ComponentName2.SupportedLanguages, &Ip4ControllerNameTable, Text,
                         FALSE);
  if (EFI_ERROR(Status)) return Status;
  // The last argument picks the language form: TRUE when called through the older protocol with
  // codes such as "eng", FALSE for the newer one with "en".
  return LookupNameStringByLanguage(Language, This->SupportedLanguages, Ip4ControllerNameTable, Name,
                                    This == &gIp4ComponentName);
}

}  // namespace

// The two null handles are filled in by Ip4DriverInstall before the protocol is installed.
EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {
    Ip4BindingSupported, Ip4BindingStart, Ip4BindingStop, 0xA, nullptr, nullptr};
EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {DriverNameText, ControllerNameText, (CHAR8 *)"eng"};
EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {DriverNameText, ControllerNameText, (CHAR8 *)"en"};

// Brings the managed-network configuration in line with the children. With Force the settings are
// applied as they stand; otherwise the promiscuous flag of each interface and of the whole service
// is recomputed, and Configure is called only if the service's flag changes.
EFI_STATUS Ip4ServiceApplyMnpConfig(Ip4ServiceContext *Service, BOOLEAN Force) {
  EFI_MANAGED_NETWORK_CONFIG_DATA &Settings = Service->MnpSettings;
  if (Force) return Service->MnpProtocol->Configure(Service->MnpProtocol, &Settings);
  BOOLEAN Promiscuous = FALSE;
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *Interface = BASE_CR(L, Ip4LinkInterface, Link);
    // Recomputed from nothing each time, so the flag also drops when the last promiscuous child is
    // gone. Ip4DatagramDemux reads it to accept datagrams that are not addressed to the interface.
    Interface->PromiscuousChild = FALSE;
    for (ListLink *C = GetFirstNode(&Interface->IpInstances); !ListIsHead(&Interface->IpInstances, C);
         C = ListNext(&Interface->IpInstances, C)) {
      if (BASE_CR(C, Ip4ChildContext, InterfaceLink)->ConfigData.AcceptPromiscuous)
        Interface->PromiscuousChild = TRUE;
    }
    if (Interface->PromiscuousChild) Promiscuous = TRUE;
  }
  if (Promiscuous == Settings.EnablePromiscuousReceive) return EFI_SUCCESS;
  Settings.EnablePromiscuousReceive = Promiscuous;
  EFI_STATUS Status = Service->MnpProtocol->Configure(Service->MnpProtocol, &Settings);
  // Puts the old value back, so Settings keeps describing what was last applied and the next call
  // tries again.
  if (EFI_ERROR(Status)) Settings.EnablePromiscuousReceive = !Promiscuous;
  return Status;
}

// Replaces the default interface and route table with fresh ones and starts listening. Fragments
// under reassembly are discarded. If allocation fails, both pointers stay null, so callers must
// expect a service without a default interface.
EFI_STATUS Ip4ServiceRebuildDefault(Ip4ServiceContext *Service) {
  DropDefault(Service);
  Ip4ReassemblyFlush(&Service->Reassembly);
  // Users of the default interface and table cope with their absence until the next
  // policy or address setting rebuilds them.
  Ip4LinkInterface *Interface =
      Ip4InterfaceNew(Service->MnpProtocol, Service->ControllerHandle, Service->ImageHandle);
  Ip4RoutingTable *Table = Interface == nullptr ? nullptr : Ip4RoutingTableNew();
  if (Table == nullptr) {
    if (Interface != nullptr) {
      Interface->Released = TRUE;
      // This interface was not yet linked into InterfaceList or listening, so it is freed
      // directly.
      Ip4Free(Interface);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  Service->PrimaryInterface = Interface;
  Service->PrimaryRoutes = Table;
  ListPrepend(&Service->InterfaceList, &Interface->Link);
  EFI_STATUS Status = Ip4LinkListen(Interface, Service);
  // A receive that is already pending is what was wanted, so it counts as success.
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}

Ip4LinkInterface *Ip4InterfaceForNet(Ip4ServiceContext *Service, IP4_ADDR Address) {
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *Interface = BASE_CR(L, Ip4LinkInterface, Link);
    if (Interface->Configured && ((Address ^ Interface->Ip) & Interface->SubnetMask) == 0) return Interface;
  }
  return nullptr;
}

extern "C" {

// Sets the starting datagram identification from the clock and the monotonic count. Without
// runtime services the time stays zero and the count alone varies the result.
VOID EFIAPI Ip4IdentificationSeed() {
  EFI_TIME Time{};
  UINT64 Count = 0;
  if (gRT != nullptr) gRT->GetTime(&Time, nullptr);
  gBS->GetNextMonotonicCount(&Count);
  // Day 5 of 2024 at 10:20:30 packs to 0x0A05141E; with zero nanoseconds, the year shifted by 7
  // (0x3F400) turns it into 0x0A06E01E.
  UINT32 Seed = ((UINT32)Time.Hour << 24 | (UINT32)Time.Day << 16 | (UINT32)Time.Minute << 8 | Time.Second) ^
                Time.Nanosecond ^ ((UINT32)Time.Year << 7);
  Seed += (UINT32)Count;
  // One step of a linear congruential generator, wrapping at 32 bits. The remainder below changes
  // only 0xFFFFFFFF, to 0, and the cast then keeps the low 16 bits.
  UINT32 Value = (UINT32)(Seed * 1103515245u + 12345u);
  Ip4IdentificationCounter = (UINT16)(Value % 4294967295u);
}

// Needs both service bindings, managed network and ARP, on the controller; it only tests for them
// and opens nothing that would have to be closed.
EFI_STATUS EFIAPI Ip4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  return gBS->OpenProtocol(Controller, &gEfiArpServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// The protocols are installed before the stored settings are applied, and the timers are armed
// last, so no tick sees a service that is still being set up. Any failure undoes the installation
// if it happened, then releases and frees the service.
EFI_STATUS EFIAPI Ip4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  if (gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                        Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS)
    return EFI_ALREADY_STARTED;
  auto *Service = static_cast<Ip4ServiceContext *>(PoolAllocZeroed(sizeof(Ip4ServiceContext)));
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = ServiceCreate(Controller, This->DriverBindingHandle, Service);
  BOOLEAN Installed = FALSE;
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                                    &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                    &Service->Config2.Protocol, nullptr);
    Installed = !EFI_ERROR(Status);
  }
  if (!EFI_ERROR(Status)) Status = ApplyStoredSettings(Service);
  // Checked again because applying the settings may have replaced the default interface or left
  // none; it may also have started listening already, which is not an error.
  if (!EFI_ERROR(Status) && Service->PrimaryInterface != nullptr) {
    Status = Ip4LinkListen(Service->PrimaryInterface, Service);
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) Status = gBS->SetTimer(Service->TickTimer, TimerPeriodic, IP4_TIMER_TICK);
  if (!EFI_ERROR(Status)) Status = gBS->SetTimer(Service->MediaTimer, TimerPeriodic, IP4_MEDIA_TICK);
  if (EFI_ERROR(Status)) {
    if (Installed)
      gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                               &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                               &Service->Config2.Protocol, nullptr);
    ServiceRelease(Service);
    Ip4Free(Service);
    return Status;
  }
  Ip4IdentificationSeed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  // Controller is usually a handle below the service: its managed-network, ARP or DHCP child. The
  // lookups go from that handle to the network controller carrying the service binding; if none of
  // them finds one, there is nothing to stop.
  EFI_HANDLE Nic = NicControllerFromDriverOpener(Controller, &gEfiManagedNetworkProtocolGuid);
  if (Nic == nullptr) Nic = NicControllerFromDriverOpener(Controller, &gEfiArpProtocolGuid);
  BOOLEAN FromDhcp = FALSE;
  if (Nic == nullptr) {
    Nic = NicControllerFromDriverOpener(Controller, &gEfiDhcp4ProtocolGuid);
    FromDhcp = Nic != nullptr;
  }
  if (Nic == nullptr) return EFI_SUCCESS;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (gBS->OpenProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding, This->DriverBindingHandle,
                        Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_DEVICE_ERROR;
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_BINDING(Binding);
  // Only the DHCP child is going away, so its use is given up and the service itself keeps
  // running. The event is closed whatever the release returned.
  if (FromDhcp) {
    Ip4Config2Context &Config = Service->Config2;
    EFI_STATUS Status = EFI_SUCCESS;
    if (Config.Dhcp4Child != nullptr) Status = Ip4DhcpChildRelease(&Config);
    if (Config.Dhcp4Event != nullptr) gBS->CloseEvent(Config.Dhcp4Event);
    Config.Dhcp4Event = nullptr;
    return Status;
  }
  // Destroys the children named in the buffer. Destroying one can take others with it, so a saved
  // next link could dangle: whenever the count changed, the walk restarts at the head. An
  // unchanged count means the child is already being destroyed, and the walk steps past it.
  if (NumberOfChildren != 0) {
    UINTN Before;
    do {
      Before = Service->ChildCount;
      for (ListLink *L = GetFirstNode(&Service->ChildList); !ListIsHead(&Service->ChildList, L);) {
        auto *Child = BASE_CR(L, Ip4ChildContext, ServiceLink);
        BOOLEAN Named = FALSE;
        for (UINTN Index = 0; Index < NumberOfChildren; Index++)
          if (ChildHandleBuffer[Index] == Child->ChildHandle) Named = TRUE;
        if (!Named) {
          L = ListNext(&Service->ChildList, L);
          continue;
        }
        UINTN Count = Service->ChildCount;
        EFI_STATUS Status = DestroyChild(&Service->ServiceBinding, Child->ChildHandle);
        if (EFI_ERROR(Status)) return Status;
        if (Service->ChildCount != Count) {
          L = GetFirstNode(&Service->ChildList);
        } else {
          L = ListNext(&Service->ChildList, L);
        }
      }
    } while (Service->ChildCount != Before && Service->ChildCount != 0);
    return EFI_SUCCESS;
  }
  if (Service->PrimaryInterface != nullptr && Controller == Service->PrimaryInterface->ArpChild) {
    // The ARP child below the default interface is going: start over without an address.
    if (Ip4ServiceRebuildDefault(Service) != EFI_SUCCESS) {
      // The rebuild can fail after the new interface is in place, when listening cannot start, so
      // whatever it left behind is taken down and the service goes on without a default interface.
      if (Service->PrimaryInterface != nullptr) {
        Ip4LinkStopListening(Service->PrimaryInterface);
        Ip4InterfaceDrop(Service->PrimaryInterface, nullptr);
      }
      Service->PrimaryInterface = nullptr;
      if (Service->PrimaryRoutes != nullptr) Ip4RoutingTableRelease(Service->PrimaryRoutes);
      Service->PrimaryRoutes = nullptr;
    }
    Service->State = IP4_SERVICE_UNSTARTED;
    return EFI_SUCCESS;
  }
  // With children still listed the service stays; it is torn down only by a stop that finds the
  // list empty.
  if (!IsListEmpty(&Service->ChildList)) return EFI_SUCCESS;
  INTN State = Service->State;
  EFI_STATUS Status = ServiceRelease(Service);
  if (EFI_ERROR(Status)) {
    Service->State = State;
    return Status;
  }
  gBS->UninstallMultipleProtocolInterfaces(Nic, &gEfiIp4ServiceBindingProtocolGuid, &Service->ServiceBinding,
                                           &gEfiIp4Config2ProtocolGuid, &Service->Config2.Protocol, nullptr);
  ReleaseNameStringTable(Ip4ControllerNameTable);
  Ip4ControllerNameTable = nullptr;
  Ip4Free(Service);
  return EFI_SUCCESS;
}

// Entry point of the driver: starts the watch for the IPsec protocol, then puts the driver binding
// and both name protocols on the image's own handle.
EFI_STATUS EFIAPI Ip4DriverInstall(EFI_HANDLE ImageHandle) {
  static VOID *Registration;
  IpsecWatch = WatchProtocolInstalls(&gEfiIpSec2ProtocolGuid, TPL_CALLBACK, IpsecInstalledNotify, nullptr,
                                     &Registration);
  gIp4DriverBinding.ImageHandle = ImageHandle;
  gIp4DriverBinding.DriverBindingHandle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(
      &gIp4DriverBinding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
      &gEfiComponentNameProtocolGuid, &gIp4ComponentName, &gEfiComponentName2ProtocolGuid,
      &gIp4ComponentName2, nullptr);
}
}
