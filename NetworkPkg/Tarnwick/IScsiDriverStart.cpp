// Starting a controller: the offload check, the NIC record, the TCP child and marker,
// the multipath takeover, the attempt walk, the choice of the boot session by
// "AttemptOrder", and the pass-thru with its device path on a handle of its own.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>

#include "IScsiDriver.h"
#include "IScsiIbft.h"
#include "IScsiLogin.h"
#include "IScsiSession.h"

// Brings up one network controller for iSCSI boot. IScsiDriverStart makes its NIC the active one,
// creates a TCP child, ties a driver record to the controller through a marker protocol, and has
// IScsiLoginAttempts log in through the replaceable gIScsiLogin. The NIC list, attempt list, boot
// attempt index and session flag sit in mPrivate and outlive a single start, so a later controller
// may join, replace or yield to the session an earlier one set up. Order matters: the NIC is
// active before its attempts load, and the pass-thru handle exists before the walk because every
// login receives it.
IScsiLoginRoutine gIScsiLogin = IScsiDefaultLogin;

namespace {

constexpr UINT64 kNotReadyWait = 30000000;  // 3 s in 100 ns units

// The link has to stay the first member of IScsiAttemptRecord: its address is taken as the
// record's own, with no offset subtracted. RegisterNic relies on the same layout for IScsiNicInfo.
IScsiAttemptRecord *AttemptOf(ListLink *Link) {
  return reinterpret_cast<IScsiAttemptRecord *>(Link);
}

// An adapter that lists the network-boot block with the iSCSI offload byte set, on a
// handle that offers a pass-thru of its own: a hardware initiator owns iSCSI.
BOOLEAN OffloadPresent() {
  // The search runs over every handle with adapter information, not just the controller being
  // started, so a single offloading adapter is enough to make Start answer EFI_ABORTED.
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiAdapterInformationProtocolGuid, nullptr, &Count,
                                        &Handles)))
    return FALSE;
  zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
  for (UINTN I = 0; I < Count; I++) {
    EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = nullptr;
    VOID *PassThru = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiAdapterInformationProtocolGuid,
                                      reinterpret_cast<VOID **>(&Aip))) ||
        EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiExtScsiPassThruProtocolGuid, &PassThru))) {
      // An adapter that fails a query is passed over and the search goes on; one faulty adapter
      // must not hide an offloading one further down the list.
      continue;
    }
    EFI_GUID *Types = nullptr;
    UINTN TypeCount = 0;
    if (EFI_ERROR(Aip->GetSupportedTypes(Aip, &Types, &TypeCount))) continue;
    zorn::PoolPtr<EFI_GUID[]> OwnedTypes(Types);
    BOOLEAN Listed = FALSE;
    for (UINTN T = 0; T < TypeCount; T++)
      Listed = Listed || CompareGuid(&Types[T], &gEfiAdapterInfoNetworkBootGuid);
    // The block is requested only from an adapter that lists its type.
    if (!Listed) continue;
    VOID *Block = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(Aip->GetInformation(Aip, &gEfiAdapterInfoNetworkBootGuid, &Block, &Size))) continue;
    zorn::PoolPtr<UINT8[]> OwnedBlock(Block);
    // The fourth byte is the iSCSI offload capability; a shorter block offers none.
    if (Size >= 4 && static_cast<UINT8 *>(Block)[3] != 0) return TRUE;
  }
  return FALSE;
}

// From the network interface identifier 3.1, else from the adapter's UNDI IPv6 block.
EFI_STATUS QueryIpv6Capability(EFI_HANDLE Controller, BOOLEAN *Ipv6Support) {
  // A failure leaves *Ipv6Support unwritten and returns an error, which RegisterNic turns into
  // "available".
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31,
                                     reinterpret_cast<VOID **>(&Nii)))) {
    *Ipv6Support = Nii->Ipv6Supported;
    return EFI_SUCCESS;
  }
  // The fallback reads the adapter information from the handle NicSnpLookup finds, which need not
  // be Controller itself.
  EFI_HANDLE Snp = NicSnpLookup(Controller, nullptr);
  if (Snp == nullptr) return EFI_NOT_FOUND;
  EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(Snp, &gEfiAdapterInformationProtocolGuid, reinterpret_cast<VOID **>(&Aip))))
    return EFI_NOT_FOUND;
  EFI_GUID *Types = nullptr;
  UINTN TypeCount = 0;
  if (EFI_ERROR(Aip->GetSupportedTypes(Aip, &Types, &TypeCount))) return EFI_NOT_FOUND;
  zorn::PoolPtr<EFI_GUID[]> OwnedTypes(Types);
  for (UINTN T = 0; T < TypeCount; T++) {
    // The first matching type decides: a failed read or an empty block ends the query with an
    // error instead of trying further entries.
    if (!CompareGuid(&Types[T], &gEfiAdapterInfoUndiIpv6SupportGuid)) continue;
    VOID *Block = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = Aip->GetInformation(Aip, &gEfiAdapterInfoUndiIpv6SupportGuid, &Block, &Size);
    if (EFI_ERROR(Status)) return Status;
    zorn::PoolPtr<UINT8[]> OwnedBlock(Block);
    if (Size < 1) return EFI_NOT_FOUND;
    *Ipv6Support = static_cast<UINT8 *>(Block)[0];
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The controller's NIC record (an earlier one when MAC and VLAN match) becomes the
// active one, with a fresh IPv6 flag.
EFI_STATUS RegisterNic(EFI_HANDLE Controller) {
  // A new record takes the index after the highest one still listed: a controller
  // stopped and started again, alone or last, gets its index back.
  UINT8 Highest = 0;
  // With indexes 1 and 3 listed, Highest becomes 3 and the gap at 2 is not looked for. An empty
  // list gives 0.
  for (ListLink *Link = GetFirstNode(&mPrivate->NicList); !ListIsHead(&mPrivate->NicList, Link);
       Link = ListNext(&mPrivate->NicList, Link)) {
    UINT8 Index = reinterpret_cast<IScsiNicInfo *>(Link)->NicIndex;
    if (Index > Highest) Highest = Index;
  }
  // Set before IScsiAddNic, so that the new record's index follows from the list as it is now and
  // not from a controller since removed.
  mPrivate->HighestNicIndex = Highest;
  UINT8 Index = 0;
  EFI_STATUS Status = IScsiAddNic(Controller, &Index);
  if (EFI_ERROR(Status)) return Status;
  IScsiNicInfo *Nic = IScsiFindNicByIndex(Index);
  if (Nic == nullptr) return EFI_NOT_FOUND;
  BOOLEAN Ipv6 = TRUE;  // a failed check counts as available
  if (EFI_ERROR(QueryIpv6Capability(Controller, &Ipv6))) Ipv6 = TRUE;
  Nic->CanIpv6 = Ipv6;
  // Eligible compares each attempt's NicIndex with this value, so it has to name this controller
  // before the attempt walk starts.
  mPrivate->ActiveNicIndex = Index;
  return EFI_SUCCESS;
}

// The pass-thru instance of this driver whose path has a MAC node (the multipath one).
IScsiDriverData *FindExistingPassThru() {
  // The lambda captures nothing, so it can be passed as a plain callback; a handle without a
  // device path is simply no match.
  auto HasMacNode = [](EFI_HANDLE Handle, IScsiDriverData *, VOID *) -> BOOLEAN {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))))
      return FALSE;
    const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
    for (UINTN Nodes = 0; Nodes < 64; Nodes++) {
      // A node's length is two bytes, low byte first: 0x25 0x00 gives 37. They are read one at a
      // time because nodes follow each other without alignment.
      UINTN Length = (UINTN)Node[2] | ((UINTN)Node[3] << 8);
      // A length below 4 cannot even cover the node header, and a length of 0 would keep the walk
      // on the same node. An end node of either subtype stops the search, so only the first path
      // instance is looked at.
      if (Node[0] == END_DEVICE_PATH_TYPE || Length < 4) break;
      if (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_MAC_ADDR_DP) return TRUE;
      Node += Length;
    }
    return FALSE;
  };
  return IScsiFindOwnPassThru(HasMacNode, nullptr);
}

// Another controller's record that lost the boot path to this one: everything it holds
// goes, its TCP child too.
VOID TearDown(IScsiDriverData *Old) {
  // Protocols are chosen by the old record's own IP version, since the controller taking over may
  // have been started by the other binding. The caller has already uninstalled the old pass-thru
  // protocol, which is why only the device path is removed from that handle here.
  EFI_GUID *Marker = Old->IpVersion == 4 ? &gIScsiIp4MarkerGuid : &gIScsiIp6MarkerGuid;
  EFI_GUID *TcpProtocol = Old->IpVersion == 4 ? &gEfiTcp4ProtocolGuid : &gEfiTcp6ProtocolGuid;
  EFI_GUID *TcpService =
      Old->IpVersion == 4 ? &gEfiTcp4ServiceBindingProtocolGuid : &gEfiTcp6ServiceBindingProtocolGuid;
  gBS->UninstallProtocolInterface(Old->Controller, Marker, &Old->MarkerInterface);
  // RegisterNic has already made the starting controller the active one; saving the index around
  // IScsiForgetNic keeps it so while the old controller is dropped.
  UINT8 Active = mPrivate->ActiveNicIndex;
  IScsiForgetNic(Old->Controller);
  mPrivate->ActiveNicIndex = Active;
  // The child opens under the pass-thru handle go before the handle does.
  if (Old->TcpChild != nullptr && Old->PassThruHandle != nullptr)
    gBS->CloseProtocol(Old->TcpChild, TcpProtocol, Old->BindingHandle, Old->PassThruHandle);
  // The session ends while the record's TCP child and pass-thru handle still exist; both go only
  // after its connection is down.
  IScsiFreeDriverSession(Old->Session);
  Old->Session = nullptr;
  if (Old->PassThruPath != nullptr) {
    // The path is uninstalled before its memory is freed, because the handle database refers to
    // that very buffer.
    gBS->UninstallProtocolInterface(Old->PassThruHandle, &gEfiDevicePathProtocolGuid, Old->PassThruPath);
    PoolFree(Old->PassThruPath);
  }
  if (Old->TcpChild != nullptr) {
    // The driver's own open on the child is closed first; an open left behind could keep the child
    // from being destroyed.
    gBS->CloseProtocol(Old->TcpChild, TcpProtocol, Old->BindingHandle, Old->Controller);
    ServiceChildDestroy(Old->Controller, Old->Image, TcpService, Old->TcpChild);
  }
  // The event carries the record as its context, so it must be closed before the record is freed,
  // or leaving boot services would call back with a dangling pointer.
  if (Old->ExitEvent != nullptr) gBS->CloseEvent(Old->ExitEvent);
  PoolFree(Old);
}

// Whether the walk tries Attempt on this start.
BOOLEAN Eligible(IScsiAttemptRecord *Attempt, UINT8 IpVersion) {
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  if (Attempt->NicIndex != mPrivate->ActiveNicIndex || S.Enabled == IScsiModeDisabled || Attempt->LoggedIn)
    return FALSE;
  // The mode has to match the multipath setting exactly: with multipath on, an attempt enabled for
  // single path is skipped, and the other way round.
  if (S.Enabled != (mPrivate->MultipathOn ? IScsiModeEnabledForMpio : IScsiModeEnabled)) return FALSE;
  // This test has a side effect: without multipath, an attempt whose DHCP did not succeed is taken
  // off SinglePathRemaining. Calling Eligible twice for the same attempt would count it twice. The
  // check against 0 keeps the counter from wrapping.
  if (S.InitiatorInfoViaDhcp && !Attempt->DhcpSucceeded) {
    if (!mPrivate->MultipathOn && mPrivate->SinglePathRemaining != 0) mPrivate->SinglePathRemaining--;
    return FALSE;
  }
  // An autoconfigured attempt that has already logged in over one IP version is not tried again by
  // the other binding.
  if (S.IpMode == IScsiIpModeAutoconfig && Attempt->AutoconfigDone) return FALSE;
  // A fixed mode must equal the binding's version. An autoconfigured attempt passes unless it is
  // currently trying the other version, so a neutral state is accepted by both bindings.
  if (IpVersion == 4)
    return S.IpMode == IScsiIpMode4 ||
           (S.IpMode == IScsiIpModeAutoconfig && Attempt->AutoconfigMode != IScsiAutoconfigTryingIp6);
  return S.IpMode == IScsiIpMode6 ||
         (S.IpMode == IScsiIpModeAutoconfig && Attempt->AutoconfigMode != IScsiAutoconfigTryingIp4);
}

// A login over IPv6 learns the station address, prefix length and gateway its connection
// uses; the session works on a copy of the attempt, and the loaded attempt (which the
// boot table describes, and which is written back) takes them from it.
VOID TakeLearnedIpv6Details(IScsiAttemptRecord *Attempt, const IScsiAttemptRecord *Session) {
  // For an IPv4 session the stored addresses stay untouched.
  if (!IScsiAttemptOverIpv6(Session)) return;
  const IScsiSessionConfigData &Learned = Session->SessionConfigData;
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  MemCopy(&S.InitiatorIpAddress, &Learned.InitiatorIpAddress, sizeof(S.InitiatorIpAddress));
  MemCopy(&S.InitiatorGateway, &Learned.InitiatorGateway, sizeof(S.InitiatorGateway));
  S.PrefixLength = Learned.PrefixLength;
}

// If the event or the timer cannot be set up, this returns at once and the second login follows
// without a pause. The event has no notify function, which is what allows CheckEvent to poll it.
VOID WaitBeforeRetry() {
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer))) return;
  if (!EFI_ERROR(gBS->SetTimer(Timer, TimerRelative, kNotReadyWait))) {
    // A short stall between polls lets a clock that moves only while the machine
    // waits (a virtual one) reach the timer.
    while (gBS->CheckEvent(Timer) == EFI_NOT_READY) gBS->Stall(1000);
  }
  gBS->CloseEvent(Timer);
}

// Logs in with one attempt: a redirection is followed at once, a target not ready yet
// is asked again after 3 s; each only once.
EFI_STATUS LoginWithRetry(IScsiDriverData *Data, IScsiDriverSession *Session) {
  EFI_STATUS Status = gIScsiLogin(Data, Session);
  // The two branches exclude each other, so there are at most two logins. A redirected login that
  // then answers EFI_NOT_READY goes back to the caller without a wait.
  if (Status == EFI_MEDIA_CHANGED) {
    Status = gIScsiLogin(Data, Session);
  } else if (Status == EFI_NOT_READY) {
    WaitBeforeRetry();
    Status = gIScsiLogin(Data, Session);
  }
  return Status;
}

// Edits the first IP node of Path (a copy) for the pass-thru: no local port, the static
// flag, and on a full IPv4 node the attempt's gateway and mask.
VOID EditIpNode(EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize, const IScsiAttemptRecord *Attempt,
                UINT8 IpVersion) {
  UINT8 *Node = reinterpret_cast<UINT8 *>(Path);
  UINT8 *End = Node + PathSize;
  const IScsiSessionConfigData &S = Attempt->SessionConfigData;
  // The header must fit before its length is read, and the whole node must fit before it is
  // edited. The node after an edited one is never reached, since both edits return.
  while (Node + 4 <= End) {
    UINTN Length = (UINTN)Node[2] | ((UINTN)Node[3] << 8);
    if (Node[0] == END_DEVICE_PATH_TYPE || Length < 4 || Node + Length > End) return;
    // The gateway's offset is the least length that still holds the port and the static flag, so a
    // node ending there gets those two edits and only a full-size node gets gateway and mask.
    if (Node[0] == MESSAGING_DEVICE_PATH && IpVersion == 4 && Node[1] == MSG_IPv4_DP &&
        Length >= offsetof(IPv4_DEVICE_PATH, GatewayIpAddress)) {
      auto *Ip = reinterpret_cast<IPv4_DEVICE_PATH *>(Node);
      Ip->LocalPort = 0;
      Ip->StaticIpAddress = !S.InitiatorInfoViaDhcp;
      if (Length == sizeof(IPv4_DEVICE_PATH)) {
        MemCopy(&Ip->GatewayIpAddress, &S.InitiatorGateway.v4, sizeof(EFI_IPv4_ADDRESS));
        MemCopy(&Ip->SubnetMask, &S.InitiatorNetmask, sizeof(EFI_IPv4_ADDRESS));
      }
      return;
    }
    // 43 bytes is the short IPv6 node, with a one-byte flag at offset 42. The full structure has
    // the address origin at that offset instead, hence the exact length tests below.
    if (Node[0] == MESSAGING_DEVICE_PATH && IpVersion == 6 && Node[1] == MSG_IPv6_DP && Length >= 43) {
      auto *Ip = reinterpret_cast<IPv6_DEVICE_PATH *>(Node);
      Ip->LocalPort = 0;
      if (Length == sizeof(IPv6_DEVICE_PATH)) {
        Ip->IpAddressOrigin = 0;
        Ip->PrefixLength = 64;
        MemClear(&Ip->GatewayIpAddress, sizeof(Ip->GatewayIpAddress));
      } else if (Length == 43) {
        Node[42] = !S.InitiatorInfoViaDhcp;  // the static flag of the short form
      }
      return;
    }
    Node += Length;
  }
}

// The size of a path up to and with its end node, within Limit bytes; 0 when malformed.
UINTN PathSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The walk is bounded by 256 nodes, not by a byte count. Nodes of 37, 27 and 4 bytes, the last
  // one ending the entire path, give 68. An end-of-instance node does not stop it, so a
  // multi-instance path is measured whole.
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = 0;
  for (UINTN Count = 0; Count < 256; Count++) {
    UINTN Length = (UINTN)Node[Size + 2] | ((UINTN)Node[Size + 3] << 8);
    if (Length < 4) return 0;
    Size += Length;
    if (Node[Size - Length] == END_DEVICE_PATH_TYPE &&
        Node[Size - Length + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Size;
  }
  return 0;
}

}  // namespace

// Null is accepted, so callers need not test. The abort comes first because the state and the
// connection it works on lie inside the block being freed.
VOID IScsiFreeDriverSession(IScsiDriverSession *Session) {
  if (Session == nullptr) return;
  IScsiAbortSession(&Session->State, &Session->Tcp);
  MemClear(&Session->Attempt.AuthConfigData, sizeof(Session->Attempt.AuthConfigData));
  PoolFree(Session);
}

// The record is not used: everything the login needs is in Session->Login, which
// IScsiLoginAttempts must have filled in before.
EFI_STATUS IScsiDefaultLogin(IScsiDriverData *, IScsiDriverSession *Session) {
  return IScsiLoginSession(&Session->Login, &Session->State, &Session->Tcp);
}

// The status alone does not tell whether a session exists: running out of memory on a later
// attempt returns EFI_OUT_OF_RESOURCES although Data->Session may already be set. Start therefore
// tests Data->Session.
EFI_STATUS IScsiLoginAttempts(IScsiDriverData *Data, UINT8 *Selected) {
  *Selected = 0;
  for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
       Link = ListNext(&mPrivate->AttemptList, Link)) {
    IScsiAttemptRecord *Attempt = AttemptOf(Link);
    if (!Eligible(Attempt, Data->IpVersion)) continue;
    zorn::PoolPtr<IScsiDriverSession> Session(PoolAllocZeroed(sizeof(IScsiDriverSession)));
    if (Session.get() == nullptr) return EFI_OUT_OF_RESOURCES;
    IScsiSessionDefaults(&Session->State);
    // The login works on this copy, so a redirected portal or learned addresses do not reach the
    // loaded record unless they are copied back below.
    MemCopy(&Session->Attempt, Attempt, sizeof(*Attempt));
    MemCopy(Session->InitiatorName, mPrivate->InitiatorName, sizeof(Session->InitiatorName));
    // Login points into the session block itself, so the block must not be moved or copied
    // afterwards; release() hands on the same address.
    Session->Login = {Data->Image, Data->Controller, Data->PassThruHandle, &Session->Attempt,
                      Session->InitiatorName};
    WideFormat(mPrivate->PortString, sizeof(mPrivate->PortString), u"Attempt %d",
               (UINTN)Attempt->AttemptConfigIndex);
    EFI_STATUS Status = LoginWithRetry(Data, Session.get());
    // A redirection applies to this session only: the stored attempt keeps the portal
    // it had (the loaded record never took the redirected one).
    if (Session->Attempt.SessionConfigData.Redirected) {
      Attempt->SessionConfigData.Redirected = FALSE;
      IScsiSaveAttempt(Attempt);
    }
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_INFO, "IScsiDriverStart: login of 'Attempt %d' failed: %r\n",
             (UINTN)Attempt->AttemptConfigIndex, Status));
      // A failed login uses up one of the single-path attempts still outstanding, just as Eligible
      // does for one without DHCP data.
      if (!mPrivate->MultipathOn && mPrivate->SinglePathRemaining != 0) mPrivate->SinglePathRemaining--;
      continue;
    }
    // Keeps Eligible from picking this attempt again on a later walk.
    Attempt->LoggedIn = TRUE;
    TakeLearnedIpv6Details(Attempt, &Session->Attempt);
    // A Kerberos login counts as a session but is kept out of the boot table, so it too is taken
    // off SinglePathRemaining.
    if (Attempt->AuthenticationType == IScsiAuthKerberos) {
      Attempt->InIbft = FALSE;
      if (!mPrivate->MultipathOn && mPrivate->SinglePathRemaining != 0) mPrivate->SinglePathRemaining--;
    } else {
      Attempt->InIbft = TRUE;
    }
    if (Attempt->SessionConfigData.IpMode == IScsiIpModeAutoconfig) Attempt->AutoconfigDone = TRUE;
    // Saved only after the flags and learned addresses are set, so that the stored attempt matches
    // the loaded one.
    IScsiSaveAttempt(Attempt);
    // With multipath the walk stops at the first success. Without it the remaining attempts are
    // still logged in and their records updated, but each of those further sessions is ended
    // straight away, as a record holds just one.
    if (Data->Session == nullptr) {
      Data->Session = Session.release();
      *Selected = Attempt->AttemptConfigIndex;
      if (mPrivate->MultipathOn) break;
    } else {
      IScsiFreeDriverSession(Session.release());
    }
  }
  return Data->Session == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS IScsiDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINT8 IpVersion) {
  if (IpVersion != 4 && IpVersion != 6) return EFI_INVALID_PARAMETER;
  if (mPrivate == nullptr) return EFI_NOT_STARTED;
  BOOLEAN V4 = IpVersion == 4;
  EFI_GUID *Marker = V4 ? &gIScsiIp4MarkerGuid : &gIScsiIp6MarkerGuid;
  EFI_GUID *TcpService = V4 ? &gEfiTcp4ServiceBindingProtocolGuid : &gEfiTcp6ServiceBindingProtocolGuid;
  EFI_GUID *TcpProtocol = V4 ? &gEfiTcp4ProtocolGuid : &gEfiTcp6ProtocolGuid;
  EFI_HANDLE Agent = This->DriverBindingHandle;
  // The marker shows that this binding already runs the controller. Testing it first keeps a
  // repeated start from registering the NIC again or creating a second TCP child.
  if (!EFI_ERROR(
          gBS->OpenProtocol(Controller, Marker, nullptr, Agent, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_ALREADY_STARTED;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, TcpService, nullptr, Agent, Controller,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_UNSUPPORTED;

  // Checked before anything is created, so there is nothing to undo on this exit.
  if (OffloadPresent()) {
    DEBUG((DEBUG_INFO, "IScsiDriverStart: a hardware initiator offers iSCSI: not started\n"));
    return EFI_ABORTED;
  }
  EFI_STATUS Status = RegisterNic(Controller);
  if (EFI_ERROR(Status)) return Status;
  mPrivate->ActiveController = Controller;

  zorn::PoolPtr<IScsiDriverData> Owned(PoolAllocZeroed(sizeof(IScsiDriverData)));
  if (Owned.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  IScsiDriverData *Data = Owned.get();
  IScsiPassThruInit(Data);
  Data->Image = This->ImageHandle;
  Data->BindingHandle = Agent;
  Data->Controller = Controller;
  Data->IpVersion = IpVersion;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IScsiBeforeOsHandoff, Data,
                              &gEfiEventExitBootServicesGuid, &Data->ExitEvent);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  // Declared after Owned and so run before it: on an early return the event is closed while its
  // context is still allocated. Once Owned is released, the guard does nothing.
  zorn::ScopeExit CloseEvent([&] {
    if (Owned.get() != nullptr) gBS->CloseEvent(Data->ExitEvent);
  });

  Status = ServiceChildCreate(Controller, Data->Image, TcpService, &Data->TcpChild);
  if (EFI_ERROR(Status)) return Status;
  VOID *Tcp = nullptr;
  Status =
      gBS->OpenProtocol(Data->TcpChild, TcpProtocol, &Tcp, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    // The address of MarkerInterface is the installed interface; IScsiDriverDataOfController
    // subtracts the member's offset from it to get back to the record. The record must therefore
    // stay in place as long as the marker is installed.
    Status = gBS->InstallProtocolInterface(&Controller, Marker, EFI_NATIVE_INTERFACE, &Data->MarkerInterface);
    if (EFI_ERROR(Status)) gBS->CloseProtocol(Data->TcpChild, TcpProtocol, Agent, Controller);
  }
  if (EFI_ERROR(Status)) {
    ServiceChildDestroy(Controller, Data->Image, TcpService, Data->TcpChild);
    return Status;
  }
  // From here the record belongs to the marker; Stop releases it.
  (void)Owned.release();
  mPrivate->UsingIpv6 = !V4;

  Status = IScsiLoadAttemptsForNic();
  // From this point an error return leaves the marker, the TCP child and the record in place,
  // where Stop can find them.
  if (EFI_ERROR(Status)) return Status;

  IScsiDriverData *Existing = nullptr;
  if (mPrivate->SessionEstablished && mPrivate->MultipathOn) {
    IScsiAttemptRecord *Pick = nullptr;
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      IScsiAttemptRecord *Attempt = AttemptOf(Link);
      // Settles on the first attempt enabled for multipath; if there is none, the last attempt in
      // the list remains.
      if (Pick == nullptr || Pick->SessionConfigData.Enabled != IScsiModeEnabledForMpio) Pick = Attempt;
    }
    if (Pick == nullptr) return EFI_NOT_FOUND;
    // The boot session already belongs to this attempt, so no second login is made. The controller
    // stays started with neither session nor pass-thru, and only the boot table is rebuilt.
    if (Pick->AttemptConfigIndex == mPrivate->BootAttemptIndex) {
      if (mPrivate->BootAttemptIndex != 0) IScsiInstallIbft();
      return EFI_SUCCESS;
    }
    Existing = FindExistingPassThru();
    if (Existing == nullptr) return EFI_NOT_FOUND;
    // The old pass-thru is withdrawn before the new one appears. Its handle survives because the
    // device path is still on it, so each later exit can either reinstall the protocol there or
    // tear the old record down.
    Status = gBS->UninstallProtocolInterface(Existing->PassThruHandle, &gEfiExtScsiPassThruProtocolGuid,
                                             &Existing->PassThru);
    if (EFI_ERROR(Status)) return Status;
  }
  auto ReinstallExisting = [&] {
    if (Existing != nullptr)
      gBS->InstallProtocolInterface(&Existing->PassThruHandle, &gEfiExtScsiPassThruProtocolGuid,
                                    EFI_NATIVE_INTERFACE, &Existing->PassThru);
  };

  // A null handle makes the install create a new one. It has to exist before the walk, because
  // IScsiLoginAttempts passes it to every login.
  Data->PassThruHandle = nullptr;
  Status = gBS->InstallProtocolInterface(&Data->PassThruHandle, &gEfiExtScsiPassThruProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Data->PassThru);
  if (EFI_ERROR(Status)) {
    Data->PassThruHandle = nullptr;
    ReinstallExisting();
    return Status;
  }
  // Clearing the handle tells Stop that there is no pass-thru left to close or uninstall.
  auto UninstallOwn = [&] {
    gBS->UninstallProtocolInterface(Data->PassThruHandle, &gEfiExtScsiPassThruProtocolGuid, &Data->PassThru);
    Data->PassThruHandle = nullptr;
  };

  UINT8 Selected = 0;
  Status = IScsiLoginAttempts(Data, &Selected);
  if (Data->Session == nullptr) {
    UninstallOwn();
    // The new path brought no session, but the old one still works: it gets its pass-thru back and
    // the start counts as a success.
    if (mPrivate->SessionEstablished && Existing != nullptr) {
      ReinstallExisting();
      if (mPrivate->BootAttemptIndex != 0) IScsiInstallIbft();
      return EFI_SUCCESS;
    }
    return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_NOT_FOUND;
  }

  // The session goes before the pass-thru handle it was given at login.
  auto DropOwnSession = [&] {
    IScsiFreeDriverSession(Data->Session);
    Data->Session = nullptr;
    UninstallOwn();
  };
  if (mPrivate->SessionEstablished) {
    UINTN OrderSize = 0;
    zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(u"AttemptOrder", &OrderSize));
    if (Order.get() == nullptr) {
      DropOwnSession();
      ReinstallExisting();
      return EFI_NOT_FOUND;
    }
    UINT8 First = 0;
    // The first entry naming either contender wins. With order 2, 3, 1, a new session of attempt 3
    // and boot attempt 1, First becomes 3 and the new session takes over; with 2, 1, 3 it becomes
    // 1 and the old one stays. If neither is listed, First stays 0.
    for (UINTN At = 0; At < OrderSize && First == 0; At++) {
      if (Order[At] == Selected || Order[At] == mPrivate->BootAttemptIndex) First = Order[At];
    }
    // Without multipath both sessions are kept and only the boot index is decided. The new attempt
    // takes it unless the current boot attempt comes first, so it also wins when neither is
    // listed.
    if (!mPrivate->MultipathOn) {
      if (First != mPrivate->BootAttemptIndex) mPrivate->BootAttemptIndex = Selected;
    } else if (First == mPrivate->BootAttemptIndex) {
      // The current boot path ranks higher: the new session is given up, the old pass-thru
      // returns, and the controller still counts as started.
      DropOwnSession();
      ReinstallExisting();
      return EFI_SUCCESS;
    } else if (First == Selected) {
      mPrivate->BootAttemptIndex = Selected;
      // The old record is destroyed only now, when the new session is certain to replace it; until
      // then a reinstall could still bring it back.
      if (Existing != nullptr) TearDown(Existing);
    } else {
      DropOwnSession();
      ReinstallExisting();
      return EFI_NOT_FOUND;
    }
  } else {
    mPrivate->SessionEstablished = TRUE;
    mPrivate->BootAttemptIndex = Selected;
  }

  if (Data->Session->State.State != kIScsiSessionLoggedIn) return EFI_DEVICE_ERROR;
  EFI_DEVICE_PATH_PROTOCOL *ChildPath = nullptr;
  // The path comes from the connection the session logged in over, not from Data->TcpChild, which
  // is a separate child held by the driver.
  if (EFI_ERROR(gBS->HandleProtocol(Data->Session->Tcp.TcpIo.Handle, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&ChildPath)))) {
    return EFI_DEVICE_ERROR;
  }
  UINTN Size = PathSize(ChildPath);
  if (Size == 0) return EFI_DEVICE_ERROR;
  Data->PassThruPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAlloc(Size));
  if (Data->PassThruPath == nullptr) return EFI_DEVICE_ERROR;
  // A copy is needed because EditIpNode changes it, while the connection's own path must stay as
  // it is. The copy belongs to the record and lives until the path is uninstalled.
  MemCopy(Data->PassThruPath, ChildPath, Size);
  EditIpNode(Data->PassThruPath, Size, &Data->Session->Attempt, IpVersion);
  // Goes on the same handle as the pass-thru, so whoever finds one protocol can get the other from
  // it.
  Status = gBS->InstallProtocolInterface(&Data->PassThruHandle, &gEfiDevicePathProtocolGuid,
                                         EFI_NATIVE_INTERFACE, Data->PassThruPath);
  if (EFI_ERROR(Status)) {
    PoolFree(Data->PassThruPath);
    Data->PassThruPath = nullptr;
    UninstallOwn();
    return Status;
  }
  // Makes the pass-thru handle a child in the handle database, so that the core stops it before
  // the controller. Stop closes this same open before it destroys the TCP child.
  Status = gBS->OpenProtocol(Data->TcpChild, TcpProtocol, &Tcp, Agent, Data->PassThruHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // Undone in reverse order: the path leaves the handle before its buffer is freed, and removing
    // the pass-thru last lets the handle itself disappear.
    gBS->UninstallProtocolInterface(Data->PassThruHandle, &gEfiDevicePathProtocolGuid, Data->PassThruPath);
    PoolFree(Data->PassThruPath);
    Data->PassThruPath = nullptr;
    UninstallOwn();
    return Status;
  }
  // The table is built last, once the boot index is settled; index 0 means there is no boot
  // attempt to describe.
  if (mPrivate->BootAttemptIndex != 0) IScsiInstallIbft();
  return EFI_SUCCESS;
}
