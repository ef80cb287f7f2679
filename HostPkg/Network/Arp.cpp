/*
 * Resolves IPv4 addresses to Ethernet addresses over a managed network (MNP) child, one ArpService
 * per controller and one ArpInstance per created child. The protocol functions check their
 * arguments and then work on the service, whose Cache and Pending lists all its instances share. A
 * cache miss in Request records a pending entry, broadcasts a request and arms the timer. From
 * there either Received learns the address, or Tick resends and finally gives up; both write into
 * the waiters' buffers and signal their events. An instance must be configured before it can add,
 * find or request anything.
 */
#include "Arp.h"

#include <HostPlatform/DriverBindingThunks.h>

#include <algorithm>
#include <cstring>

namespace host_network {

namespace {

using Thunks = host::DriverBindingThunks<ArpDriver>;

constexpr UINT16 kArpType = 0x0806;
constexpr size_t kArpLength = 28;
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Only right while the protocol is the first member of ArpInstance, since the pointer handed to
// callers is reused as the object's address; ServiceOf relies on the same layout for Binding.
ArpInstance *InstanceOf(EFI_ARP_PROTOCOL *This) {
  return reinterpret_cast<ArpInstance *>(This);
}
ArpService *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return reinterpret_cast<ArpService *>(This);
}

EFI_STATUS EFIAPI SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOf(This)->Driver->CreateChild(*ServiceOf(This), ChildHandle);
}
EFI_STATUS EFIAPI SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOf(This)->Driver->DestroyChild(*ServiceOf(This), ChildHandle);
}

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ArpInstance *I = InstanceOf(This);
  // Null data resets the instance: its waiters are dropped from the shared pending entries and
  // later calls answer EFI_NOT_STARTED. The cache stays, as it belongs to the service.
  if (Data == nullptr) {
    if (I->Configured) I->Service->Driver->Cancel(*I, nullptr, nullptr);
    I->Configured = false;
    return EFI_SUCCESS;
  }
  if (Data->SwAddressLength == 0 || Data->StationAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (Data->SwAddressType != 0x0800 || Data->SwAddressLength != 4) return EFI_UNSUPPORTED;
  if (I->Configured && memcmp(I->Station, Data->StationAddress, 4) != 0) return EFI_ACCESS_DENIED;
  memcpy(I->Station, Data->StationAddress, 4);
  // Zero in any of these three fields selects the default, so a stored zero never reaches the
  // retry logic from here.
  I->EntryTimeout = Data->EntryTimeOut != 0 ? Data->EntryTimeOut : kArpDefaultEntryTimeout;
  I->RetryCount = Data->RetryCount != 0 ? Data->RetryCount : kArpDefaultRetryCount;
  I->RetryTimeout = Data->RetryTimeOut != 0 ? Data->RetryTimeOut : kArpDefaultRetryTimeout;
  I->Configured = true;
  return EFI_SUCCESS;
}

// Shared filter of ArpFind and ArpDelete: a null address selects every entry, static and deny
// entries included.
bool Matches(const ArpEntry &E, BOOLEAN BySw, const uint8_t *Address) {
  if (Address == nullptr) return true;
  return BySw ? memcmp(E.Ip, Address, 4) == 0 : memcmp(E.Mac, Address, 6) == 0;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *Sw, VOID *Hw, UINT32 Timeout,
                         BOOLEAN Overwrite) {
  // A deny entry may name just one of the two addresses, while a normal entry needs both because
  // it has to answer a lookup.
  if (This == nullptr || (Sw == nullptr && Hw == nullptr) || (!DenyFlag && (Sw == nullptr || Hw == nullptr)))
    return EFI_INVALID_PARAMETER;
  ArpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  ArpService &S = *I->Service;
  for (auto It = S.Cache.begin(); It != S.Cache.end(); ++It) {
    // The IP decides whether an entry exists already; the MAC is compared only when no IP was
    // given. The loop leaves right after the erase, because the iterator is no longer valid then.
    if ((Sw != nullptr && memcmp(It->Ip, Sw, 4) == 0) || (Sw == nullptr && memcmp(It->Mac, Hw, 6) == 0)) {
      if (!Overwrite) return EFI_ACCESS_DENIED;
      S.Cache.erase(It);
      break;
    }
  }
  ArpEntry E{};
  if (Sw != nullptr) memcpy(E.Ip, Sw, 4);
  if (Hw != nullptr) memcpy(E.Mac, Hw, 6);
  E.Deny = DenyFlag;
  E.Static = Timeout == 0;
  // Expires of 0 marks an entry that Lookup never ages out. Otherwise it is an absolute time in
  // 100 ns units: a Timeout of 10,000,000 ends one second from now. The sum is 64 bits wide, so it
  // does not wrap at the 32-bit range of Timeout.
  E.Expires = Timeout == 0 ? 0 : S.Driver->P_.Now() + Timeout;
  S.Cache.push_back(E);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySw, VOID *Address, UINT32 *EntryLength,
                          UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh) {
  if (This == nullptr || (Entries != nullptr && EntryCount == nullptr)) return EFI_INVALID_PARAMETER;
  ArpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  ArpService &S = *I->Service;
  // Pointers into the cache, so nothing may be added to or removed from it until the records are
  // written.
  std::vector<ArpEntry *> Found;
  for (ArpEntry &E : S.Cache) {
    if (Matches(E, BySw, static_cast<uint8_t *>(Address))) Found.push_back(&E);
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  // Each record is the fixed header followed by the 4-byte IP and the 6-byte MAC. With the 12-byte
  // header this makes 22 bytes, so a second record starts at offset 22.
  const UINT32 Length = sizeof(EFI_ARP_FIND_DATA) + 4 + 6;
  if (EntryLength != nullptr) *EntryLength = Length;
  if (EntryCount != nullptr) *EntryCount = (UINT32)Found.size();
  if (Refresh) {
    for (ArpEntry *E : Found) {
      if (!E->Static) E->Expires = S.Driver->P_.Now() + I->EntryTimeout;
    }
  }
  // Without Entries the call still reports length and count and still refreshes the timeouts,
  // which lets a caller ask for sizes alone.
  if (Entries == nullptr) return EFI_SUCCESS;
  // One pool block holds all records; it passes to the caller, who releases it with FreePool.
  auto *Out = static_cast<uint8_t *>(S.Driver->P_.AllocatePool(Found.size() * Length));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t N = 0; N < Found.size(); N++) {
    uint8_t *Record = Out + N * Length;
    // Built in a local and copied, since records packed at 22-byte steps are not all aligned for
    // the structure's 32-bit field.
    EFI_ARP_FIND_DATA Head{Length, Found[N]->Deny, Found[N]->Static, 1, 0x0800, 6, 4};
    memcpy(Record, &Head, sizeof(Head));
    memcpy(Record + sizeof(Head), Found[N]->Ip, 4);
    memcpy(Record + sizeof(Head) + 4, Found[N]->Mac, 6);
  }
  *Entries = reinterpret_cast<EFI_ARP_FIND_DATA *>(Out);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySw, VOID *Address) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ArpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  size_t Before = I->Service->Cache.size();
  I->Service->Cache.remove_if(
      [&](const ArpEntry &E) { return Matches(E, BySw, static_cast<uint8_t *>(Address)); });
  return I->Service->Cache.size() != Before ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ArpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  size_t Before = I->Service->Cache.size();
  // Static entries survive a flush; removing those takes ArpDelete. A cache holding nothing but
  // static entries therefore answers EFI_NOT_FOUND.
  I->Service->Cache.remove_if([](const ArpEntry &E) { return !E.Static; });
  return I->Service->Cache.size() != Before ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, VOID *Sw, EFI_EVENT Event, VOID *Hw) {
  if (This == nullptr || Hw == nullptr) return EFI_INVALID_PARAMETER;
  ArpInstance *I = InstanceOf(This);
  // At TPL_CALLBACK no answer is delivered while the request is being recorded.
  EFI_BOOT_SERVICES *Bs = I->Service->Driver->P_.BootServices();
  // RaiseTPL requires that the caller runs at TPL_CALLBACK or below.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status =
      I->Service->Driver->Request(*I, static_cast<uint8_t *>(Sw), Event, static_cast<uint8_t *>(Hw));
  Bs->RestoreTPL(Old);
  return Status;
}

EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, VOID *Sw, EFI_EVENT Event) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ArpInstance *I = InstanceOf(This);
  if (!I->Configured) return EFI_NOT_STARTED;
  EFI_BOOT_SERVICES *Bs = I->Service->Driver->P_.BootServices();
  // The receive and timer notifications run at this level too, so neither can walk or erase
  // pending entries while the waiters are being removed.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = I->Service->Driver->Cancel(*I, static_cast<uint8_t *>(Sw), Event);
  Bs->RestoreTPL(Old);
  return Status;
}

// Copied into each new instance by CreateChild; the order must follow the members of
// EFI_ARP_PROTOCOL.
const EFI_ARP_PROTOCOL kArpTemplate = {ArpConfigure, ArpAdd,     ArpFind,  ArpDelete,
                                       ArpFlush,     ArpRequest, ArpCancel};

VOID EFIAPI ReceivedNotify(EFI_EVENT, VOID *Context) {
  auto *S = static_cast<ArpService *>(Context);
  S->Driver->Received(*S);
}

VOID EFIAPI TimerNotify(EFI_EVENT, VOID *Context) {
  auto *S = static_cast<ArpService *>(Context);
  S->Driver->Tick(*S);
}

// Serves the transmit event in SendArp, which needs a valid notify function but has nothing to do
// on completion.
VOID EFIAPI NothingNotify(EFI_EVENT, VOID *) {}

}  // namespace

ArpDriver::ArpDriver(host::Platform &P, DeferredCallService &Dpc) : P_(P), Dpc_(Dpc) {
  Binding_.Protocol = {Thunks::Supported, Thunks::Start, Thunks::Stop, 0x10, nullptr, nullptr};
  Binding_.Self = this;
  // Self has to follow the protocol directly; a member placed between them stops the build here.
  static_assert(offsetof(Binding, Self) == sizeof(EFI_DRIVER_BINDING_PROTOCOL));
}

ArpDriver::~ArpDriver() = default;

EFI_STATUS ArpDriver::Install() {
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Handle_, &gEfiDriverBindingProtocolGuid, &Binding_.Protocol, nullptr);
  // The install may create the handle, so these two fields can be filled in only after it.
  Binding_.Protocol.ImageHandle = Handle_;
  Binding_.Protocol.DriverBindingHandle = Handle_;
  return Status;
}

ArpService *ArpDriver::FindService(EFI_HANDLE Controller) {
  for (auto &S : Services_) {
    // The MNP child counts as well as the controller, so a Stop that names the child handle still
    // finds its service.
    if (S->Controller == Controller || S->MnpChild == Controller) return S.get();
  }
  return nullptr;
}

EFI_STATUS ArpDriver::Supported(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface)))
    return EFI_UNSUPPORTED;
  // The service binding on the controller doubles as the mark that Start has already run there.
  if (!EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiArpServiceBindingProtocolGuid, &Interface)))
    return EFI_ALREADY_STARTED;
  return EFI_SUCCESS;
}

EFI_STATUS ArpDriver::Start(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  auto Service = std::make_unique<ArpService>();
  ArpService &S = *Service;
  S.Binding = {SbCreateChild, SbDestroyChild};
  S.Driver = this;
  S.Controller = Controller;
  EFI_STATUS Status =
      Bs->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&S.MnpBinding);
  if (EFI_ERROR(Status)) return Status;
  Status = S.MnpBinding->CreateChild(S.MnpBinding, &S.MnpChild);
  if (EFI_ERROR(Status)) return Status;
  // The service enters the list before the steps that need undoing, because Release, which cleans
  // up after a failure below, removes it from there. The reference S stays good: only the owning
  // pointer moves.
  Services_.push_back(std::move(Service));
  Status = Bs->OpenProtocol(S.MnpChild, &gEfiManagedNetworkProtocolGuid, (VOID **)&S.Mnp, Handle_, Controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    // Receives unicast and broadcast frames of the ARP type, without multicast or promiscuous
    // mode: requests arrive as broadcasts, replies usually as unicasts.
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = {0, 0, kArpType, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE};
    Status = S.Mnp->Configure(S.Mnp, &Config);
  }
  if (!EFI_ERROR(Status)) {
    EFI_SIMPLE_NETWORK_MODE Mode;
    S.Mnp->GetModeData(S.Mnp, nullptr, &Mode);
    // This station's hardware address, which SendArp puts into every packet as the sender.
    memcpy(S.Mac, Mode.CurrentAddress.Addr, 6);
    Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceivedNotify, &S, &S.RxToken.Event);
  }
  if (!EFI_ERROR(Status))
    Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerNotify, &S, &S.Timer);
  if (!EFI_ERROR(Status)) Status = S.Mnp->Receive(S.Mnp, &S.RxToken);
  if (!EFI_ERROR(Status)) {
    // Published last, so no child can be created before the receive token is queued and the timer
    // exists.
    Status = Bs->InstallMultipleProtocolInterfaces(&S.Controller, &gEfiArpServiceBindingProtocolGuid,
                                                   &S.Binding, nullptr);
  }
  // Release frees S; nothing may touch it afterwards.
  if (EFI_ERROR(Status)) Release(S);
  return Status;
}

// Takes a service down in the reverse direction of Start, and also copes with one that Start set
// up only in part, which is why the interface, Mnp and the events are each checked first. If a
// child or the service binding cannot be removed, it stops there with the service still in place.
EFI_STATUS ArpDriver::Release(ArpService &S) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  // While this is set, CreateChild refuses, Received does not queue its token again and a nested
  // Stop returns at once. Both early returns clear it so that the service keeps working.
  S.Stopping = true;
  while (!S.Instances.empty()) {
    EFI_STATUS Status = DestroyChild(S, S.Instances.front()->Handle);
    if (EFI_ERROR(Status)) {
      S.Stopping = false;
      return Status;
    }
  }
  VOID *Installed = nullptr;
  // The pointer comparison makes sure that the interface removed is this service's own; after a
  // failed Start there may be none.
  if (!EFI_ERROR(Bs->HandleProtocol(S.Controller, &gEfiArpServiceBindingProtocolGuid, &Installed)) &&
      Installed == &S.Binding) {
    EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(
        S.Controller, &gEfiArpServiceBindingProtocolGuid, &S.Binding, nullptr);
    if (EFI_ERROR(Status)) {
      S.Stopping = false;
      return Status;
    }
  }
  if (S.Mnp != nullptr) {
    // Cancelling comes before the events are closed and S is freed, as an aborted receive token
    // still signals Received with this service as its context.
    S.Mnp->Cancel(S.Mnp, nullptr);
    S.Mnp->Configure(S.Mnp, nullptr);
    Bs->CloseProtocol(S.MnpChild, &gEfiManagedNetworkProtocolGuid, Handle_, S.Controller);
  }
  if (S.Timer != nullptr) Bs->CloseEvent(S.Timer);
  if (S.RxToken.Event != nullptr) Bs->CloseEvent(S.RxToken.Event);
  S.MnpBinding->DestroyChild(S.MnpBinding, S.MnpChild);
  Services_.remove_if([&S](const std::unique_ptr<ArpService> &Item) { return Item.get() == &S; });
  return EFI_SUCCESS;
}

EFI_STATUS ArpDriver::Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children) {
  ArpService *S = FindService(Controller);
  if (S == nullptr) return EFI_DEVICE_ERROR;
  // With children listed, only those are destroyed and the service stays; a further call with a
  // count of 0 takes down the rest.
  if (Count != 0) {
    for (UINTN I = 0; I < Count; I++) {
      EFI_STATUS Status = DestroyChild(*S, Children[I]);
      if (EFI_ERROR(Status)) return Status;
    }
    return EFI_SUCCESS;
  }
  if (S->Stopping) return EFI_SUCCESS;
  return Release(*S);
}

EFI_STATUS ArpDriver::CreateChild(ArpService &S, EFI_HANDLE *Handle) {
  if (S.Stopping) return EFI_DEVICE_ERROR;
  auto Instance = std::make_unique<ArpInstance>();
  Instance->Protocol = kArpTemplate;
  Instance->Service = &S;
  // Works on a copy so that the caller's handle changes only on success. A null handle makes the
  // install create a new one; otherwise the protocol is added to the given handle.
  EFI_HANDLE Child = *Handle;
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&Child, &gEfiArpProtocolGuid,
                                                                           &Instance->Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Instance->Handle = Child;
  *Handle = Child;
  S.Instances.push_back(std::move(Instance));
  return EFI_SUCCESS;
}

EFI_STATUS ArpDriver::DestroyChild(ArpService &S, EFI_HANDLE Handle) {
  ArpInstance *I = nullptr;
  for (auto &Item : S.Instances) {
    if (Item->Handle == Handle) I = Item.get();
  }
  if (I == nullptr) return EFI_INVALID_PARAMETER;
  // Uninstalling the protocol can disconnect its users, and one of them may call back here for the
  // same child. The nested call reports success and leaves the removal to the outer one.
  if (I->Destroying) return EFI_SUCCESS;
  I->Destroying = true;
  EFI_STATUS Status = P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &gEfiArpProtocolGuid,
                                                                             &I->Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    I->Destroying = false;
    return Status;
  }
  // Waiters hold a plain pointer to their instance, which Tick and Received follow, so they must
  // be gone before the instance is freed.
  Cancel(*I, nullptr, nullptr);
  S.Instances.remove_if([I](const std::unique_ptr<ArpInstance> &Item) { return Item.get() == I; });
  return EFI_SUCCESS;
}

// Drops expired entries first, so a hit is always current: with Now at 500, an entry with Expires
// 500 goes and one with 501 stays. The returned pointer lasts until that entry is removed.
ArpEntry *ArpDriver::Lookup(ArpService &S, const uint8_t *Ip) {
  uint64_t Now = P_.Now();
  S.Cache.remove_if([Now](const ArpEntry &E) { return E.Expires != 0 && E.Expires <= Now; });
  for (ArpEntry &E : S.Cache) {
    if (memcmp(E.Ip, Ip, 4) == 0) return &E;
  }
  return nullptr;
}

// Answers at once where it can, without signalling Event; EFI_NOT_READY means that the answer
// comes later, through Event and Mac. The caller must then keep the Mac buffer valid until the
// event is signalled or the request is cancelled.
EFI_STATUS ArpDriver::Request(ArpInstance &I, const uint8_t *Ip, EFI_EVENT Event, uint8_t *Mac) {
  if (!I.Configured) return EFI_NOT_STARTED;
  ArpService &S = *I.Service;
  // Broadcast and multicast addresses resolve without asking the link.
  if (Ip == nullptr || (Ip[0] == 255 && Ip[1] == 255 && Ip[2] == 255 && Ip[3] == 255)) {
    memcpy(Mac, kBroadcast, 6);
    return EFI_SUCCESS;
  }
  if ((Ip[0] & 0xF0) == 0xE0) {
    const uint8_t Group[6] = {0x01, 0x00, 0x5E, (uint8_t)(Ip[1] & 0x7F), Ip[2], Ip[3]};
    memcpy(Mac, Group, 6);
    return EFI_SUCCESS;
  }
  if (ArpEntry *E = Lookup(S, Ip)) {
    if (E->Deny) return EFI_ACCESS_DENIED;
    memcpy(Mac, E->Mac, 6);
    return EFI_SUCCESS;
  }
  auto Pending = std::find_if(S.Pending.begin(), S.Pending.end(),
                              [Ip](const ArpPending &P) { return memcmp(P.Ip, Ip, 4) == 0; });
  // One pending entry serves all requests for an address. The first requester sends the packet and
  // sets the retry count and interval; later ones just join as waiters.
  if (Pending == S.Pending.end()) {
    ArpPending New{};
    memcpy(New.Ip, Ip, 4);
    // Counts the resends after the first packet: with 2, requests go out at 0, T and 2T, and the
    // entry fails at 3T.
    New.RetriesLeft = I.RetryCount;
    New.RetryTimeout = I.RetryTimeout;
    New.NextSend = P_.Now() + I.RetryTimeout;
    // Without an event the caller learns the answer by asking again: its buffer is not
    // kept (it may be gone by then).
    if (Event != nullptr) New.Waiters.push_back({&I, Event, Mac});
    S.Pending.push_back(New);
    SendArp(S, 1, I.Station, nullptr, Ip);
    ArmTimer(S);
    return EFI_NOT_READY;
  }
  if (Event != nullptr) Pending->Waiters.push_back({&I, Event, Mac});
  return EFI_NOT_READY;
}

// Removes this instance's waiters; a null Ip matches every address and a null Event every event.
// The pending entry itself stays, so its retries go on and a late answer can still fill the cache.
EFI_STATUS ArpDriver::Cancel(ArpInstance &I, const uint8_t *Ip, EFI_EVENT Event) {
  bool Any = false;
  for (ArpPending &P : I.Service->Pending) {
    if (Ip != nullptr && memcmp(P.Ip, Ip, 4) != 0) continue;
    size_t Before = P.Waiters.size();
    P.Waiters.erase(std::remove_if(P.Waiters.begin(), P.Waiters.end(),
                                   [&](const ArpWaiter &W) {
                                     return W.Instance == &I && (Event == nullptr || W.Event == Event);
                                   }),
                    P.Waiters.end());
    Any = Any || P.Waiters.size() != Before;
  }
  return Any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void ArpDriver::ArmTimer(ArpService &S) {
  if (S.Timer == nullptr) return;
  if (S.Pending.empty()) {
    P_.BootServices()->SetTimer(S.Timer, TimerCancel, 0);
    return;
  }
  // A single timer covers all pending entries and is set for the earliest one. With Next at 700
  // and Now at 500 it waits 200 units; an overdue entry gets 1, as the unsigned subtraction would
  // wrap.
  uint64_t Next = S.Pending.front().NextSend;
  for (const ArpPending &P : S.Pending) Next = std::min(Next, P.NextSend);
  uint64_t Now = P_.Now();
  P_.BootServices()->SetTimer(S.Timer, TimerRelative, Next > Now ? Next - Now : 1);
}

// Handles every entry that is due, since several may share one timer shot, then arms the timer for
// what remains.
void ArpDriver::Tick(ArpService &S) {
  uint64_t Now = P_.Now();
  bool Signalled = false;
  for (auto It = S.Pending.begin(); It != S.Pending.end();) {
    if (It->NextSend > Now) {
      ++It;
      continue;
    }
    if (It->RetriesLeft > 0) {
      It->RetriesLeft--;
      It->NextSend = Now + It->RetryTimeout;
      // The request needs a sender IP: that of the first waiter, or of a configured instance when
      // nobody waits. With neither, no packet goes out but the retry is still used up.
      const uint8_t *Sender = nullptr;
      for (auto &I : S.Instances) {
        if (I->Configured) Sender = I->Station;
      }
      if (!It->Waiters.empty()) Sender = It->Waiters.front().Instance->Station;
      if (Sender != nullptr) SendArp(S, 1, Sender, nullptr, It->Ip);
      ++It;
      continue;
    }
    // No answer after the retries: the waiters learn it as an all-zero address.
    for (ArpWaiter &W : It->Waiters) {
      memset(W.Mac, 0, 6);
      P_.BootServices()->SignalEvent(W.Event);
      Signalled = true;
    }
    It = S.Pending.erase(It);
  }
  ArmTimer(S);
  // Comes last, once the list walk is over and the timer is set, and nothing uses S after it.
  if (Signalled) DispatchDeferred();
}

void ArpDriver::SendArp(ArpService &S, uint16_t Op, const uint8_t *SenderIp, const uint8_t *TargetMac,
                        const uint8_t *TargetIp) {
  // The ARP packet fills the first 28 bytes; the other 18 stay zero as padding.
  uint8_t Packet[46] = {};  // the payload of a minimum Ethernet frame
  // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address lengths 6 and 4, then the
  // operation, high byte first: a reply (2) ends in 0, 2.
  const uint8_t Head[8] = {0, 1, 0x08, 0x00, 6, 4, (uint8_t)(Op >> 8), (uint8_t)Op};
  memcpy(Packet, Head, 8);
  memcpy(Packet + 8, S.Mac, 6);
  memcpy(Packet + 14, SenderIp, 4);
  // A request leaves this field zero, as the address is what it asks for, and goes to the
  // broadcast address instead.
  if (TargetMac != nullptr) memcpy(Packet + 18, TargetMac, 6);
  memcpy(Packet + 24, TargetIp, 4);
  // Dest, Tx and Packet live on the stack, so they would not survive a transmit that finished
  // after this function returned.
  EFI_MAC_ADDRESS Dest{};
  memcpy(Dest.Addr, TargetMac != nullptr ? TargetMac : kBroadcast, 6);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &Dest;
  Tx.ProtocolType = kArpType;
  Tx.DataLength = sizeof(Packet);
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {sizeof(Packet), Packet};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  if (EFI_ERROR(P_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NothingNotify, nullptr,
                                               &Token.Event)))
    return;
  Token.Packet.TxData = &Tx;
  // The managed network sends at once and signals the token before Transmit returns.
  S.Mnp->Transmit(S.Mnp, &Token);
  P_.BootServices()->CloseEvent(Token.Event);
}

void ArpDriver::Received(ArpService &S) {
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = S.RxToken.Packet.RxData;
  EFI_STATUS Status = S.RxToken.Status;
  // The token is used again for the next receive, so the old frame is detached from it first.
  S.RxToken.Packet.RxData = nullptr;
  bool Signalled = false;
  if (!EFI_ERROR(Status) && Rx != nullptr) {
    const uint8_t *A = static_cast<const uint8_t *>(Rx->PacketData);
    // Ethernet and IPv4 only, with the lengths checked before any address is read.
    if (Rx->DataLength >= kArpLength && A[0] == 0 && A[1] == 1 && A[2] == 0x08 && A[3] == 0x00 && A[4] == 6 &&
        A[5] == 4) {
      uint16_t Op = (uint16_t)(A[6] << 8 | A[7]);
      const uint8_t *SenderMac = A + 8, *SenderIp = A + 14, *TargetIp = A + 24;
      ArpInstance *Owner = nullptr;
      for (auto &I : S.Instances) {
        if (I->Configured && memcmp(I->Station, TargetIp, 4) == 0) Owner = I.get();
      }
      auto Pending = std::find_if(S.Pending.begin(), S.Pending.end(),
                                  [SenderIp](const ArpPending &P) { return memcmp(P.Ip, SenderIp, 4) == 0; });
      ArpEntry *Known = Lookup(S, SenderIp);
      bool Learn = (Pending != S.Pending.end() || Known != nullptr || Owner != nullptr) &&
                   (SenderMac[0] & 1) == 0 &&
                   !(SenderIp[0] == 0 && SenderIp[1] == 0 && SenderIp[2] == 0 && SenderIp[3] == 0);
      // Static and deny entries were set on purpose through ArpAdd, and traffic does not change
      // them.
      if (Learn && (Known == nullptr || (!Known->Static && !Known->Deny))) {
        if (Known == nullptr) {
          S.Cache.push_back({});
          Known = &S.Cache.back();
          memcpy(Known->Ip, SenderIp, 4);
        }
        memcpy(Known->Mac, SenderMac, 6);
        // The first waiter's timeout wins, then that of the addressed instance, then the default.
        // The choice has to precede the erase of Pending below.
        uint32_t Timeout = Owner != nullptr ? Owner->EntryTimeout : kArpDefaultEntryTimeout;
        if (Pending != S.Pending.end() && !Pending->Waiters.empty())
          Timeout = Pending->Waiters.front().Instance->EntryTimeout;
        Known->Expires = P_.Now() + Timeout;
      }
      if (Pending != S.Pending.end() && Learn) {
        for (ArpWaiter &W : Pending->Waiters) {
          // The address is written before the signal, so that it is there when the waiter's event
          // code reads it.
          memcpy(W.Mac, SenderMac, 6);
          P_.BootServices()->SignalEvent(W.Event);
          Signalled = true;
        }
        S.Pending.erase(Pending);
        ArmTimer(S);
      }
      if (Op == 1 && Owner != nullptr) SendArp(S, 2, Owner->Station, SenderMac, SenderIp);
    }
    // Hands the buffer back to the network, so every read through A and the pointers into it has
    // to come before this.
    P_.BootServices()->SignalEvent(Rx->RecycleEvent);
  }
  // One token is in flight at a time, and without this call no further frame would arrive. After
  // an abort or during Release it is left idle.
  if (!S.Stopping && Status != EFI_ABORTED) S.Mnp->Receive(S.Mnp, &S.RxToken);
  if (Signalled) DispatchDeferred();
}

}  // namespace host_network
