// A probe of the network services of the host platform. The load options name one
// action (addresses are dotted IPv4 text):
//   timer SECONDS            wait for a timer of that length and print "timer done"
//   serve ADDRESS COUNT SECONDS
//                            own ADDRESS through an ARP child and answer ICMP echo
//                            requests to it until COUNT were answered or a timer of
//                            SECONDS (0: none), armed at the first request, fires;
//                            prints "echo N" (and "timer fired")
//   resolve STATION TARGET SILENT
//                            from STATION, resolve TARGET with an event, then from the
//                            cache; then SILENT (no one answers) without and with one
//   mnp                      checks of the managed-network members, then echo frames
//                            of type 0x88B5 (answers are type 0x88B6, prefixed with the
//                            frame's class) until "vlan", then the same on VLAN 5 until
//                            "stop"
//   hold COUNT               hold COUNT receive data, check them, recycle them
//   vlan-set ID PRIORITY     configure a VLAN on the first controller, then list them
//   vlan-list                list the configured VLANs and whether each has its handle
//   netlib                   the network library's MAC text and media state on the
//                            controller and on a VLAN 5 child
//   echo                     echo frames of type 0x88B5 until "stop" (for timing)
//   media                    report the media state as it changes, until it went down
//                            and came back (real clock)
//   ip4-static, ip4-info, ip4-child, ip4-send, ip4-unresolved
//                                     the IPv4 driver's actions (Ip4Actions.cpp)
//   dhcp6, dns4              the DHCPv6 and DNSv4 services' actions (PeerActions.cpp)
#include <Library/BaseMemoryLib.h>
#include <Library/NetLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/Arp.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/VlanConfig.h>
#include "Ip4Actions.h"
#include "PeerActions.h"
#include "ProbeText.h"
// Not used here: included so that the layouts of the network interfaces the drivers
// share are checked by the efi target's compiler too.
#include <Protocol/AcpiTable.h>
#include <Protocol/AuthenticationInfo.h>
#include <Protocol/DeferredCall.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/Dhcp6.h>
#include <Protocol/Dns4.h>
#include <Protocol/Dns6.h>
#include <Protocol/ExtScsiPassThru.h>
#include <Protocol/IScsiInitiatorName.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/Ip6Config.h>
#include <Protocol/IpSec.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>

namespace {

constexpr UINT16 kProbeType = 0x88B5;
constexpr UINT16 kAnswerType = 0x88B6;
// Timer lengths are in units of 100 ns, so ten million of them make one second.
constexpr UINT64 kSecond = 10000000;

// Words of the load options.
struct Words {
  // Item points into Text, so the words live only as long as this object, and a plain copy would
  // still point into the old one. Entries of Item from Count on are not set.
  CHAR16 Text[256];
  CHAR16 *Item[8];
  UINTN Count = 0;
};

// Size is in bytes and Options need not end in a NUL. The text is copied so that it can be cut up
// in place; null options give no words, and text beyond 255 characters is dropped.
VOID Split(CONST CHAR16 *Options, UINTN Size, Words &W) {
  UINTN Length = Options == nullptr ? 0 : Size / sizeof(CHAR16);
  if (Length >= ARRAY_SIZE(W.Text)) Length = ARRAY_SIZE(W.Text) - 1;
  MemCopy(W.Text, Options, Length * sizeof(CHAR16));
  W.Text[Length] = 0;
  CHAR16 *P = W.Text;
  // The space that ends a word becomes a NUL at the start of the next pass, so "timer 5" ends up
  // as two strings inside Text. Trailing spaces add no empty word.
  while (*P != 0 && W.Count < ARRAY_SIZE(W.Item)) {
    while (*P == u' ') *P++ = 0;
    if (*P == 0) break;
    W.Item[W.Count++] = P;
    while (*P != 0 && *P != u' ') P++;
  }
}

// Parses into a local address first, so Ip keeps its old bytes when Text is refused.
BOOLEAN ParseIp(CONST CHAR16 *Text, UINT8 Ip[4]) {
  EFI_IPv4_ADDRESS A;
  if (!Address(Text, A)) return FALSE;
  MemCopy(Ip, A.Addr, 4);
  return TRUE;
}

// An event without a notify function, fit for WaitForEvent. The caller closes it.
EFI_EVENT NewEvent() {
  EFI_EVENT Event = nullptr;
  gBS->CreateEvent(0, 0, nullptr, nullptr, &Event);
  return Event;
}

// A one-shot timer that fires Units of 100 ns from now; it starts running before the caller gets
// it.
EFI_EVENT NewTimer(UINT64 Units) {
  EFI_EVENT Timer = nullptr;
  gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer);
  gBS->SetTimer(Timer, TimerRelative, Units);
  return Timer;
}

// Waits for Event; FALSE when Timeout (may be null) came first.
BOOLEAN WaitFor(EFI_EVENT Event, EFI_EVENT Timeout) {
  // Event stands first because WaitForEvent checks the array in order: when both are signalled,
  // Index is 0 and the event wins over the timeout.
  EFI_EVENT Both[2] = {Event, Timeout};
  UINTN Index = 0;
  // With no Timeout the count is 1, so the null second entry is not looked at.
  if (EFI_ERROR(gBS->WaitForEvent(Timeout == nullptr ? 1 : 2, Both, &Index))) return FALSE;
  return Index == 0;
}

// The handle of the managed network on VLAN Id: its path ends in a VLAN node.
EFI_HANDLE VlanService(UINT16 Id) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_HANDLE Found = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        &Count, &Handles)))
    return nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, (VOID **)&Node))) continue;
    while (Node->Type != END_DEVICE_PATH_TYPE) {
      // The node length is two bytes, low byte first, and is put together bytewise because nodes
      // need not be aligned.
      UINT16 Length = (UINT16)(Node->Length[0] | Node->Length[1] << 8);
      // A length below the 4-byte node header is malformed; a length of 0 would keep the walk on
      // the same node for ever.
      if (Length < 4) break;
      // A VLAN node is the 4-byte header plus a 2-byte id, hence 6. The id is then copied out, as
      // it may be unaligned too.
      if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_VLAN_DP && Length == 6) {
        UINT16 Vlan = 0;
        MemCopy(&Vlan, (UINT8 *)Node + 4, 2);
        if (Vlan == Id) Found = Handles[I];
      }
      Node = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Node + Length);
    }
  }
  // Only the array is freed; the handle taken from it stays valid.
  gBS->FreePool(Handles);
  return Found;
}

// One child of a managed network service with its protocol. Mode is a snapshot taken by OpenLink,
// so later media changes do not show in it.
struct Link {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_SIMPLE_NETWORK_MODE Mode{};
};

// Creates a child on Service and configures it for one EtherType. A null Service gives
// EFI_NOT_FOUND, so callers pass the result of a handle search straight in. Each step runs only if
// the one before it succeeded, and L is ready for use only on success.
EFI_STATUS OpenLink(EFI_HANDLE Service, UINT16 Type, BOOLEAN Multicast, Link &L) {
  if (Service == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status =
      gBS->HandleProtocol(Service, &gEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&L.Binding);
  if (!EFI_ERROR(Status)) Status = L.Binding->CreateChild(L.Binding, &L.Child);
  if (!EFI_ERROR(Status))
    Status = gBS->HandleProtocol(L.Child, &gEfiManagedNetworkProtocolGuid, (VOID **)&L.Mnp);
  if (EFI_ERROR(Status)) return Status;
  // In order: no receive or transmit queue timeout, the type filter, unicast on, multicast as
  // asked, broadcast on, promiscuous off, queues flushed on reset, no timestamps, and background
  // polling left on. The last one lets callers just wait for an event without calling Poll.
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {0, 0, Type, TRUE, Multicast, TRUE, FALSE, TRUE, FALSE, FALSE};
  Status = L.Mnp->Configure(L.Mnp, &Config);
  // Gives MaxPacketSize to the size checks in CheckMnp. The result of Configure is what is
  // returned, not that of this call.
  L.Mnp->GetModeData(L.Mnp, nullptr, &L.Mode);
  return Status;
}

// Sends one frame and returns once the driver is done with it. The header length and source
// address stay zero, so the driver builds the media header from Dest, Type and its own station
// address.
EFI_STATUS Send(Link &L, CONST UINT8 *Dest, UINT16 Type, CONST VOID *Data, UINT32 Length) {
  EFI_MAC_ADDRESS To{};
  MemCopy(To.Addr, Dest, 6);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &To;
  Tx.ProtocolType = Type;
  Tx.DataLength = Length;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {Length, const_cast<VOID *>(Data)};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Token.Event = NewEvent();
  Token.Packet.TxData = &Tx;
  EFI_STATUS Status = L.Mnp->Transmit(L.Mnp, &Token);
  if (!EFI_ERROR(Status)) {
    // This wait has no timeout because Token, Tx and To are on the stack and belong to the driver
    // until the event is signalled. Returning earlier would leave it with dangling pointers.
    WaitFor(Token.Event, nullptr);
    Status = Token.Status;
  }
  gBS->CloseEvent(Token.Event);
  return Status;
}

// The next frame, or null when Timeout fired first.
EFI_MANAGED_NETWORK_RECEIVE_DATA *Next(Link &L, EFI_EVENT Timeout) {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Token.Event = NewEvent();
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = nullptr;
  if (!EFI_ERROR(L.Mnp->Receive(L.Mnp, &Token))) {
    // From here the caller holds the driver's buffer and must signal its RecycleEvent once
    // finished with it.
    if (WaitFor(Token.Event, Timeout) && !EFI_ERROR(Token.Status)) Rx = Token.Packet.RxData;
    // After a timeout the token is still queued. It has to be withdrawn before it leaves the stack
    // and its event is closed.
    if (Rx == nullptr) L.Mnp->Cancel(L.Mnp, &Token);
  }
  gBS->CloseEvent(Token.Event);
  return Rx;
}

const UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Fixed words for the printed results; a status not listed, such as EFI_TIMEOUT, prints as OTHER.
CONST CHAR16 *StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return u"SUCCESS";
    case EFI_NOT_READY:
      return u"NOT_READY";
    case EFI_NOT_FOUND:
      return u"NOT_FOUND";
    case EFI_ALREADY_STARTED:
      return u"ALREADY_STARTED";
    case EFI_INVALID_PARAMETER:
      return u"INVALID_PARAMETER";
    case EFI_NOT_STARTED:
      return u"NOT_STARTED";
    case EFI_NO_MEDIA:
      return u"NO_MEDIA";
    case EFI_UNSUPPORTED:
      return u"UNSUPPORTED";
    case EFI_ACCESS_DENIED:
      return u"ACCESS_DENIED";
    default:
      return u"OTHER";
  }
}

VOID SayMac(CONST CHAR16 *Label, CONST UINT8 *Mac) {
  Print(u"%s %02x:%02x:%02x:%02x:%02x:%02x\r\n", Label, Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
}

// Opens a child of the first ARP service with Station as its own IPv4 address. *Arp may be used
// only when this succeeds.
EFI_STATUS ArpChild(CONST UINT8 Station[4], EFI_ARP_PROTOCOL **Arp) {
  EFI_HANDLE Service = FirstHandle(&gEfiArpServiceBindingProtocolGuid);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  if (Service == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = gBS->HandleProtocol(Service, &gEfiArpServiceBindingProtocolGuid, (VOID **)&Binding);
  if (!EFI_ERROR(Status)) Status = Binding->CreateChild(Binding, &Child);
  if (!EFI_ERROR(Status)) Status = gBS->HandleProtocol(Child, &gEfiArpProtocolGuid, (VOID **)Arp);
  if (EFI_ERROR(Status)) return Status;
  // Type 0x0800 with 4-byte addresses means IPv4. The three zeros leave the entry timeout, retry
  // count and retry timeout at the driver's defaults. Once configured, the driver answers ARP
  // requests for Station, which Serve depends on to be reachable.
  EFI_ARP_CONFIG_DATA Config = {0x0800, 4, const_cast<UINT8 *>(Station), 0, 0, 0};
  return (*Arp)->Configure(*Arp, &Config);
}

// The Internet checksum over big-endian 16-bit words. The checksum field inside Data must be zero
// beforehand.
UINT16 Checksum(CONST UINT8 *Data, UINTN Length) {
  UINT32 Sum = 0;
  for (UINTN I = 0; I + 1 < Length; I += 2) Sum += (UINT32)(Data[I] << 8 | Data[I + 1]);
  // An odd last byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402,
  // and the result is 0xFBFD.
  if (Length & 1) Sum += (UINT32)(Data[Length - 1] << 8);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)~Sum;
}

// Turns each matching echo request into its reply and sends it back to the sender's MAC address.
// Running out of time still returns EFI_SUCCESS; the printed count tells how far it got. A Count
// of 0 prints "echo 0" without waiting for a frame.
EFI_STATUS Serve(CONST UINT8 Ip[4], UINTN Count, UINTN Seconds) {
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_STATUS Status = ArpChild(Ip, &Arp);
  Link L;
  if (!EFI_ERROR(Status))
    Status = OpenLink(FirstHandle(&gEfiManagedNetworkServiceBindingProtocolGuid), 0x0800, FALSE, L);
  if (EFI_ERROR(Status)) return Status;
  // Stays null until the first request, so the wait for that one has no limit.
  EFI_EVENT Timer = nullptr;
  UINTN Echoes = 0;
  static UINT8 Reply[1500];
  while (Echoes < Count) {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Next(L, Timer);
    if (Rx == nullptr) {
      Print(u"timer fired\r\n");
      break;
    }
    CONST UINT8 *Ip4 = (CONST UINT8 *)Rx->PacketData;
    UINT32 Length = Rx->DataLength;
    // The low four bits of the first byte give the header length in 4-byte words: 0x45 means 5 * 4
    // = 20. A packet under 20 bytes gets 0 and fails the next test.
    UINT32 HeaderLength = Length >= 20 ? (UINT32)(Ip4[0] & 15) * 4 : 0;
    // The length tests come first, as they guard the reads after them. What remains is protocol 1
    // (ICMP), ICMP type 8 (echo request) and our address as destination. Packets larger than Reply
    // are ignored.
    BOOLEAN Echo = HeaderLength >= 20 && Length >= HeaderLength + 8 && Length <= sizeof(Reply) &&
                   Ip4[9] == 1 && Ip4[HeaderLength] == 8 && MemCompare(Ip4 + 16, Ip, 4) == 0;
    if (Echo) {
      // Armed once only; later requests do not push the deadline back.
      if (Timer == nullptr && Seconds != 0) Timer = NewTimer(Seconds * kSecond);
      MemCopy(Reply, Ip4, Length);
      // Swaps source (offset 12) and destination (offset 16). Both copies read the request, so the
      // first does not spoil the second.
      MemCopy(Reply + 12, Ip4 + 16, 4);
      MemCopy(Reply + 16, Ip4 + 12, 4);
      // The field counts as zero in its own sum, so it is cleared before the sum is taken.
      Reply[10] = Reply[11] = 0;
      UINT16 Sum = Checksum(Reply, HeaderLength);
      Reply[10] = (UINT8)(Sum >> 8);
      Reply[11] = (UINT8)Sum;
      UINT8 *Icmp = Reply + HeaderLength;
      // Type 0 is the echo reply. Identifier, sequence number and payload stay as copied, since
      // the sender matches the reply by them.
      Icmp[0] = 0;
      Icmp[2] = Icmp[3] = 0;
      // The ICMP sum covers the ICMP header and its data, but not the IP header.
      Sum = Checksum(Icmp, Length - HeaderLength);
      Icmp[2] = (UINT8)(Sum >> 8);
      Icmp[3] = (UINT8)Sum;
      UINT8 Dest[6];
      // SourceAddress points into the driver's buffer, so it must be copied before the recycle
      // event gives that buffer back.
      MemCopy(Dest, Rx->SourceAddress, 6);
      gBS->SignalEvent(Rx->RecycleEvent);
      // Only replies that were really sent count towards Count.
      if (!EFI_ERROR(Send(L, Dest, 0x0800, Reply, Length))) Echoes++;
    } else {
      gBS->SignalEvent(Rx->RecycleEvent);
    }
  }
  Print(u"echo %d\r\n", (INT32)Echoes);
  return EFI_SUCCESS;
}

// Asks with an event and waits for it; the answer fills Mac.
VOID RequestAndWait(EFI_ARP_PROTOCOL *Arp, UINT8 Target[4], CONST CHAR16 *Label, UINT8 Mac[6]) {
  EFI_EVENT Resolved = NewEvent();
  EFI_STATUS Status = Arp->Request(Arp, Target, Resolved, Mac);
  Print(u"%s %s\r\n", Label, StatusName(Status));
  // EFI_NOT_READY means the request is under way and Mac is filled by the time Resolved is
  // signalled. With any other status there is nothing to wait for.
  if (Status == EFI_NOT_READY) {
    EFI_EVENT Timeout = NewTimer(30 * kSecond);
    Print(u"%s\r\n", WaitFor(Resolved, Timeout) ? u"signalled" : u"timed-out");
    gBS->CloseEvent(Timeout);
  }
  gBS->CloseEvent(Resolved);
}

EFI_STATUS Resolve(CONST UINT8 Station[4], UINT8 Target[4], UINT8 Silent[4]) {
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_STATUS Status = ArpChild(Station, &Arp);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Mac[6] = {};
  RequestAndWait(Arp, Target, u"with-event", Mac);
  SayMac(u"resolved", Mac);
  // A fresh zeroed buffer, so that the "cached" line shows what this call wrote and not the first
  // answer.
  UINT8 Again[6] = {};
  Status = Arp->Request(Arp, Target, nullptr, Again);
  Print(u"cache %s\r\n", StatusName(Status));
  SayMac(u"cached", Again);
  // Filled with ones as a marker: if the last line prints 01:01:01:01:01:01, neither request to
  // the silent address touched the buffer.
  UINT8 None[6] = {1, 1, 1, 1, 1, 1};
  Print(u"without-event %s\r\n", StatusName(Arp->Request(Arp, Silent, nullptr, None)));
  RequestAndWait(Arp, Silent, u"silent-with-event", None);
  SayMac(u"unresolved", None);
  return EFI_SUCCESS;
}

// Echoes frames of kProbeType on L until one whose text starts with Until.
// No timer: the peer's pauses would let virtual time run out; the test bounds the run.
VOID EchoUntil(Link &L, CONST CHAR8 *Until) {
  EFI_EVENT Timeout = nullptr;
  static UINT8 Answer[1600];
  UINTN UntilLength = 0;
  while (Until[UntilLength] != 0) UntilLength++;
  for (;;) {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Next(L, Timeout);
    if (Rx == nullptr) {
      Print(u"echo timed out\r\n");
      break;
    }
    // A prefix match, so "vlan 5" also ends a run that waits for "vlan". The length is tested
    // first to keep the comparison inside the frame.
    BOOLEAN Done = Rx->DataLength >= UntilLength && MemCompare(Rx->PacketData, Until, UntilLength) == 0;
    // Two bytes of Answer are kept for the class prefix, so payload beyond 1598 bytes is cut off.
    UINT32 Length = Rx->DataLength < sizeof(Answer) - 2 ? Rx->DataLength : (UINT32)sizeof(Answer) - 2;
    // The first flag set decides; no flag means unicast. A unicast frame "abc" is answered with
    // the five bytes "U abc".
    Answer[0] = Rx->BroadcastFlag ? 'B' : Rx->MulticastFlag ? 'M' : Rx->PromiscuousFlag ? 'P' : 'U';
    Answer[1] = ' ';
    MemCopy(Answer + 2, Rx->PacketData, Length);
    UINT8 Dest[6];
    MemCopy(Dest, Rx->SourceAddress, 6);
    // Payload and source address have been copied by now, so the buffer can go back. This comes
    // before the test of Done so that the closing frame is recycled too, though it gets no answer.
    gBS->SignalEvent(Rx->RecycleEvent);
    if (Done) break;
    Send(L, Dest, kAnswerType, Answer, Length + 2);
  }
}

// Prints the status of each call and leaves judging it to whoever reads the output; only failures
// that make the next steps impossible end it early. The order matters, as later steps build on the
// joined group, the pending token and the VLAN set before them.
EFI_STATUS CheckMnp() {
  EFI_HANDLE Controller = FirstHandle(&gEfiManagedNetworkServiceBindingProtocolGuid);
  // An unconfigured child still reports the link.
  Link Fresh;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (Controller == nullptr ||
      EFI_ERROR(
          gBS->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Binding)))
    return EFI_NOT_FOUND;
  Binding->CreateChild(Binding, &Fresh.Child);
  gBS->HandleProtocol(Fresh.Child, &gEfiManagedNetworkProtocolGuid, (VOID **)&Fresh.Mnp);
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  EFI_STATUS Status = Fresh.Mnp->GetModeData(Fresh.Mnp, &Config, &Mode);
  Print(u"unconfigured %s max %d media %d\r\n", StatusName(Status), (INT32)Mode.MaxPacketSize,
        (INT32)Mode.MediaPresent);
  Binding->DestroyChild(Binding, Fresh.Child);

  Link L;
  Status = OpenLink(Controller, kProbeType, TRUE, L);
  if (EFI_ERROR(Status)) return Status;
  EFI_IP_ADDRESS Group{};
  Group.v4 = {{239, 1, 2, 3}};
  EFI_MAC_ADDRESS Mac{};
  Print(u"mcast-ip-to-mac %s\r\n", StatusName(L.Mnp->McastIpToMac(L.Mnp, FALSE, &Group, &Mac)));
  SayMac(u"group", Mac.Addr);
  Print(u"join %s\r\n", StatusName(L.Mnp->Groups(L.Mnp, TRUE, &Mac)));
  Print(u"join-again %s\r\n", StatusName(L.Mnp->Groups(L.Mnp, TRUE, &Mac)));
  EFI_MAC_ADDRESS Other = Mac;
  // The joined address ends in 3, so this one names a group the child never joined.
  Other.Addr[5] = 4;
  Print(u"leave-unjoined %s\r\n", StatusName(L.Mnp->Groups(L.Mnp, FALSE, &Other)));
  // A pending receive: a second Receive with it is refused, Cancel ends it once.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Pending{};
  Pending.Event = NewEvent();
  Print(u"poll-idle %s\r\n", StatusName(L.Mnp->Poll(L.Mnp)));
  Print(u"receive %s\r\n", StatusName(L.Mnp->Receive(L.Mnp, &Pending)));
  Print(u"receive-again %s\r\n", StatusName(L.Mnp->Receive(L.Mnp, &Pending)));
  Print(u"cancel %s token %s\r\n", StatusName(L.Mnp->Cancel(L.Mnp, &Pending)),
        Pending.Status == EFI_ABORTED ? u"ABORTED" : u"OTHER");
  Print(u"cancel-again %s\r\n", StatusName(L.Mnp->Cancel(L.Mnp, &Pending)));
  gBS->CloseEvent(Pending.Event);
  // Must hold at least MaxPacketSize + 1 bytes, for instance 1501 on a link of 1500.
  static UINT8 Big[9100];
  Print(u"oversize %s\r\n", StatusName(Send(L, kBroadcast, kProbeType, Big, L.Mode.MaxPacketSize + 1)));
  Print(u"full-size %s\r\n", StatusName(Send(L, kBroadcast, kProbeType, Big, L.Mode.MaxPacketSize)));
  // Tells the peer that the child is configured and listening; frames sent to it before that could
  // be lost.
  Send(L, kBroadcast, kAnswerType, "ready", 5);
  EchoUntil(L, "vlan");

  EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
  Status = gBS->HandleProtocol(Controller, &gEfiVlanConfigProtocolGuid, (VOID **)&Vlan);
  if (EFI_ERROR(Status)) return Status;
  Print(u"vlan-set %s\r\n", StatusName(Vlan->Set(Vlan, 5, 3)));
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Found = nullptr;
  // A null id asks for all VLANs. The returned array is ours to free.
  Status = Vlan->Find(Vlan, nullptr, &Count, &Found);
  Print(u"vlan-find %s %d id %d priority %d\r\n", StatusName(Status), (INT32)Count,
        Found ? (INT32)Found[0].VlanId : -1, Found ? (INT32)Found[0].Priority : -1);
  if (Found != nullptr) gBS->FreePool(Found);
  VOID *Untagged = nullptr;
  // Shows whether the controller still carries the plain service while a VLAN is set; the same
  // query after the removal shows the state then.
  Print(
      u"untagged-service %s\r\n",
      StatusName(gBS->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Untagged)));
  Link Tagged;
  // The VLAN's service sits on a handle of its own, found by its device path. If there is none,
  // OpenLink gets null and "vlan-child NOT_FOUND" is printed.
  Status = OpenLink(VlanService(5), kProbeType, FALSE, Tagged);
  Print(u"vlan-child %s\r\n", StatusName(Status));
  if (EFI_ERROR(Status)) return Status;
  // With a MaxPacketSize of 1500 this sends 1497 bytes; the 4-byte VLAN tag brings that to 1501,
  // one too many.
  Print(u"vlan-oversize %s\r\n",
        StatusName(Send(Tagged, kBroadcast, kProbeType, Big, Tagged.Mode.MaxPacketSize - 3)));
  Send(Tagged, kBroadcast, kAnswerType, "ready-vlan", 10);
  EchoUntil(Tagged, "stop");
  Print(u"vlan-remove %s\r\n", StatusName(Vlan->Remove(Vlan, 5)));
  Print(u"vlan-remove-again %s\r\n", StatusName(Vlan->Remove(Vlan, 5)));
  Print(u"untagged-back %s\r\n", StatusName(gBS->HandleProtocol(
                                     Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Untagged)));
  return EFI_SUCCESS;
}

// Count and Found start as 0 and null, so if Find does not set them the loop and the free are
// skipped. The status is only printed, not returned.
EFI_STATUS ListVlans(EFI_VLAN_CONFIG_PROTOCOL *Vlan) {
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Found = nullptr;
  EFI_STATUS Status = Vlan->Find(Vlan, nullptr, &Count, &Found);
  Print(u"vlans %s %d\r\n", StatusName(Status), (INT32)Count);
  for (UINT16 I = 0; I < Count; I++) {
    Print(u"vlan %d priority %d handle %s\r\n", (INT32)Found[I].VlanId, (INT32)Found[I].Priority,
          VlanService(Found[I].VlanId) != nullptr ? u"present" : u"missing");
  }
  if (Found != nullptr) gBS->FreePool(Found);
  return EFI_SUCCESS;
}

// Id and Priority matter only when Set is TRUE. A refused Set is printed and the list still
// follows, showing what is really configured.
EFI_STATUS Vlans(BOOLEAN Set, UINTN Id, UINTN Priority) {
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
  EFI_HANDLE Controller = FirstHandle(&gEfiVlanConfigProtocolGuid);
  if (Controller == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiVlanConfigProtocolGuid, (VOID **)&Vlan)))
    return EFI_NOT_FOUND;
  if (Set) Print(u"vlan-set %s\r\n", StatusName(Vlan->Set(Vlan, (UINT16)Id, (UINT8)Priority)));
  return ListVlans(Vlan);
}

EFI_STATUS NetLibrary() {
  EFI_HANDLE Controller = FirstHandle(&gEfiVlanConfigProtocolGuid);
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
  if (Controller == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiVlanConfigProtocolGuid, (VOID **)&Vlan)))
    return EFI_NOT_FOUND;
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = NicMacString(Controller, &Text);
  Print(u"mac %s %s\r\n", StatusName(Status), Text != nullptr ? Text : u"-");
  if (Text != nullptr) gBS->FreePool(Text);
  // A start value that prints as OTHER, so it shows if the library leaves the state unwritten.
  EFI_STATUS Media = EFI_DEVICE_ERROR;
  // The timeout is in 100 ns units: 5000000 is half a second.
  Status = NetDetectMediaWaitTimeout(Controller, 5000000, &Media);
  Print(u"media %s state %s\r\n", StatusName(Status), StatusName(Media));
  // VLAN 5 exists only for the checks below. It is removed at the end, after the last use of
  // Child.
  Vlan->Set(Vlan, 5, 0);
  EFI_HANDLE Child = VlanService(5);
  // The old string has been freed; without this reset a failing call would print and free it
  // again.
  Text = nullptr;
  Status = NicMacString(Child, &Text);
  Print(u"vlan-mac %s %s vlan %d\r\n", StatusName(Status), Text != nullptr ? Text : u"-",
        (INT32)NetDeviceVlanId(Child));
  if (Text != nullptr) gBS->FreePool(Text);
  Vlan->Remove(Vlan, 5);
  return EFI_SUCCESS;
}

EFI_STATUS Hold(UINTN Count) {
  Link L;
  EFI_STATUS Status =
      OpenLink(FirstHandle(&gEfiManagedNetworkServiceBindingProtocolGuid), kProbeType, FALSE, L);
  if (EFI_ERROR(Status)) return Status;
  static EFI_MANAGED_NETWORK_RECEIVE_DATA *Held[256];
  // No more than 256 buffers can be held, so a larger COUNT is lowered to that.
  if (Count > ARRAY_SIZE(Held)) Count = ARRAY_SIZE(Held);
  Send(L, kBroadcast, kAnswerType, "ready", 5);
  EFI_EVENT Timeout = nullptr;
  UINTN Got = 0;
  while (Got < Count) {
    Held[Got] = Next(L, Timeout);
    // Receiving stops here, but the records held so far are still checked and recycled.
    if (Held[Got] == nullptr) break;
    Got++;
  }
  // Every record keeps its own frame while all are held.
  UINTN Intact = 0;
  for (UINTN I = 0; I < Got; I++) {
    CHAR8 Expected[16];
    UINTN Length = AsciiFormatInto(Expected, sizeof(Expected), "seq %d", (INT32)I);
    if (Held[I]->DataLength >= Length && MemCompare(Held[I]->PacketData, Expected, Length) == 0) Intact++;
  }
  Print(u"held %d intact %d\r\n", (INT32)Got, (INT32)Intact);
  // Recycled only after every record was compared, since the point is that all buffers are out at
  // the same time.
  for (UINTN I = 0; I < Got; I++) gBS->SignalEvent(Held[I]->RecycleEvent);
  // The link goes on after the records came back.
  EFI_MANAGED_NETWORK_RECEIVE_DATA *After = Next(L, Timeout);
  // The peer has to send one frame more than COUNT to get here, because that wait has no timeout.
  Print(u"after-recycle %s\r\n", After != nullptr ? u"received" : u"nothing");
  if (After != nullptr) gBS->SignalEvent(After->RecycleEvent);
  return EFI_SUCCESS;
}

// FALSE also when the adapter information protocol is absent or its query fails, so a 0 does not
// prove that the link is down.
BOOLEAN AdapterMedia(EFI_HANDLE Controller) {
  EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiAdapterInformationProtocolGuid, (VOID **)&Aip)))
    return FALSE;
  VOID *Block = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(Aip->GetInformation(Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &Size))) return FALSE;
  // Read before the block, which the caller of GetInformation owns, is freed.
  BOOLEAN Present = ((EFI_ADAPTER_INFO_MEDIA_STATE *)Block)->MediaState == EFI_SUCCESS;
  gBS->FreePool(Block);
  return Present;
}

EFI_STATUS Media() {
  EFI_HANDLE Controller = FirstHandle(&gEfiManagedNetworkServiceBindingProtocolGuid);
  Link L;
  EFI_STATUS Status = OpenLink(Controller, kProbeType, FALSE, L);
  if (EFI_ERROR(Status)) return Status;
  Send(L, kBroadcast, kAnswerType, "ready", 5);
  // Last starts at a value the media state cannot take, so the first pass always prints. Three
  // changes are thus the initial state, down and up again.
  INT32 Last = -1, Changes = 0;
  // At most 1000 steps with a 10 ms stall each, so the loop gives up after about ten seconds.
  for (UINTN Step = 0; Step < 1000 && Changes < 3; Step++) {
    EFI_SIMPLE_NETWORK_MODE Mode{};
    L.Mnp->GetModeData(L.Mnp, nullptr, &Mode);
    INT32 Now = Mode.MediaPresent ? 1 : 0;
    if (Now != Last) {
      // Prints the managed network's view and the adapter's own side by side, so that a
      // disagreement can be seen.
      Print(u"media %d adapter %d\r\n", Now, (INT32)AdapterMedia(Controller));
      Last = Now;
      Changes++;
    }
    gBS->Stall(10000);
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Sets up gBS, which everything below uses, so it has to come first.
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  Words W;
  Split((CONST CHAR16 *)Loaded->LoadOptions, Loaded->LoadOptionsSize, W);
  UINT8 A[4], B[4], C[4];
  // Count is compared before the words are read, as the entries of Item beyond it are not set.
  if (W.Count == 2 && Equal(W.Item[0], u"timer")) {
    EFI_EVENT Timer = NewTimer(Number(W.Item[1]) * kSecond);
    WaitFor(Timer, nullptr);
    Print(u"timer done\r\n");
    return EFI_SUCCESS;
  }
  // A malformed address makes the condition false, and the words go on to the tests below instead
  // of starting the action.
  if (W.Count == 4 && Equal(W.Item[0], u"serve") && ParseIp(W.Item[1], A))
    return Serve(A, Number(W.Item[2]), Number(W.Item[3]));
  if (W.Count == 4 && Equal(W.Item[0], u"resolve") && ParseIp(W.Item[1], A) && ParseIp(W.Item[2], B) &&
      ParseIp(W.Item[3], C))
    return Resolve(A, B, C);
  if (W.Count == 1 && Equal(W.Item[0], u"mnp")) return CheckMnp();
  if (W.Count == 2 && Equal(W.Item[0], u"hold")) return Hold(Number(W.Item[1]));
  if (W.Count == 1 && Equal(W.Item[0], u"media")) return Media();
  if (W.Count == 1 && Equal(W.Item[0], u"netlib")) return NetLibrary();
  if (W.Count == 1 && Equal(W.Item[0], u"echo")) {
    Link L;
    Status = OpenLink(FirstHandle(&gEfiManagedNetworkServiceBindingProtocolGuid), kProbeType, FALSE, L);
    if (EFI_ERROR(Status)) return Status;
    Send(L, kBroadcast, kAnswerType, "ready", 5);
    EchoUntil(L, "stop");
    return EFI_SUCCESS;
  }
  if (W.Count == 3 && Equal(W.Item[0], u"vlan-set")) return Vlans(TRUE, Number(W.Item[1]), Number(W.Item[2]));
  if (W.Count == 1 && Equal(W.Item[0], u"vlan-list")) return Vlans(FALSE, 0, 0);
  Status = RunIp4Action(W.Count, W.Item);
  // EFI_UNSUPPORTED means the words were not recognised, so the next group is asked. Any other
  // status, errors included, is the action's result.
  if (Status != EFI_UNSUPPORTED) return Status;
  Status = RunPeerAction(W.Count, W.Item);
  if (Status != EFI_UNSUPPORTED) return Status;
  Print(u"unknown action\r\n");
  return EFI_INVALID_PARAMETER;
}
