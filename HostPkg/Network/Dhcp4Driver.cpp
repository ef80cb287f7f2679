/*
 * Runs a DHCPv4 client on each controller that offers the IPv4 service binding, and offers a
 * DHCPv4 service binding there in turn. The children of a controller share one service object,
 * with one state machine, one lease and one IPv4 child; the child that configured it owns it. A
 * start or renewal builds a message, sends it as a hand-made UDP datagram and arms a timer, after
 * which the receive and timer notifications move the state on. Runs end in Finish, which stores
 * the result and signals the caller's event. A child has to be configured before it is started,
 * and a lease has to be bound before it is renewed or released.
 */
#include "Dhcp4Driver.h"

#include "Dhcp4Exchange.h"

#include <HostPlatform/DriverBindingThunks.h>

#include <Protocol/SimpleNetwork.h>
#include <arpa/inet.h>
#include <sys/random.h>

#include <cstring>

namespace host_network {

namespace {

using Thunks = host::DriverBindingThunks<Dhcp4Driver>;

constexpr UINT16 kClientPort = 68, kServerPort = 67;
// Retransmission when the configuration gives no time-outs (seconds; RFC 2131 4.1).
constexpr UINT32 kDefaultTimeouts[] = {4, 8, 16, 32};
constexpr uint8_t kDefaultParameters[] = {1, 3, 6, 15, 17, 28, 51, 54, 58, 59};

// The cast needs the protocol to be the first member of Dhcp4Instance; InstanceOf relies on the
// same layout.
Dhcp4Service &ServiceOf(EFI_DHCP4_PROTOCOL *This) {
  return *reinterpret_cast<Dhcp4Instance *>(This)->Service;
}
Dhcp4Instance &InstanceOf(EFI_DHCP4_PROTOCOL *This) {
  return *reinterpret_cast<Dhcp4Instance *>(This);
}

bool IsZero(const EFI_IPv4_ADDRESS &A) {
  return (A.Addr[0] | A.Addr[1] | A.Addr[2] | A.Addr[3]) == 0;
}

// The Internet checksum: big-endian 16-bit words are added to Sum, carries are folded back in and
// the result is inverted. A sum of 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF and gives 0. Sum lets the
// caller put in the pseudo-header first.
uint16_t Checksum(const uint8_t *Bytes, size_t Size, uint32_t Sum) {
  for (size_t Index = 0; Index + 1 < Size; Index += 2)
    Sum += (uint32_t)(Bytes[Index] << 8 | Bytes[Index + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (Size % 2 != 0) Sum += (uint32_t)Bytes[Size - 1] << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (uint16_t)~Sum;
}

void Finish(Dhcp4Service &S, EFI_STATUS Status, bool ReportFailure = true);
void SendDiscover(Dhcp4Service &S);

EFI_BOOT_SERVICES *Bs(Dhcp4Service &S) {
  return S.Driver->Platform().BootServices();
}

// The caller's callback for Event on Packet; EFI_SUCCESS without one. A replacement
// packet it gives for a message to send is taken when it is sound.
EFI_STATUS Callback(Dhcp4Service &S, EFI_DHCP4_EVENT Event, DhcpPacket *Packet) {
  // Without an owner there is no protocol pointer to hand to the callback, so the step goes on as
  // if it had been approved.
  if (S.Config.Dhcp4Callback == nullptr || S.Owner == nullptr) return EFI_SUCCESS;
  EFI_DHCP4_PACKET *NewPacket = nullptr;
  EFI_STATUS Status = S.Config.Dhcp4Callback(
      &S.Owner->Protocol, S.Config.CallbackContext, S.State, Event,
      Packet != nullptr ? Packet->Packet() : nullptr,
      Packet != nullptr && (Event == Dhcp4SendDiscover || Event == Dhcp4SendRequest) ? &NewPacket : nullptr);
  if (NewPacket != nullptr && Packet != nullptr) {
    DhcpPacket Copy;
    // A replacement that cannot be copied is dropped and the message already built is sent.
    if (CopyDhcpPacket(NewPacket, Copy)) *Packet = Copy;
  }
  return Status;
}

// The send events need a notify function because they are created as EVT_NOTIFY_SIGNAL, but
// nothing waits for a send to complete: a lost message shows up as a time-out.
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

}  // namespace

// A UDP datagram from the IPv4 child's station address (0.0.0.0 before a lease) and
// port From to Destination's port To; one datagram in flight per sender (a
// retransmission replaces it). A gateway other than zero is passed as override data.
EFI_STATUS TransmitUdp(Dhcp4Service &S, Dhcp4Outgoing &Out, const uint8_t *Message, size_t Length,
                       const EFI_IPv4_ADDRESS &Destination, UINT16 From, UINT16 To,
                       const EFI_IPv4_ADDRESS &Gateway) {
  if (S.Ip4 == nullptr) return EFI_NOT_STARTED;
  // The UDP length field has 16 bits and includes the 8-byte header, so the longest message is
  // 65527 bytes.
  if (8 + Length > 0xFFFF) return EFI_BAD_BUFFER_SIZE;
  // The previous token may still point into Datagram and Storage, which are refilled below, so it
  // is cancelled first. Pending can stay set after a send is done; the cancel then has nothing to
  // do and its result is not used.
  if (Out.Pending) S.Ip4->Cancel(S.Ip4, &Out.Token);
  Out.Datagram.assign(8 + Length, 0);
  uint8_t *U = Out.Datagram.data();
  U[0] = (uint8_t)(From >> 8), U[1] = (uint8_t)From, U[2] = (uint8_t)(To >> 8), U[3] = (uint8_t)To;
  U[4] = (uint8_t)((8 + Length) >> 8), U[5] = (uint8_t)(8 + Length);
  memcpy(U + 8, Message, Length);
  // Pseudo-header: source, destination, protocol 17, UDP length.
  const uint8_t *Src = S.Station.Addr, *Dst = Destination.Addr;
  // S.Station has to be the address the IPv4 child really sends from, since the receiver computes
  // the same sum from the IP header.
  uint32_t Pseudo = (uint32_t)(Src[0] << 8 | Src[1]) + (uint32_t)(Src[2] << 8 | Src[3]) +
                    (uint32_t)(Dst[0] << 8 | Dst[1]) + (uint32_t)(Dst[2] << 8 | Dst[3]) + 17 +
                    (uint32_t)(8 + Length);
  uint16_t Sum = Checksum(U, Out.Datagram.size(), Pseudo);
  // In UDP a checksum field of 0 means that none was computed, so a computed 0 is sent as its
  // equal, 0xFFFF.
  if (Sum == 0) Sum = 0xFFFF;
  U[6] = (uint8_t)(Sum >> 8), U[7] = (uint8_t)Sum;
  // One buffer holds the transmit data and, right behind it, the override data. It lives in Out
  // because the IPv4 driver may read it after this function has returned.
  Out.Storage.assign(sizeof(EFI_IP4_TRANSMIT_DATA) + sizeof(EFI_IP4_OVERRIDE_DATA), 0);
  auto *Tx = reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(Out.Storage.data());
  Tx->DestinationAddress = Destination;
  // The override data replaces what the IPv4 child would use by itself, so source address,
  // protocol 17 and time to live are given again next to the gateway.
  if (!IsZero(Gateway)) {
    auto *Override =
        reinterpret_cast<EFI_IP4_OVERRIDE_DATA *>(Out.Storage.data() + sizeof(EFI_IP4_TRANSMIT_DATA));
    *Override = {S.Station, Gateway, 17, 0, 64, FALSE};
    Tx->OverrideData = Override;
  }
  Tx->TotalDataLength = (UINT32)Out.Datagram.size();
  // One fragment is enough, and it fits the single table entry that the structure itself contains.
  Tx->FragmentCount = 1;
  Tx->FragmentTable[0] = {(UINT32)Out.Datagram.size(), Out.Datagram.data()};
  Out.Token.Packet.TxData = Tx;
  Out.Token.Status = EFI_NOT_READY;
  EFI_STATUS Status = S.Ip4->Transmit(S.Ip4, &Out.Token);
  Out.Pending = !EFI_ERROR(Status);
  return Status;
}

namespace {

// The client's message from port 68 to the servers' port 67, broadcast unless a server
// is named (renewal).
EFI_STATUS Transmit(Dhcp4Service &S, DhcpPacket &Packet,
                    const EFI_IPv4_ADDRESS &To = {{255, 255, 255, 255}}) {
  return TransmitUdp(S, S.Tx, Packet.Message(), Packet.Length(), To, kClientPort, kServerPort);
}

// Waits the time-out that belongs to the current try, and repeats the last one when there are more
// tries than entries. With 4, 8, 16, 32 a Try of 1 waits 8 seconds. The timer counts in 100 ns
// units, so a second is 10000000.
void ArmTimer(Dhcp4Service &S, const std::vector<UINT32> &Timeouts) {
  UINT32 Seconds = Timeouts.empty() ? 4 : Timeouts[S.Try < Timeouts.size() ? S.Try : Timeouts.size() - 1];
  Bs(S)->SetTimer(S.Timer, TimerRelative, (UINT64)Seconds * 10000000ull);
}

// Collects the options for an outgoing message, each as its complete bytes: code, length, data.
// The caller's options come first, then a default parameter list if the caller gave none, then the
// message size.
std::vector<std::vector<uint8_t>> CallerOptions(Dhcp4Service &S) {
  std::vector<std::vector<uint8_t>> Extra;
  bool Parameters = false;
  for (EFI_DHCP4_PACKET_OPTION *Option : S.OptionList) {
    if (Option->OpCode == kDhcpMessageType) continue;  // the client sets the type
    if (Option->OpCode == kDhcpParameterList) Parameters = true;
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Option);
    // The length byte counts only the data, so code and length add 2.
    Extra.emplace_back(Bytes, Bytes + 2 + Option->Length);
  }
  if (!Parameters) {
    std::vector<uint8_t> List = {kDhcpParameterList, (uint8_t)sizeof(kDefaultParameters)};
    List.insert(List.end(), kDefaultParameters, kDefaultParameters + sizeof(kDefaultParameters));
    Extra.push_back(List);
  }
  Extra.push_back({kDhcpMaxMessageSize, 2, 0x05, 0xDC});  // 1500
  return Extra;
}

// Also serves as the retransmission: TimedOut calls it again, and the message is then built anew
// with the same transaction id and shown to the callback again.
void SendDiscover(Dhcp4Service &S) {
  std::vector<std::vector<uint8_t>> Extra = CallerOptions(S);
  // The configured address is only a wish here; the server may offer another one.
  if (!IsZero(S.Config.ClientAddress)) {
    const uint8_t *A = S.Config.ClientAddress.Addr;
    Extra.insert(Extra.begin(), {kDhcpRequestedAddress, 4, A[0], A[1], A[2], A[3]});
  }
  DhcpPacket Packet = BuildDhcpMessage(kDiscover, S.Xid, S.Mac, {}, true, Extra);
  // The state is set before the callback, which is passed S.State and so sees the state being
  // entered.
  S.State = Dhcp4Selecting;
  if (Callback(S, Dhcp4SendDiscover, &Packet) == EFI_ABORTED) return Finish(S, EFI_ABORTED);
  if (EFI_ERROR(Transmit(S, Packet))) return Finish(S, EFI_DEVICE_ERROR);
  ArmTimer(S, S.DiscoverTimeouts);
}

// Accepts the stored offer by asking for its address and naming its server, so that other servers
// can tell that they were not chosen. HandleMessage stores S.Offer before the first call, and
// retries use the same offer.
void SendRequest(Dhcp4Service &S) {
  auto *Offer = reinterpret_cast<const EFI_DHCP4_HEADER *>(S.Offer.Message());
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  WalkDhcpOptions(S.Offer.Message(), S.Offer.Length(), Options);
  const EFI_DHCP4_PACKET_OPTION *Server = FindDhcpOption(Options, kDhcpServerId);
  std::vector<std::vector<uint8_t>> Extra = CallerOptions(S);
  const uint8_t *A = Offer->YourAddr.Addr;
  Extra.insert(Extra.begin(), {kDhcpRequestedAddress, 4, A[0], A[1], A[2], A[3]});
  // An offer without a usable 4-byte server identifier is still requested, just without naming a
  // server.
  if (Server != nullptr && Server->Length == 4)
    Extra.insert(Extra.begin(),
                 {kDhcpServerId, 4, Server->Data[0], Server->Data[1], Server->Data[2], Server->Data[3]});
  DhcpPacket Packet = BuildDhcpMessage(kRequest, S.Xid, S.Mac, {}, true, Extra);
  S.State = Dhcp4Requesting;
  if (Callback(S, Dhcp4SendRequest, &Packet) == EFI_ABORTED) return Finish(S, EFI_ABORTED);
  if (EFI_ERROR(Transmit(S, Packet))) return Finish(S, EFI_DEVICE_ERROR);
  ArmTimer(S, S.RequestTimeouts);
}

// INIT-REBOOT (RFC 2131 3.2): ask for the address configured, naming no server.
void SendRebootRequest(Dhcp4Service &S) {
  std::vector<std::vector<uint8_t>> Extra = CallerOptions(S);
  const uint8_t *A = S.Config.ClientAddress.Addr;
  Extra.insert(Extra.begin(), {kDhcpRequestedAddress, 4, A[0], A[1], A[2], A[3]});
  DhcpPacket Packet = BuildDhcpMessage(kRequest, S.Xid, S.Mac, {}, true, Extra);
  // HandleMessage takes an ACK or a NAK in this state, but no offer. When the tries run out,
  // TimedOut falls back to a discover instead of failing.
  S.State = Dhcp4Rebooting;
  if (Callback(S, Dhcp4SendRequest, &Packet) == EFI_ABORTED) return Finish(S, EFI_ABORTED);
  if (EFI_ERROR(Transmit(S, Packet))) return Finish(S, EFI_DEVICE_ERROR);
  ArmTimer(S, S.RequestTimeouts);
}

// RENEWING or REBINDING (RFC 2131 4.3.2): a REQUEST with the leased address as ciaddr
// and neither a server identifier nor a requested address, sent from the leased address
// to the server that granted the lease, or to every server by broadcast.
void SendRenewal(Dhcp4Service &S) {
  DhcpPacket Packet = BuildDhcpMessage(kRequest, S.Xid, S.Mac, S.ClientAddress, false, CallerOptions(S));
  // The state is still renewing or rebinding here, so an abort takes the client back to Bound with
  // its lease.
  if (Callback(S, Dhcp4SendRequest, &Packet) == EFI_ABORTED) return Finish(S, EFI_ABORTED);
  EFI_IPv4_ADDRESS To = {{255, 255, 255, 255}};
  // The server address is zero when the ACK carried no server identifier; the renewal is then
  // broadcast too.
  if (S.State == Dhcp4Renewing && !IsZero(S.ServerAddress)) To = S.ServerAddress;
  if (EFI_ERROR(Transmit(S, Packet, To))) return Finish(S, EFI_DEVICE_ERROR);
  ArmTimer(S, S.RequestTimeouts);
}

// A NAK to a renewal: the address is gone (RFC 2131 4.4.5), the client is back in Init.
void LoseLease(Dhcp4Service &S) {
  // The state has to change before Finish runs, which would otherwise take this for a failed
  // renewal and go back to Bound.
  S.State = Dhcp4Init;
  S.HasReply = false;
  S.ClientAddress = {};
  Callback(S, Dhcp4AddressLost, nullptr);
  // The callback has just heard of the lost address, so Finish does not report a failure as well.
  Finish(S, EFI_DEVICE_ERROR, false);
}

// A new transaction id makes HandleMessage ignore late answers to the old one, and the tries are
// counted from the first time-out again.
void NewTransaction(Dhcp4Service &S) {
  uint32_t Xid = 0;
  if (getrandom(&Xid, sizeof(Xid), 0) != sizeof(Xid)) Xid = (uint32_t)(uintptr_t)&S ^ S.Xid;
  S.Xid = Xid;
  S.Try = 0;
}

// Ends a run once: the timer is cancelled in any case, but the result, the callback and the event
// happen only if a run was active. A waiting caller sees Running drop and returns Result.
void Finish(Dhcp4Service &S, EFI_STATUS Status, bool ReportFailure) {
  if (S.Timer != nullptr) Bs(S)->SetTimer(S.Timer, TimerCancel, 0);
  if (!S.Running) return;
  // Cleared before the callback and the event, so that a nested call to Finish from there returns
  // early and does not complete the run twice.
  S.Running = false;
  S.Result = Status;
  // A renewal that failed leaves the lease as it was: it stands until it runs out.
  bool Renewal = S.State == Dhcp4Renewing || S.State == Dhcp4Rebinding;
  // A stopped client stays stopped. Callers that stop it therefore set Dhcp4Stopped first and call
  // Finish after that.
  if (EFI_ERROR(Status) && S.State != Dhcp4Stopped) S.State = Renewal ? Dhcp4Bound : Dhcp4Init;
  if (EFI_ERROR(Status) && Status != EFI_ABORTED && !Renewal && ReportFailure)
    Callback(S, Dhcp4Fail, nullptr);
  if (S.StartEvent != nullptr) {
    EFI_EVENT Event = S.StartEvent;
    // The field is cleared before the signal, because the notification may start another run and
    // store a new event here.
    S.StartEvent = nullptr;
    Bs(S)->SignalEvent(Event);
  }
}

// Takes over the lease from an ACK. It serves first leases and renewals alike, so each value is
// set anew, and an option missing from this ACK does not keep its earlier value.
void Bind(Dhcp4Service &S, DhcpPacket &Ack, const std::vector<EFI_DHCP4_PACKET_OPTION *> &Options) {
  auto *H = reinterpret_cast<const EFI_DHCP4_HEADER *>(Ack.Message());
  S.ClientAddress = H->YourAddr;
  auto Address = [&](uint8_t Code, EFI_IPv4_ADDRESS &Out) {
    const EFI_DHCP4_PACKET_OPTION *O = FindDhcpOption(Options, Code);
    Out = {};
    // An option can hold several addresses, as the router option may; only the first is kept.
    // Without the option the address stays zero.
    if (O != nullptr && O->Length >= 4) memcpy(Out.Addr, O->Data, 4);
  };
  Address(kDhcpServerId, S.ServerAddress);
  Address(kDhcpRouter, S.RouterAddress);
  Address(kDhcpSubnetMask, S.SubnetMask);
  const EFI_DHCP4_PACKET_OPTION *Lease = FindDhcpOption(Options, kDhcpLeaseTime);
  // Four bytes, high byte first: 0, 1, 0x51, 0x80 give 86400 seconds, one day. Without a valid
  // option the lease counts as infinite, which DHCP writes as 0xFFFFFFFF.
  S.LeaseTime = Lease != nullptr && Lease->Length == 4 ? (UINT32)Lease->Data[0] << 24 | Lease->Data[1] << 16 |
                                                             Lease->Data[2] << 8 | Lease->Data[3]
                                                       : 0xFFFFFFFF;
  // The service keeps its own copy, as GetModeData hands out a pointer to the reply long after the
  // received packet is gone.
  S.Reply = Ack;
  S.HasReply = true;
  S.State = Dhcp4Bound;
  // The callback hears of the lease before Finish signals the caller's event.
  Callback(S, Dhcp4BoundCompleted, &S.Reply);
  Finish(S, EFI_SUCCESS);
}

// A server message for this client (BOOTREPLY, our transaction and hardware address).
void HandleMessage(Dhcp4Service &S, const uint8_t *Message, size_t Length) {
  // The length is checked before the cast, so that the fixed header fields can be read.
  if (!S.Running || Length < kDhcpOptionsOffset) return;
  auto *H = reinterpret_cast<const EFI_DHCP4_HEADER *>(Message);
  if (H->OpCode != 2 || ntohl(H->Xid) != S.Xid || memcmp(H->ClientHwAddr, S.Mac, 6) != 0) return;
  DhcpPacket Packet = DhcpPacketFromMessage(Message, Length);
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  if (!WalkDhcpOptions(Packet.Message(), Packet.Length(), Options)) return;
  const EFI_DHCP4_PACKET_OPTION *Type = FindDhcpOption(Options, kDhcpMessageType);
  if (Type == nullptr || Type->Length != 1) return;
  // Offers count only while selecting; one that comes after the choice matches no branch and is
  // dropped.
  if (S.State == Dhcp4Selecting && Type->Data[0] == kOffer) {
    if (IsZero(H->YourAddr)) return;
    EFI_STATUS Status = Callback(S, Dhcp4RcvdOffer, &Packet);
    if (Status == EFI_ABORTED) return Finish(S, EFI_ABORTED);
    if (Status == EFI_NOT_READY) return;  // refused: wait for another offer
    S.Offer = Packet;
    if (Callback(S, Dhcp4SelectOffer, &S.Offer) == EFI_ABORTED) return Finish(S, EFI_ABORTED);
    // The discover timer must not fire during the request, and Try starts at 0 because requests
    // have their own number of tries.
    Bs(S)->SetTimer(S.Timer, TimerCancel, 0);
    S.Try = 0;
    return SendRequest(S);
  }
  bool Renewal = S.State == Dhcp4Renewing || S.State == Dhcp4Rebinding;
  bool Asking = S.State == Dhcp4Requesting || S.State == Dhcp4Rebooting || Renewal;
  if (Asking && Type->Data[0] == kAck) {
    if (Callback(S, Dhcp4RcvdAck, &Packet) == EFI_ABORTED) return Finish(S, EFI_ABORTED);
    return Bind(S, Packet, Options);
  }
  // A NAK to a renewal costs the lease, while a NAK to a first request or a reboot request starts
  // over with a discover in the same run, so the caller's event is not signalled yet.
  if (Asking && Type->Data[0] == kNak) {
    if (Callback(S, Dhcp4RcvdNak, &Packet) == EFI_ABORTED) return Finish(S, EFI_ABORTED);
    if (Renewal) return LoseLease(S);
    // Back to the start with a new transaction (RFC 2131 3.1, step 5).
    Bs(S)->SetTimer(S.Timer, TimerCancel, 0);
    NewTransaction(S);
    S.State = Dhcp4Init;
    return SendDiscover(S);
  }
}

}  // namespace

// Keeps at most one receive outstanding on the single token. RxArmed guards it, so the function
// can be called whenever a receive is wanted.
void ArmReceive(Dhcp4Service &S) {
  if (S.RxArmed || S.Ip4 == nullptr) return;
  S.RxToken.Status = EFI_NOT_READY;
  S.RxToken.Packet.RxData = nullptr;
  S.RxArmed = !EFI_ERROR(S.Ip4->Receive(S.Ip4, &S.RxToken));
}

namespace {

// Joins the fragments of a received IPv4 packet, gives the buffers back and hands the UDP payload
// to the exchange, the client or both, then arms the next receive.
VOID EFIAPI Received(EFI_EVENT, VOID *Context) {
  Dhcp4Service &S = *static_cast<Dhcp4Service *>(Context);
  S.RxArmed = false;
  if (S.RxToken.Status == EFI_SUCCESS && S.RxToken.Packet.RxData != nullptr) {
    EFI_IP4_RECEIVE_DATA *Rx = S.RxToken.Packet.RxData;
    std::vector<uint8_t> Datagram;
    // Fragments are added until DataLength is reached; the last one may go beyond it and is cut
    // off below.
    for (UINT32 Index = 0; Index < Rx->FragmentCount && Datagram.size() < Rx->DataLength; Index++) {
      const uint8_t *Bytes = static_cast<const uint8_t *>(Rx->FragmentTable[Index].FragmentBuffer);
      if (Bytes != nullptr)
        Datagram.insert(Datagram.end(), Bytes, Bytes + Rx->FragmentTable[Index].FragmentLength);
    }
    if (Datagram.size() > Rx->DataLength) Datagram.resize(Rx->DataLength);
    // Broadcast is assumed when the packet comes without a usable header.
    EFI_IPv4_ADDRESS Destination = {{255, 255, 255, 255}};
    if (Rx->Header != nullptr && Rx->HeaderLength >= 20) Destination = Rx->Header->DestinationAddress;
    // The receive data (its header too) is gone once recycled.
    if (Rx->RecycleSignal != nullptr) Bs(S)->SignalEvent(Rx->RecycleSignal);
    // UDP, its length within the datagram: from the servers' port to ours for the
    // client, to a listening port for an exchange.
    if (Datagram.size() >= 8) {
      size_t Length = (size_t)(Datagram[4] << 8 | Datagram[5]);
      UINT16 From = (UINT16)(Datagram[0] << 8 | Datagram[1]), To = (UINT16)(Datagram[2] << 8 | Datagram[3]);
      // A length field of 0x012C is 300: the datagram needs at least 300 bytes, and the message is
      // the 292 after the UDP header. Bytes beyond the length are ignored.
      if (Length >= 8 && Length <= Datagram.size()) {
        if (S.Exchange.Token != nullptr)
          CollectExchangeReply(S, Destination, To, Datagram.data() + 8, Length - 8);
        if (From == kServerPort && To == kClientPort) HandleMessage(S, Datagram.data() + 8, Length - 8);
      }
    }
  }
  // An aborted token comes from a cancel, and whoever cancelled decides about the next receive. If
  // the handling above has armed the receive already, ArmReceive does nothing.
  if (S.State != Dhcp4Stopped && S.RxToken.Status != EFI_ABORTED) ArmReceive(S);
}

// Counts the try that got no answer, then sends again while tries are left. With the default
// time-outs a discover goes out at 0, 4, 12 and 28 seconds, and the run ends with EFI_TIMEOUT at
// 60.
VOID EFIAPI TimedOut(EFI_EVENT, VOID *Context) {
  Dhcp4Service &S = *static_cast<Dhcp4Service *>(Context);
  // The notification may have been queued already when the run ended.
  if (!S.Running) return;
  S.Try++;
  if (S.State == Dhcp4Selecting) {
    if (S.Try < S.Config.DiscoverTryCount) return SendDiscover(S);
  } else if (S.State == Dhcp4Requesting) {
    if (S.Try < S.Config.RequestTryCount) return SendRequest(S);
  } else if (S.State == Dhcp4Renewing || S.State == Dhcp4Rebinding) {
    if (S.Try < S.Config.RequestTryCount) return SendRenewal(S);
  } else if (S.State == Dhcp4Rebooting) {
    if (S.Try < S.Config.RequestTryCount) return SendRebootRequest(S);
    // Nobody confirmed the old address: look for a server as a new client would.
    NewTransaction(S);
    return SendDiscover(S);
  }
  Finish(S, EFI_TIMEOUT);
}

EFI_STATUS ConfigureIp4(Dhcp4Service &S, const EFI_IPv4_ADDRESS &Station, const EFI_IPv4_ADDRESS &Mask) {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.AcceptBroadcast = TRUE;
  Config.UseDefaultAddress = FALSE;
  Config.StationAddress = Station;
  Config.SubnetMask = Mask;
  Config.TimeToLive = 64;
  EFI_STATUS Status = S.Ip4->Configure(S.Ip4, &Config);
  // Station records what the child is really configured with, for the pseudo-header and for the
  // comparison in UseStation; after a failure it is zero.
  S.Station = EFI_ERROR(Status) ? EFI_IPv4_ADDRESS{} : Station;
  S.StationMask = EFI_ERROR(Status) ? EFI_IPv4_ADDRESS{} : Mask;
  return Status;
}

}  // namespace

// The IPv4 child: UDP, no address of its own yet, broadcasts accepted.
EFI_STATUS OpenIp4(Dhcp4Service &S) {
  // The child stays open from one run to the next until the service is released.
  if (S.Ip4 != nullptr) return EFI_SUCCESS;
  EFI_STATUS Status = S.Ip4Binding->CreateChild(S.Ip4Binding, &S.Ip4Child);
  if (EFI_ERROR(Status)) return Status;
  Status = Bs(S)->OpenProtocol(S.Ip4Child, &gEfiIp4ProtocolGuid, (VOID **)&S.Ip4, S.Driver->DriverHandle(),
                               S.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    S.Ip4 = nullptr;
    return Status;
  }
  return ConfigureIp4(S, {}, {});
}

// The IPv4 child moved to another address of its own: what it holds is cancelled, its
// configuration replaced, and the receive armed again.
EFI_STATUS UseStation(Dhcp4Service &S, const EFI_IPv4_ADDRESS &Station, const EFI_IPv4_ADDRESS &Mask) {
  if (S.Ip4 == nullptr) return EFI_NOT_STARTED;
  // Nothing is cancelled when the address already fits, as in a second renewal of the same lease.
  // In that case the receive is not armed here either.
  if (memcmp(&S.Station, &Station, 4) == 0 && memcmp(&S.StationMask, &Mask, 4) == 0) return EFI_SUCCESS;
  S.Ip4->Cancel(S.Ip4, nullptr);
  // The cancel took back everything outstanding. The flags must follow, or ArmReceive would skip
  // the new receive and TransmitUdp would cancel a token that is no longer in flight.
  S.RxArmed = false;
  S.Tx.Pending = false;
  S.Exchange.Tx.Pending = false;
  // The child is reset first, because an IPv4 instance does not change its station address while
  // it is configured.
  S.Ip4->Configure(S.Ip4, nullptr);
  EFI_STATUS Status = ConfigureIp4(S, Station, Mask);
  if (!EFI_ERROR(Status)) ArmReceive(S);
  return Status;
}

namespace {

// Undoes OpenIp4 in reverse order: outstanding tokens, configuration, the open protocol, then the
// child itself.
void CloseIp4(Dhcp4Service &S) {
  if (S.Ip4 == nullptr) return;
  S.Ip4->Cancel(S.Ip4, nullptr);
  S.RxArmed = false;
  S.Tx.Pending = false;
  S.Exchange.Tx.Pending = false;
  S.Ip4->Configure(S.Ip4, nullptr);
  // Agent and controller have to be the same pair that opened the protocol, or the close does not
  // find the open.
  Bs(S)->CloseProtocol(S.Ip4Child, &gEfiIp4ProtocolGuid, S.Driver->DriverHandle(), S.Controller);
  S.Ip4Binding->DestroyChild(S.Ip4Binding, S.Ip4Child);
  S.Ip4 = nullptr;
  S.Ip4Child = nullptr;
  S.Station = S.StationMask = {};
}

// Without an event the caller waits for the outcome, polling the IPv4 child.
EFI_STATUS Await(Dhcp4Service &S, EFI_EVENT CompletionEvent) {
  // With an event, success only says that the run was begun; if the first send failed, Finish has
  // already signalled the event.
  if (CompletionEvent != nullptr) return EFI_SUCCESS;
  // Finish ends the loop, mostly from notifications at TPL_CALLBACK, so the caller has to be below
  // that level. Each round stalls for 1 ms.
  while (S.Running) {
    S.Ip4->Poll(S.Ip4);
    Bs(S)->Stall(1000);
  }
  return S.Result;
}

// Reports the state and, only while bound, the lease; during a renewal the lease fields are zero.
// The configuration and reply pointers lead into the service's own storage and not to copies for
// the caller.
EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service &S = ServiceOf(This);
  memset(Mode, 0, sizeof(*Mode));
  Mode->State = S.State;
  Mode->ConfigData = S.Config;
  memcpy(Mode->ClientMacAddress.Addr, S.Mac, 6);
  if (S.State == Dhcp4Bound) {
    Mode->ClientAddress = S.ClientAddress;
    Mode->ServerAddress = S.ServerAddress;
    Mode->RouterAddress = S.RouterAddress;
    Mode->SubnetMask = S.SubnetMask;
    Mode->LeaseTime = S.LeaseTime;
    Mode->ReplyPacket = S.HasReply ? S.Reply.Packet() : nullptr;
  }
  return EFI_SUCCESS;
}

// Makes the calling child the owner and stores its configuration, or gives both up when Data is
// null. The arguments are checked before anything is stored, so a rejected call leaves the earlier
// configuration in place.
EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service &S = ServiceOf(This);
  Dhcp4Instance &I = InstanceOf(This);
  // The configuration must not change under a run, which uses its time-outs and options for each
  // message; these are the states between runs.
  bool Settled =
      S.State == Dhcp4Stopped || S.State == Dhcp4Init || S.State == Dhcp4InitReboot || S.State == Dhcp4Bound;
  if (!Settled) return EFI_ACCESS_DENIED;
  // One child at a time: another gets access only after the owner has given up its configuration
  // with null or was destroyed.
  if (S.Owner != nullptr && S.Owner != &I) return EFI_ACCESS_DENIED;
  if (Data == nullptr) {
    S.Owner = nullptr;
    S.Config = {};
    S.OptionStore.clear();
    S.OptionList.clear();
    S.State = Dhcp4Stopped;
    S.HasReply = false;
    return EFI_SUCCESS;
  }
  if ((Data->DiscoverTryCount != 0 && Data->DiscoverTimeout == nullptr) ||
      (Data->RequestTryCount != 0 && Data->RequestTimeout == nullptr) ||
      (Data->OptionCount != 0 && Data->OptionList == nullptr))
    return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < Data->OptionCount; Index++) {
    if (Data->OptionList[Index] == nullptr) return EFI_INVALID_PARAMETER;
  }
  // A copy of everything the caller points at: its buffers may go after the call.
  S.Config = *Data;
  // The defaults serve both message types, and each is replaced on its own if the caller gives a
  // try count for it. With none for either, each gets four tries.
  S.DiscoverTimeouts.assign(kDefaultTimeouts, kDefaultTimeouts + 4);
  S.RequestTimeouts = S.DiscoverTimeouts;
  if (Data->DiscoverTryCount != 0)
    S.DiscoverTimeouts.assign(Data->DiscoverTimeout, Data->DiscoverTimeout + Data->DiscoverTryCount);
  if (Data->RequestTryCount != 0)
    S.RequestTimeouts.assign(Data->RequestTimeout, Data->RequestTimeout + Data->RequestTryCount);
  S.Config.DiscoverTryCount = (UINT32)S.DiscoverTimeouts.size();
  // The copied structure still holds the caller's pointers, so these are redirected to the
  // service's own arrays.
  S.Config.DiscoverTimeout = S.DiscoverTimeouts.data();
  S.Config.RequestTryCount = (UINT32)S.RequestTimeouts.size();
  S.Config.RequestTimeout = S.RequestTimeouts.data();
  S.OptionStore.clear();
  for (UINT32 Index = 0; Index < Data->OptionCount; Index++) {
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Data->OptionList[Index]);
    // An option is as long as its length byte says, plus 2 for code and length.
    S.OptionStore.emplace_back(Bytes, Bytes + 2 + Data->OptionList[Index]->Length);
  }
  S.OptionList.clear();
  // OptionList points into OptionStore, so the two have to be cleared and rebuilt together.
  for (std::vector<uint8_t> &Option : S.OptionStore)
    S.OptionList.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Option.data()));
  S.Config.OptionList = S.OptionList.empty() ? nullptr : S.OptionList.data();
  S.Owner = &I;
  // A bound client keeps its lease and uses the new settings from its next renewal on. Otherwise a
  // configured address selects the reboot path, in which DhcpStart asks for that address directly.
  if (S.State != Dhcp4Bound) S.State = IsZero(Data->ClientAddress) ? Dhcp4Init : Dhcp4InitReboot;
  return EFI_SUCCESS;
}

// Begins a run from Init or InitReboot. The outcome comes through the event or, without one, as
// the return value.
EFI_STATUS EFIAPI DhcpStart(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service &S = ServiceOf(This);
  if (S.Owner != &InstanceOf(This)) return S.Owner == nullptr ? EFI_NOT_STARTED : EFI_ACCESS_DENIED;
  if (S.State == Dhcp4Stopped) return EFI_NOT_STARTED;
  if (S.State != Dhcp4Init && S.State != Dhcp4InitReboot) return EFI_ALREADY_STARTED;
  EFI_STATUS Status = OpenIp4(S);
  // An earlier renewal may have left the IPv4 child on a leased address; a new run sends from
  // 0.0.0.0.
  if (!EFI_ERROR(Status)) Status = UseStation(S, {}, {});
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  // The hardware address goes into the messages and is compared in each reply. Without a simple
  // network protocol S.Mac stays as it was.
  if (Bs(S)->HandleProtocol(S.Controller, &gEfiSimpleNetworkProtocolGuid, (VOID **)&Snp) == EFI_SUCCESS &&
      Snp != nullptr && Snp->Mode != nullptr)
    memcpy(S.Mac, Snp->Mode->CurrentAddress.Addr, 6);
  // Armed before the first send, so that a quick answer is not missed. UseStation arms the receive
  // only when it changes the address, so this call is needed as well.
  ArmReceive(S);
  NewTransaction(S);
  S.Running = true;
  S.Result = EFI_NOT_READY;
  S.StartEvent = CompletionEvent;
  S.HasReply = false;
  if (S.State == Dhcp4InitReboot) {
    SendRebootRequest(S);
  } else {
    SendDiscover(S);
  }
  return Await(S, CompletionEvent);
}

// The lease extended: its server asked by unicast (renewing) or any server by broadcast
// (rebinding), from the leased address. A time-out leaves the lease bound as it was.
EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest, EFI_EVENT CompletionEvent) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service &S = ServiceOf(This);
  if (S.State == Dhcp4Stopped) return EFI_NOT_STARTED;
  // Only the owner may renew, and only from a bound lease with no run active.
  if (S.Owner != &InstanceOf(This) || S.State != Dhcp4Bound || S.Running) return EFI_ACCESS_DENIED;
  // The renewal is sent from the leased address, and a unicast answer comes back to it.
  EFI_STATUS Status = UseStation(S, S.ClientAddress, S.SubnetMask);
  if (EFI_ERROR(Status)) return Status;
  NewTransaction(S);
  S.Running = true;
  S.Result = EFI_NOT_READY;
  S.StartEvent = CompletionEvent;
  // Set before the callback and the send: SendRenewal chooses between unicast and broadcast by
  // this state, and Finish uses it to keep the lease after a failure.
  S.State = RebindRequest ? Dhcp4Rebinding : Dhcp4Renewing;
  if (Callback(S, RebindRequest ? Dhcp4EnterRebinding : Dhcp4EnterRenewing, nullptr) == EFI_ABORTED) {
    Finish(S, EFI_ABORTED);
  } else {
    SendRenewal(S);
  }
  return Await(S, CompletionEvent);
}

// Gives the lease back and returns to Init. The configuration and the owner remain, so DhcpStart
// can follow directly.
EFI_STATUS EFIAPI DhcpRelease(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service &S = ServiceOf(This);
  if (S.State != Dhcp4Bound) return EFI_ACCESS_DENIED;
  std::vector<std::vector<uint8_t>> Extra;
  const uint8_t *A = S.ServerAddress.Addr;
  Extra.push_back({kDhcpServerId, 4, A[0], A[1], A[2], A[3]});
  DhcpPacket Packet = BuildDhcpMessage(kRelease, S.Xid, S.Mac, S.ClientAddress, false, Extra);
  // A release gets no answer, so there is no timer, and the lease is dropped here even if the send
  // failed.
  Transmit(S, Packet);
  S.State = Dhcp4Init;
  S.HasReply = false;
  return EFI_SUCCESS;
}

// Stops the client and ends any run and exchange with EFI_ABORTED. The IPv4 child stays open, but
// DhcpStart refuses until Configure has left the stopped state.
EFI_STATUS EFIAPI DhcpStop(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service &S = ServiceOf(This);
  // Set first, so that Finish keeps it and a receive completing during the cancel is not armed
  // again.
  S.State = Dhcp4Stopped;
  Finish(S, EFI_ABORTED);
  EndExchange(S, EFI_ABORTED);
  if (S.Ip4 != nullptr) S.Ip4->Cancel(S.Ip4, nullptr);
  S.RxArmed = false;
  S.Tx.Pending = false;
  S.HasReply = false;
  return EFI_SUCCESS;
}

// Builds a new packet from Seed with options deleted and appended; the work is done in a local
// packet, and only the finished bytes are copied out.
EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Seed, UINT32 DeleteCount,
                        UINT8 *DeleteList, UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION **AppendList,
                        EFI_DHCP4_PACKET **NewPacket) {
  if (This == nullptr || NewPacket == nullptr) return EFI_INVALID_PARAMETER;
  DhcpPacket Built;
  if (!RebuildDhcpPacket(Seed, DeleteCount, DeleteList, AppendCount, AppendList, Built))
    return EFI_INVALID_PARAMETER;
  // The caller frees the new packet.
  host::Platform &P = ServiceOf(This).Driver->Platform();
  // Pool memory, since the caller cannot free the vector inside Built.
  VOID *Copy = P.AllocatePool(Built.Bytes.size());
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  memcpy(Copy, Built.Bytes.data(), Built.Bytes.size());
  *NewPacket = static_cast<EFI_DHCP4_PACKET *>(Copy);
  return EFI_SUCCESS;
}

// The calling child is passed along because an exchange belongs to one child: DestroyChild ends it
// when that child goes.
EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return StartExchange(ServiceOf(This), &InstanceOf(This), Token);
}

// Lists the options of a packet in two steps: a call with too little room, or a null List, returns
// EFI_BUFFER_TOO_SMALL and the number needed. With 7 options and room for 5, OptionCount becomes 7
// and List is not written.
EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                        EFI_DHCP4_PACKET_OPTION *List[]) {
  if (This == nullptr || Packet == nullptr || OptionCount == nullptr) return EFI_INVALID_PARAMETER;
  // The used length must lie within the packet's stated size before the options are walked.
  if (Packet->Length > Packet->Size) return EFI_INVALID_PARAMETER;
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  if (!WalkDhcpOptions(reinterpret_cast<const uint8_t *>(&Packet->Dhcp4), Packet->Length, Options))
    return EFI_INVALID_PARAMETER;
  if (List == nullptr || *OptionCount < Options.size()) {
    *OptionCount = (UINT32)Options.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t Index = 0; Index < Options.size(); Index++) List[Index] = Options[Index];
  *OptionCount = (UINT32)Options.size();
  return EFI_SUCCESS;
}

// The service binding has to be the first member of Dhcp4Service for this cast, and for the one in
// SbDestroy.
EFI_STATUS EFIAPI SbCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  auto &S = *reinterpret_cast<Dhcp4Service *>(This);
  return S.Driver->CreateChild(S, Handle);
}

EFI_STATUS EFIAPI SbDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  auto &S = *reinterpret_cast<Dhcp4Service *>(This);
  return S.Driver->DestroyChild(S, Handle);
}

}  // namespace

// The two handles in the protocol stay null until Install has a handle to put there.
Dhcp4Driver::Dhcp4Driver(host::Platform &P) : P_(P) {
  Binding_.Protocol = {Thunks::Supported, Thunks::Start, Thunks::Stop, 0x10, nullptr, nullptr};
  Binding_.Self = this;
  static_assert(offsetof(Binding, Self) == sizeof(EFI_DRIVER_BINDING_PROTOCOL));
}

Dhcp4Driver::~Dhcp4Driver() {
  while (!Services_.empty()) {
    // A service that cannot be released stays in the list, so the loop has to stop here or it
    // would never end.
    if (EFI_ERROR(Release(*Services_.front()))) break;
  }
  if (Handle_ != nullptr)
    P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle_, &gEfiDriverBindingProtocolGuid,
                                                           &Binding_.Protocol, nullptr);
}

EFI_STATUS Dhcp4Driver::Install() {
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Handle_, &gEfiDriverBindingProtocolGuid, &Binding_.Protocol, nullptr);
  // The handle exists only after the installation has created it, so the protocol is completed
  // afterwards.
  Binding_.Protocol.ImageHandle = Handle_;
  Binding_.Protocol.DriverBindingHandle = Handle_;
  return Status;
}

// Only looks the protocols up and opens nothing, so there is nothing to undo whatever the answer
// is.
EFI_STATUS Dhcp4Driver::Supported(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, &Interface)))
    return EFI_UNSUPPORTED;
  if (!EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Interface)))
    return EFI_ALREADY_STARTED;
  return EFI_SUCCESS;
}

// Sets up the service for a controller: the IPv4 service binding, the events, then the DHCPv4
// service binding. The IPv4 child is not created here but by the first run that needs it.
EFI_STATUS Dhcp4Driver::Start(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  auto Service = std::make_unique<Dhcp4Service>();
  Dhcp4Service &S = *Service;
  S.Binding = {SbCreate, SbDestroy};
  S.Driver = this;
  S.Controller = Controller;
  // Opened by driver: the controller is then managed by this driver, so that stopping the
  // IPv4 driver (or disconnecting the controller) stops this one first.
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&S.Ip4Binding,
                                       Handle_, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // The events carry the address of S as context. It stays valid because the service lives on the
  // heap and only its owning pointer is moved into the list.
  Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimedOut, &S, &S.Timer);
  if (!EFI_ERROR(Status))
    Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Received, &S, &S.RxToken.Event);
  if (!EFI_ERROR(Status))
    Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &S.Tx.Token.Event);
  if (!EFI_ERROR(Status))
    Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &S.Exchange.Tx.Token.Event);
  if (!EFI_ERROR(Status))
    Status =
        Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ExchangeTimedOut, &S, &S.Exchange.Timer);
  // Listed even when an event could not be created, because Release undoes the partial start and
  // removes the service from the list.
  Services_.push_back(std::move(Service));
  if (!EFI_ERROR(Status))
    Status = Bs->InstallMultipleProtocolInterfaces(&S.Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                   &S.Binding, nullptr);
  // S no longer exists once Release has succeeded, so only the local Status is used after this.
  if (EFI_ERROR(Status)) Release(S);
  return Status;
}

// Takes a service down from the outside in: children, service binding, run and exchange, IPv4
// child, events. A failure in the first two steps returns early and leaves the service listed, so
// that it can be released again.
EFI_STATUS Dhcp4Driver::Release(Dhcp4Service &S) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  while (!S.Instances.empty()) {
    EFI_STATUS Status = DestroyChild(S, S.Instances.front()->Handle);
    if (EFI_ERROR(Status)) return Status;
  }
  VOID *Installed = nullptr;
  // After a failed Start the binding may never have been installed, so it is removed only if the
  // installed interface is this service's own.
  if (!EFI_ERROR(Bs->HandleProtocol(S.Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Installed)) &&
      Installed == &S.Binding) {
    EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(
        S.Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &S.Binding, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  // The state comes first, so that nothing arms a receive again while the IPv4 child is closed.
  S.State = Dhcp4Stopped;
  Finish(S, EFI_ABORTED);
  EndExchange(S, EFI_ABORTED);
  CloseIp4(S);
  Bs->CloseProtocol(S.Controller, &gEfiIp4ServiceBindingProtocolGuid, Handle_, S.Controller);
  for (EFI_EVENT Event :
       {S.Timer, S.RxToken.Event, S.Tx.Token.Event, S.Exchange.Timer, S.Exchange.Tx.Token.Event}) {
    // An event that Start did not get to create is null and is skipped.
    if (Event != nullptr) Bs->CloseEvent(Event);
  }
  // This destroys the service; S must not be used afterwards.
  Services_.remove_if([&S](const std::unique_ptr<Dhcp4Service> &Item) { return Item.get() == &S; });
  return EFI_SUCCESS;
}

// The driver model calls this with the children first and then with a count of 0 for the
// controller itself; only the second form releases the service.
EFI_STATUS Dhcp4Driver::Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children) {
  for (auto &S : Services_) {
    if (S->Controller != Controller) continue;
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_STATUS Status = DestroyChild(*S, Children[Index]);
      if (EFI_ERROR(Status)) return Status;
    }
    // Release removes the element that the loop stands on, so the function has to return at once.
    return Count != 0 ? EFI_SUCCESS : Release(*S);
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS Dhcp4Driver::CreateChild(Dhcp4Service &S, EFI_HANDLE *Handle) {
  auto I = std::make_unique<Dhcp4Instance>();
  I->Protocol = {GetModeData, Configure, DhcpStart,       RenewRebind, DhcpRelease,
                 DhcpStop,    Build,     TransmitReceive, Parse};
  I->Service = &S;
  // A null handle asks for a new one, while an existing handle gets the protocol added. The
  // caller's handle is written only after success.
  I->Handle = *Handle;
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&I->Handle, &gEfiDhcp4ProtocolGuid,
                                                                           &I->Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  *Handle = I->Handle;
  S.Instances.push_back(std::move(I));
  return EFI_SUCCESS;
}

// Removes the protocol first and frees the child only when that worked. A refused uninstall leaves
// the child usable and lets a later call try again.
EFI_STATUS Dhcp4Driver::DestroyChild(Dhcp4Service &S, EFI_HANDLE Handle) {
  for (auto It = S.Instances.begin(); It != S.Instances.end(); ++It) {
    if ((*It)->Handle != Handle) continue;
    // The uninstall stops the drivers that opened the child, and their Stop destroys it.
    if ((*It)->InDestroy) return EFI_SUCCESS;
    (*It)->InDestroy = true;
    EFI_STATUS Status = P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &gEfiDhcp4ProtocolGuid,
                                                                               &(*It)->Protocol, nullptr);
    if (EFI_ERROR(Status)) {
      (*It)->InDestroy = false;
      return Status;
    }
    // Both the exchange and the run refer to the child, so they are ended before it is freed.
    if (S.Exchange.Instance == It->get()) EndExchange(S, EFI_ABORTED);
    if (S.Owner == It->get()) {
      S.State = Dhcp4Stopped;
      Finish(S, EFI_ABORTED);
      // Cleared after Finish; the service is now stopped and free for another child to configure.
      S.Owner = nullptr;
    }
    S.Instances.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace host_network
