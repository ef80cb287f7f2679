/*
 * Provides IPv6 on one TAP link as UEFI protocols, layered over a managed network child. The free
 * functions at the top are the protocol entry points: they reject a null This, find the service or
 * child behind the pointer and forward to it. Outgoing data goes from Transmit through Datagram
 * and Route to SendFrame, or waits in Unresolved_ until neighbour discovery supplies a link
 * address. Incoming frames go from Received to Handle, which answers solicitations and echo
 * requests itself and passes other traffic to Deliver, then Hand. The link opens at the first
 * Configure with data, and the first entry of Addresses_ is the link-local address that other
 * methods count on.
 */
#include "Ip6Service.h"

#include <cstring>

namespace host_network {

namespace {

// Next-header value of ICMPv6. It also enters the checksum's pseudo header, so Datagram and Handle
// both test for it.
constexpr uint8_t kIcmp6 = 58;
constexpr uint8_t kEchoRequest = 128, kEchoReply = 129;
constexpr uint8_t kSolicitation = 135, kAdvertisement = 136;
// Size of the fixed IPv6 header. Extension headers are not parsed on receive and are refused on
// transmit, so the payload starts at this offset.
constexpr size_t kHeader = 40;

// The cast works because the protocol table sits at the very start of Ip6Child. Moving another
// field in front of it would break the entry points that go through here.
Ip6Child &ChildOf(EFI_IP6_PROTOCOL *This) {
  return *reinterpret_cast<Ip6Child *>(This);
}

Ip6Bytes BytesOf(const EFI_IPv6_ADDRESS &A) {
  Ip6Bytes B;
  memcpy(B.data(), A.Addr, 16);
  return B;
}
Ip6Bytes BytesAt(const uint8_t *At) {
  Ip6Bytes B;
  memcpy(B.data(), At, 16);
  return B;
}
bool IsZero(const Ip6Bytes &A) {
  return A == Ip6Bytes{};
}
bool IsLinkLocal(const Ip6Bytes &A) {
  // Matches fe80::/10: the second byte may run from 0x80 to 0xBF, as the mask 0xC0 keeps just its
  // top two bits.
  return A[0] == 0xFE && (A[1] & 0xC0) == 0x80;
}
bool IsMulticast(const Ip6Bytes &A) {
  return A[0] == 0xFF;
}
// Compares the first Length bits, a byte at a time. Length must not exceed 128, and a Length of 0
// matches any pair.
bool SamePrefix(const Ip6Bytes &A, const Ip6Bytes &B, unsigned Length) {
  for (unsigned Bit = 0; Bit < Length; Bit += 8) {
    unsigned Take = Length - Bit >= 8 ? 8 : Length - Bit;
    // The last byte may count in part. For Length 60 the final round has Bit 56 and Take 4, so
    // Mask is 0xF0 and the low four bits of byte 7 are ignored.
    uint8_t Mask = (uint8_t)(0xFF << (8 - Take));
    if (((A[Bit / 8] ^ B[Bit / 8]) & Mask) != 0) return false;
  }
  return true;
}
// Keeps the low 24 bits of the address under ff02::1:ff00:0/104. For example
// fe80::5054:ff:fe12:3456 gives ff02::1:ff12:3456.
Ip6Bytes SolicitedNode(const Ip6Bytes &A) {
  Ip6Bytes S = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, A[13], A[14], A[15]};
  return S;
}
// An IPv6 group maps to 33:33 plus its last four bytes, so ff02::1:ff12:3456 becomes
// 33:33:ff:12:34:56 and no neighbour lookup is needed.
void MulticastMac(const Ip6Bytes &A, uint8_t Mac[6]) {
  Mac[0] = 0x33, Mac[1] = 0x33;
  memcpy(Mac + 2, A.data() + 12, 4);
}

// The ICMPv6 checksum over the pseudo header and the message (RFC 8200, 8.1).
uint16_t Icmp6Checksum(const uint8_t *Source, const uint8_t *Destination, const uint8_t *Message,
                       size_t Length) {
  // Wide enough that the carries pile up here and are folded back into 16 bits once, at the end.
  uint64_t Sum = 0;
  auto Add = [&Sum](const uint8_t *Bytes, size_t Size) {
    for (size_t I = 0; I + 1 < Size; I += 2) Sum += (uint32_t)(Bytes[I] << 8 | Bytes[I + 1]);
    // An odd last byte counts as the high half of a word padded with zero: the bytes 01 02 03 add
    // 0x0102 and 0x0300, giving 0x0402.
    if ((Size & 1) != 0) Sum += (uint32_t)(Bytes[Size - 1] << 8);
  };
  Add(Source, 16);
  Add(Destination, 16);
  Sum += (uint32_t)(Length >> 16) + (uint32_t)(Length & 0xFFFF) + kIcmp6;
  Add(Message, Length);
  while ((Sum >> 16) != 0) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  // The same function makes and verifies checksums. Over a message that already holds its correct
  // checksum the sum folds to 0xFFFF, so the result is 0, which is what Handle tests for.
  return (uint16_t)~Sum;
}

// A datagram: the fixed header and Payload.
std::vector<uint8_t> Datagram(const Ip6Bytes &Source, const Ip6Bytes &Destination, uint8_t NextHeader,
                              uint8_t HopLimit, uint8_t TrafficClass, uint32_t FlowLabel,
                              std::vector<uint8_t> Payload) {
  // The version, traffic class and flow label straddle bytes. With class 0xA5 and label 0x12345
  // the first four bytes become 6A 51 23 45.
  std::vector<uint8_t> P(kHeader);
  P[0] = (uint8_t)(0x60 | TrafficClass >> 4);
  P[1] = (uint8_t)(TrafficClass << 4 | ((FlowLabel >> 16) & 0x0F));
  P[2] = (uint8_t)(FlowLabel >> 8), P[3] = (uint8_t)FlowLabel;
  P[4] = (uint8_t)(Payload.size() >> 8), P[5] = (uint8_t)Payload.size();
  P[6] = NextHeader;
  P[7] = HopLimit;
  memcpy(&P[8], Source.data(), 16);
  memcpy(&P[24], Destination.data(), 16);
  // ICMPv6 payloads get their checksum here, whoever built them, which is why Payload is taken by
  // value. The field is zeroed first because it is part of the summed bytes; a stale value would
  // spoil the result. Payloads under 4 bytes have no room for the field and pass unchanged.
  if (NextHeader == kIcmp6 && Payload.size() >= 4) {
    Payload[2] = Payload[3] = 0;
    uint16_t Sum = Icmp6Checksum(Source.data(), Destination.data(), Payload.data(), Payload.size());
    Payload[2] = (uint8_t)(Sum >> 8), Payload[3] = (uint8_t)Sum;
  }
  P.insert(P.end(), Payload.begin(), Payload.end());
  return P;
}

EFI_STATUS EFIAPI IpGetModeData(EFI_IP6_PROTOCOL *This, EFI_IP6_MODE_DATA *Mode,
                                EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp, EFI_SIMPLE_NETWORK_MODE *Snp) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ChildOf(This).Service->GetModeData(ChildOf(This), Mode, Mnp, Snp);
}
EFI_STATUS EFIAPI IpConfigure(EFI_IP6_PROTOCOL *This, EFI_IP6_CONFIG_DATA *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ChildOf(This).Service->Configure(ChildOf(This), Data);
}
EFI_STATUS EFIAPI IpGroups(EFI_IP6_PROTOCOL *This, BOOLEAN, EFI_IPv6_ADDRESS *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IpRoutes(EFI_IP6_PROTOCOL *This, BOOLEAN, EFI_IPv6_ADDRESS *, UINT8, EFI_IPv6_ADDRESS *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IpNeighbors(EFI_IP6_PROTOCOL *This, BOOLEAN Delete, EFI_IPv6_ADDRESS *Target,
                              EFI_MAC_ADDRESS *Link, UINT32, BOOLEAN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Neighbour entries belong to the service and are shared by its children, yet a child must be
  // configured before it may change them.
  if (!ChildOf(This).Configured) return EFI_NOT_STARTED;
  return ChildOf(This).Service->Neighbors(Delete, Target, Link);
}
EFI_STATUS EFIAPI IpTransmit(EFI_IP6_PROTOCOL *This, EFI_IP6_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ChildOf(This).Service->Transmit(ChildOf(This), Token);
}
EFI_STATUS EFIAPI IpReceive(EFI_IP6_PROTOCOL *This, EFI_IP6_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ChildOf(This).Service->Receive(ChildOf(This), Token);
}
EFI_STATUS EFIAPI IpCancel(EFI_IP6_PROTOCOL *This, EFI_IP6_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ChildOf(This).Service->Cancel(ChildOf(This), Token);
}
EFI_STATUS EFIAPI IpPoll(EFI_IP6_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (!ChildOf(This).Configured) return EFI_NOT_STARTED;
  return ChildOf(This).Service->Poll();
}

Ip6Service *ServiceOfBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  // The service pointer is stored directly behind the protocol table, so one step past the table
  // finds it. The constructor's static_asserts hold this layout for both the binding and the
  // config record.
  return *reinterpret_cast<Ip6Service **>(This + 1);
}
EFI_STATUS EFIAPI SbCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOfBinding(This)->CreateChild(Handle);
}
EFI_STATUS EFIAPI SbDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOfBinding(This)->DestroyChild(Handle);
}

Ip6Service *ServiceOfConfig(EFI_IP6_CONFIG_PROTOCOL *This) {
  return *reinterpret_cast<Ip6Service **>(This + 1);
}
EFI_STATUS EFIAPI CfgSetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE Type, UINTN Size,
                             VOID *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOfConfig(This)->SetData(Type, Size, Data);
}
EFI_STATUS EFIAPI CfgGetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE Type, UINTN *Size,
                             VOID *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOfConfig(This)->GetData(Type, Size, Data);
}
EFI_STATUS EFIAPI CfgRegister(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE Type, EFI_EVENT Event) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOfConfig(This)->RegisterNotify(Type, Event, true);
}
EFI_STATUS EFIAPI CfgUnregister(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE Type,
                                EFI_EVENT Event) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ServiceOfConfig(This)->RegisterNotify(Type, Event, false);
}

VOID EFIAPI ReceivedNotify(EFI_EVENT, VOID *Context) {
  static_cast<Ip6Service *>(Context)->Received();
}
VOID EFIAPI TickNotify(EFI_EVENT, VOID *Context) {
  static_cast<Ip6Service *>(Context)->Tick();
}
// Runs when the consumer gives a received packet back. It just sets the flag inside the Held
// record; Sweep later closes the event and frees the storage.
VOID EFIAPI RecycledNotify(EFI_EVENT, VOID *Context) {
  *static_cast<bool *>(Context) = true;
}
// A notify-signal event must have a notify function, and the transmit token must have an event.
// Sent_ uses this empty one, since SendFrame reads the outcome from the token.
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

}  // namespace

Ip6Service::Ip6Service(host::Platform &P, TapController &Tap, unsigned Index)
    : P_(P),
      Tap_(Tap),
      Index_(Index),
      Binding_{{SbCreate, SbDestroy}, this},
      Config_{{CfgSetData, CfgGetData, CfgRegister, CfgUnregister}, this} {
  // ServiceOfBinding and ServiceOfConfig read the pointer just past the protocol table, so padding
  // or a new field in between must fail the build.
  static_assert(offsetof(Binding, Self) == sizeof(EFI_SERVICE_BINDING_PROTOCOL));
  static_assert(offsetof(Config, Self) == sizeof(EFI_IP6_CONFIG_PROTOCOL));
  // For MAC 52:54:00:12:34:56 the address below is fe80::5054:ff:fe12:3456: bit 0x02 of the first
  // byte is flipped and FF FE is put in the middle.
  memcpy(Mac_, Tap.Spec().Mac, 6);
  // The link-local address from the MAC (modified EUI-64).
  Address Local{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, (uint8_t)(Mac_[0] ^ 0x02), Mac_[1], Mac_[2], 0xFF, 0xFE,
                 Mac_[3], Mac_[4], Mac_[5]},
                64};
  // Must stay the first entry. SourceFor falls back to the front, GetData lists manual addresses
  // from index 1, and SetData keeps entry 0 when it replaces the rest.
  Addresses_.push_back(Local);
  for (const LinkSpec::Ip6Address &A : Tap.Spec().Ip6)
    Addresses_.push_back({BytesAt(A.Bytes), A.PrefixLength});
}

Ip6Service::~Ip6Service() {
  // DestroyChild removes the front child on success. If its protocol can't be uninstalled the list
  // doesn't shrink, so the loop has to stop there or it would spin forever.
  while (!Children_.empty()) {
    if (EFI_ERROR(DestroyChild(Children_.front()->Handle))) break;
  }
  if (Installed_)
    P_.BootServices()->UninstallMultipleProtocolInterfaces(Tap_.Handle(), &gEfiIp6ServiceBindingProtocolGuid,
                                                           &Binding_.Protocol, &gEfiIp6ConfigProtocolGuid,
                                                           &Config_.Protocol, nullptr);
  // Comes after the children are reset, and before the Held events go, so no further frame is
  // received while the packet records are being torn down.
  CloseLink();
  for (auto &H : Held_) P_.BootServices()->CloseEvent(H->Recycle);
}

EFI_STATUS Ip6Service::Install() {
  // The install call takes the handle by address, so it gets a local copy rather than the
  // controller's own.
  EFI_HANDLE Handle = Tap_.Handle();
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiIp6ServiceBindingProtocolGuid, &Binding_.Protocol, &gEfiIp6ConfigProtocolGuid,
      &Config_.Protocol, nullptr);
  // Remembered so that the destructor uninstalls just what was really installed.
  Installed_ = !EFI_ERROR(Status);
  return Status;
}

// Opens the managed network child, its events and the one-second timer, then queues the first
// receive. It returns true at once if the link is already open, so each Configure can call it. On
// failure everything made so far is undone, and a later call can try again.
bool Ip6Service::OpenLink() {
  if (Mnp_ != nullptr) return true;
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  // The untagged managed network (a controller with VLANs has none: no IPv6 there).
  if (Bs->HandleProtocol(Tap_.Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid,
                         (VOID **)&MnpBinding_) != EFI_SUCCESS ||
      MnpBinding_->CreateChild(MnpBinding_, &MnpChild_) != EFI_SUCCESS) {
    // Both are cleared so that a later CloseLink doesn't try to destroy a child that was not
    // created.
    MnpBinding_ = nullptr;
    MnpChild_ = nullptr;
    return false;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  // Multicast for the solicited-node groups; promiscuous, as the groups of every address
  // would otherwise have to be joined and left with it.
  MnpConfig_ = {0, 0, 0x86DD, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE};
  if (Bs->HandleProtocol(MnpChild_, &gEfiManagedNetworkProtocolGuid, (VOID **)&Mnp) != EFI_SUCCESS ||
      Mnp->Configure(Mnp, &MnpConfig_) != EFI_SUCCESS ||
      Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceivedNotify, this, &Rx_.Event) != EFI_SUCCESS ||
      Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Sent_) != EFI_SUCCESS ||
      Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TickNotify, this, &Timer_) !=
          EFI_SUCCESS ||
      Bs->SetTimer(Timer_, TimerPeriodic, 10000000) != EFI_SUCCESS) {
    // CloseLink works from the members, so the pointer is stored even on failure; it may still be
    // null, which CloseLink checks. The members it finds set are the steps that succeeded.
    Mnp_ = Mnp;
    CloseLink();
    return false;
  }
  Mnp_ = Mnp;
  // Marks the token as pending. Received looks at this status to tell a finished receive from an
  // idle or aborted one.
  Rx_.Status = EFI_NOT_READY;
  if (Mnp_->Receive(Mnp_, &Rx_) != EFI_SUCCESS) {
    CloseLink();
    return false;
  }
  return true;
}

// Releases whatever OpenLink managed to set up, in any state of completion, and leaves the members
// as they were before it, so it can be called twice or after a partial open.
void Ip6Service::CloseLink() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  if (Timer_ != nullptr) {
    // The timer is stopped first, as Tick sends frames through the link being taken down.
    Bs->SetTimer(Timer_, TimerCancel, 0);
    Bs->CloseEvent(Timer_);
    Timer_ = nullptr;
  }
  if (Mnp_ != nullptr) {
    // Set before Cancel, because cancelling may signal the receive event. With this status
    // Received neither handles a packet nor queues the token again.
    Rx_.Status = EFI_ABORTED;
    Mnp_->Cancel(Mnp_, nullptr);
    Mnp_->Configure(Mnp_, nullptr);
    Mnp_ = nullptr;
  }
  // The binding pointer is valid whenever the child handle is set, since OpenLink clears both
  // together on failure.
  if (MnpChild_ != nullptr) MnpBinding_->DestroyChild(MnpBinding_, MnpChild_);
  MnpChild_ = nullptr;
  MnpBinding_ = nullptr;
  if (Rx_.Event != nullptr) Bs->CloseEvent(Rx_.Event);
  if (Sent_ != nullptr) Bs->CloseEvent(Sent_);
  Rx_ = {};
  Sent_ = nullptr;
}

EFI_STATUS Ip6Service::CreateChild(EFI_HANDLE *Handle) {
  auto C = std::make_unique<Ip6Child>();
  C->Protocol = {IpGetModeData, IpConfigure, IpGroups, IpRoutes, IpNeighbors,
                 IpTransmit,    IpReceive,   IpCancel, IpPoll};
  C->Service = this;
  // Taken from the caller: a null handle asks the firmware for a new one, another value adds the
  // protocol to that handle. The caller's variable is written just on success.
  C->Handle = *Handle;
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(&C->Handle, &gEfiIp6ProtocolGuid,
                                                                           &C->Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  *Handle = C->Handle;
  // The child lives on the heap and moving the unique_ptr leaves it in place. The installed
  // protocol pointer therefore stays valid while Children_ grows.
  Children_.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS Ip6Service::DestroyChild(EFI_HANDLE Handle) {
  for (auto It = Children_.begin(); It != Children_.end(); ++It) {
    Ip6Child &C = **It;
    if (C.Handle != Handle) continue;
    // Uninstalling comes first: if the firmware refuses because the protocol is in use, the child
    // keeps its tokens and configuration and the caller gets the error.
    EFI_STATUS Status = P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &gEfiIp6ProtocolGuid,
                                                                               &C.Protocol, nullptr);
    if (EFI_ERROR(Status)) return Status;
    ResetChild(C);
    Children_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// The status is written before the signal, since the consumer's notify function may run inside
// SignalEvent and read it.
void Ip6Service::Complete(EFI_IP6_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  P_.BootServices()->SignalEvent(Token->Event);
}

// Returns a child to the unconfigured state, for Configure with null data and for DestroyChild.
// Its receive tokens and unresolved transmits are completed with EFI_ABORTED, and its waiting
// packets are dropped. Packets of other children for the same neighbours stay queued.
void Ip6Service::ResetChild(Ip6Child &C) {
  while (!C.Receives.empty()) {
    EFI_IP6_COMPLETION_TOKEN *Token = C.Receives.front();
    // Taken off the queue before it is signalled, so that a handler which touches the queue
    // doesn't meet a finished token.
    C.Receives.pop_front();
    Complete(Token, EFI_ABORTED);
  }
  C.Waiting.clear();
  for (auto &Entry : Unresolved_) {
    auto &Packets = Entry.second.Packets;
    for (auto P = Packets.begin(); P != Packets.end();) {
      if (P->Owner != &C) {
        ++P;
        continue;
      }
      EFI_IP6_COMPLETION_TOKEN *Token = P->Token;
      P = Packets.erase(P);
      Complete(Token, EFI_ABORTED);
    }
  }
  C.Configured = false;
}

bool Ip6Service::Owns(const Ip6Bytes &A) const {
  for (const Address &Own : Addresses_)
    if (Own.Bytes == A) return true;
  return false;
}

// Decides which destinations the receive path takes: own addresses, all-nodes, and the
// solicited-node group of each own address. This filter matters because the link is opened
// promiscuously and brings in frames meant for others.
bool Ip6Service::ListensTo(const Ip6Bytes &A) const {
  static const Ip6Bytes AllNodes = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (Owns(A) || A == AllNodes) return true;
  for (const Address &Own : Addresses_)
    if (SolicitedNode(Own.Bytes) == A) return true;
  return false;
}

// There is no routing, so a destination counts as reachable if it is link-local, multicast or
// within the prefix of an own address. With 2001:db8::5/64, 2001:db8::9 is on link and
// 2001:db8:0:1::9 is not.
bool Ip6Service::OnLink(const Ip6Bytes &A) const {
  if (IsLinkLocal(A) || IsMulticast(A)) return true;
  for (const Address &Own : Addresses_)
    if (!IsLinkLocal(Own.Bytes) && SamePrefix(Own.Bytes, A, Own.PrefixLength)) return true;
  return false;
}

// The source for a destination: the link-local address towards link-local and
// multicast destinations, else the first address whose prefix holds it.
Ip6Bytes Ip6Service::SourceFor(const Ip6Bytes &Destination) const {
  if (!IsLinkLocal(Destination) && !IsMulticast(Destination)) {
    for (const Address &Own : Addresses_)
      if (!IsLinkLocal(Own.Bytes) && SamePrefix(Own.Bytes, Destination, Own.PrefixLength)) return Own.Bytes;
  }
  return Addresses_.front().Bytes;
}

// Null data resets the child. Otherwise the station address must be zero, leaving the source to be
// picked per datagram, or one the service owns. The checks precede OpenLink, so bad arguments
// neither open the link nor alter the child's earlier configuration.
EFI_STATUS Ip6Service::Configure(Ip6Child &C, const EFI_IP6_CONFIG_DATA *Data) {
  if (Data == nullptr) {
    ResetChild(C);
    return EFI_SUCCESS;
  }
  Ip6Bytes Station = BytesOf(Data->StationAddress);
  if (!IsZero(Station) && !Owns(Station)) return EFI_INVALID_PARAMETER;
  if (IsMulticast(Station)) return EFI_INVALID_PARAMETER;
  if (!OpenLink()) return EFI_DEVICE_ERROR;
  C.Config = *Data;
  C.Configured = true;
  return EFI_SUCCESS;
}

// The three outputs are independent and may each be null. Snp and Mnp are filled before Mode is
// looked at, so a caller can ask for those alone.
EFI_STATUS Ip6Service::GetModeData(Ip6Child &C, EFI_IP6_MODE_DATA *Mode, EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                   EFI_SIMPLE_NETWORK_MODE *Snp) {
  if (Snp != nullptr) *Snp = *Tap_.Snp()->Mode;
  if (Mnp != nullptr) *Mnp = MnpConfig_;
  if (Mode == nullptr) return EFI_SUCCESS;
  // Leaves the lists and counts not filled below as null and zero.
  memset(Mode, 0, sizeof(*Mode));
  Mode->IsStarted = C.Configured;
  Mode->IsConfigured = C.Configured;
  // What is left for payload after the fixed header: an MTU of 1500 gives 1460, the same limit
  // Transmit applies.
  Mode->MaxPacketSize = Tap_.Spec().Mtu - (UINT32)kHeader;
  Mode->ConfigData = C.Config;
  // The address list is the caller's to free.
  VOID *List = nullptr;
  if (P_.BootServices()->AllocatePool(EfiBootServicesData, Addresses_.size() * sizeof(EFI_IP6_ADDRESS_INFO),
                                      &List) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto *Info = static_cast<EFI_IP6_ADDRESS_INFO *>(List);
  for (size_t I = 0; I < Addresses_.size(); I++) {
    memcpy(Info[I].Address.Addr, Addresses_[I].Bytes.data(), 16);
    Info[I].PrefixLength = Addresses_[I].PrefixLength;
  }
  Mode->AddressCount = (UINT32)Addresses_.size();
  Mode->AddressList = Info;
  return EFI_SUCCESS;
}

// Checks the token, joins its fragments into one payload and passes the datagram to Route. A
// returned error means the token was not taken and its event is not signalled; after EFI_SUCCESS
// the outcome comes through the token.
EFI_STATUS Ip6Service::Transmit(Ip6Child &C, EFI_IP6_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!C.Configured) return EFI_NOT_STARTED;
  const EFI_IP6_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->FragmentCount == 0 || Tx->DataLength == 0) return EFI_INVALID_PARAMETER;
  if (Tx->ExtHdrsLength != 0 || Tx->ExtHdrs != nullptr) return EFI_UNSUPPORTED;
  // Summed in 64 bits so that large 32-bit fragment lengths can't wrap round to match DataLength.
  // An empty fragment may have a null buffer.
  uint64_t Sum = 0;
  for (UINT32 F = 0; F < Tx->FragmentCount; F++) {
    if (Tx->FragmentTable[F].FragmentBuffer == nullptr && Tx->FragmentTable[F].FragmentLength != 0)
      return EFI_INVALID_PARAMETER;
    Sum += Tx->FragmentTable[F].FragmentLength;
  }
  if (Sum != Tx->DataLength) return EFI_INVALID_PARAMETER;
  // No fragmentation: one datagram per frame.
  if (Tx->DataLength + kHeader > Tap_.Spec().Mtu) return EFI_BAD_BUFFER_SIZE;
  Ip6Bytes Configured = BytesOf(C.Config.DestinationAddress), Given = BytesOf(Tx->DestinationAddress);
  // The destination comes from the configuration or from the token, but not from both, and one of
  // them must be present.
  if (!IsZero(Configured) && !IsZero(Given)) return EFI_INVALID_PARAMETER;
  Ip6Bytes Destination = IsZero(Given) ? Configured : Given;
  if (IsZero(Destination)) return EFI_INVALID_PARAMETER;
  if (!OnLink(Destination)) return EFI_NO_MAPPING;
  // A token still waiting for a neighbour may not be queued twice; it would be completed twice.
  for (auto &Entry : Unresolved_)
    for (auto &Packet : Entry.second.Packets)
      if (Packet.Token == Token) return EFI_ACCESS_DENIED;

  std::vector<uint8_t> Payload;
  Payload.reserve(Tx->DataLength);
  for (UINT32 F = 0; F < Tx->FragmentCount; F++) {
    auto *Bytes = static_cast<const uint8_t *>(Tx->FragmentTable[F].FragmentBuffer);
    Payload.insert(Payload.end(), Bytes, Bytes + Tx->FragmentTable[F].FragmentLength);
  }
  // Override data replaces protocol, hop limit and flow label together. The traffic class still
  // comes from the configuration.
  uint8_t Protocol = Tx->OverrideData != nullptr ? Tx->OverrideData->Protocol : C.Config.DefaultProtocol;
  uint8_t HopLimit = Tx->OverrideData != nullptr ? Tx->OverrideData->HopLimit : C.Config.HopLimit;
  uint32_t FlowLabel = Tx->OverrideData != nullptr ? Tx->OverrideData->FlowLabel : C.Config.FlowLabel;
  // Zero means unset here, as a datagram with hop limit 0 would not be forwarded or accepted as
  // normal traffic.
  if (HopLimit == 0) HopLimit = 64;
  Ip6Bytes Source = BytesOf(C.Config.StationAddress);
  if (IsZero(Source)) Source = SourceFor(Destination);
  return Route(
      Destination,
      Datagram(Source, Destination, Protocol, HopLimit, C.Config.TrafficClass, FlowLabel, std::move(Payload)),
      Token, &C);
}

// Sends a datagram to its next hop now, or once its link address is known.
EFI_STATUS Ip6Service::Route(const Ip6Bytes &Destination, std::vector<uint8_t> Packet,
                             EFI_IP6_COMPLETION_TOKEN *Token, Ip6Child *Owner) {
  // A known neighbour or a group is sent to at once, and a send error is then reported through the
  // token while the call itself returns EFI_SUCCESS. Token and Owner are null for the service's
  // own replies.
  uint8_t Mac[6];
  if (IsMulticast(Destination)) {
    MulticastMac(Destination, Mac);
  } else {
    auto Known = Neighbours_.find(Destination);
    if (Known == Neighbours_.end()) {
      Unresolved &U = Unresolved_[Destination];
      // The limit is per destination. The token is left unsignalled here, since the caller gets
      // the error directly.
      if (U.Packets.size() >= kUnresolvedLimit) return EFI_OUT_OF_RESOURCES;
      // Tries is tested as well as the queue: after a cancel the entry can be empty while its
      // solicitations are still running, and these must not be restarted.
      bool First = U.Packets.empty() && U.Tries == 0;
      U.Packets.push_back({std::move(Packet), Token, Owner});
      if (First) {
        // Reads the source field from the stored datagram, because Packet has just been moved
        // from. Tick repeats the solicitation with the same source.
        U.Source = BytesAt(U.Packets.back().Bytes.data() + 8);
        U.Tries = 1;
        Solicit(Destination, U.Source);
      }
      return EFI_SUCCESS;
    }
    memcpy(Mac, Known->second.data(), 6);
  }
  EFI_STATUS Status = SendFrame(Mac, Packet);
  if (Token != nullptr) Complete(Token, Status);
  return EFI_SUCCESS;
}

// Sends one datagram in one Ethernet frame and returns its outcome synchronously, which lets the
// address and transmit records live on the stack.
EFI_STATUS Ip6Service::SendFrame(const uint8_t Mac[6], const std::vector<uint8_t> &Packet) {
  if (Mnp_ == nullptr) return EFI_NOT_STARTED;
  EFI_MAC_ADDRESS To{}, From{};
  memcpy(To.Addr, Mac, 6);
  memcpy(From.Addr, Mac_, 6);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA M{};
  M.DestinationAddress = &To;
  M.SourceAddress = &From;
  M.ProtocolType = 0x86DD;
  M.DataLength = (UINT32)Packet.size();
  M.FragmentCount = 1;
  M.FragmentTable[0] = {(UINT32)Packet.size(), const_cast<uint8_t *>(Packet.data())};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Token.Event = Sent_;
  Token.Packet.TxData = &M;
  // The managed network sends at once and is done with the records when it returns.
  EFI_STATUS Status = Mnp_->Transmit(Mnp_, &Token);
  // Either the call is refused, or it was accepted and the token carries the result.
  return EFI_ERROR(Status) ? Status : Token.Status;
}

void Ip6Service::SendNeighbourMessage(uint8_t Type, const Ip6Bytes &Source, const Ip6Bytes &Destination,
                                      const uint8_t Mac[6], const Ip6Bytes &Target, uint8_t Flags,
                                      uint8_t Option) {
  // 24 bytes of fixed message plus one 8-byte option: type and checksum area, flags at 4, target
  // at 8, option at 24. The checksum is left zero for Datagram to fill.
  std::vector<uint8_t> Message(32, 0);
  Message[0] = Type;
  Message[4] = Flags;
  memcpy(&Message[8], Target.data(), 16);
  Message[24] = Option;  // source (1) or target (2) link-layer address, 8 bytes
  Message[25] = 1;
  memcpy(&Message[26], Mac_, 6);
  // Hop limit 255 is required: a receiver can tell from it that no router forwarded the message,
  // and Handle applies the same test.
  SendFrame(Mac, Datagram(Source, Destination, kIcmp6, 255, 0, 0, std::move(Message)));
}

// Asks the target's solicited-node group, whose MAC follows from the address itself, so no
// neighbour entry is needed to find a neighbour.
void Ip6Service::Solicit(const Ip6Bytes &Target, const Ip6Bytes &Source) {
  Ip6Bytes Group = SolicitedNode(Target);
  uint8_t Mac[6];
  MulticastMac(Group, Mac);
  SendNeighbourMessage(kSolicitation, Source, Group, Mac, Target, 0, 1);
}

// Records or replaces a neighbour's link address and sends what was waiting for it. It is fed by
// solicitations, advertisements, echo requests and manual entries. Zero and multicast addresses
// and MACs with the group bit set are ignored, as none of them names a single station.
void Ip6Service::Learned(const Ip6Bytes &Neighbour, const uint8_t Mac[6]) {
  if (IsZero(Neighbour) || IsMulticast(Neighbour) || (Mac[0] & 1) != 0) return;
  std::array<uint8_t, 6> Link;
  memcpy(Link.data(), Mac, 6);
  Neighbours_[Neighbour] = Link;
  auto Waiting = Unresolved_.find(Neighbour);
  if (Waiting == Unresolved_.end()) return;
  // The queue is moved out and its entry erased before any token completes, because a consumer may
  // transmit again from its notify function and change Unresolved_.
  std::deque<Unresolved::Packet> Packets = std::move(Waiting->second.Packets);
  Unresolved_.erase(Waiting);
  for (Unresolved::Packet &P : Packets) {
    EFI_STATUS Status = SendFrame(Mac, P.Bytes);
    if (P.Token != nullptr) Complete(P.Token, Status);
  }
}

// Runs once a second while the link is open. Route has already sent the first solicitation and set
// Tries to 1, so with a limit of 3 the next two ticks repeat it and the third one gives up.
void Ip6Service::Tick() {
  for (auto It = Unresolved_.begin(); It != Unresolved_.end();) {
    Unresolved &U = It->second;
    if (U.Tries < kSolicitations) {
      U.Tries++;
      Solicit(It->first, U.Source);
      ++It;
      continue;
    }
    // No answer to any solicitation: the packets fail.
    std::deque<Unresolved::Packet> Packets = std::move(U.Packets);
    It = Unresolved_.erase(It);
    for (Unresolved::Packet &P : Packets)
      if (P.Token != nullptr) Complete(P.Token, EFI_TIMEOUT);
  }
}

EFI_STATUS Ip6Service::Receive(Ip6Child &C, EFI_IP6_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!C.Configured) return EFI_NOT_STARTED;
  for (EFI_IP6_COMPLETION_TOKEN *Queued : C.Receives)
    if (Queued == Token) return EFI_ACCESS_DENIED;
  // Queued before the waiting packets are looked at, since Hand completes the front of this queue.
  // One waiting packet at most is handed over per call, the oldest one.
  C.Receives.push_back(Token);
  if (!C.Waiting.empty()) {
    std::vector<uint8_t> Packet = std::move(C.Waiting.front());
    C.Waiting.pop_front();
    Hand(C, Packet);
  }
  return EFI_SUCCESS;
}

// A null token cancels all the child's receives and unresolved transmits and succeeds even if
// there were none. A given token is looked for in both places, and EFI_NOT_FOUND means it had
// already completed or was not queued.
EFI_STATUS Ip6Service::Cancel(Ip6Child &C, EFI_IP6_COMPLETION_TOKEN *Token) {
  if (!C.Configured) return EFI_NOT_STARTED;
  bool Found = false;
  for (auto It = C.Receives.begin(); It != C.Receives.end();) {
    if (Token != nullptr && *It != Token) {
      ++It;
      continue;
    }
    EFI_IP6_COMPLETION_TOKEN *T = *It;
    It = C.Receives.erase(It);
    Complete(T, EFI_ABORTED);
    Found = true;
  }
  for (auto &Entry : Unresolved_) {
    auto &Packets = Entry.second.Packets;
    for (auto P = Packets.begin(); P != Packets.end();) {
      // Another child's packets are skipped even when the token is null, as the queue of a
      // neighbour is shared.
      if (P->Owner != &C || (Token != nullptr && P->Token != Token)) {
        ++P;
        continue;
      }
      EFI_IP6_COMPLETION_TOKEN *T = P->Token;
      P = Packets.erase(P);
      Complete(T, EFI_ABORTED);
      Found = true;
    }
  }
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Ip6Service::Poll() {
  if (Mnp_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = Mnp_->Poll(Mnp_);
  // An idle link is not an error for the caller: having no frame to process counts as a successful
  // poll.
  return Status == EFI_NOT_READY ? EFI_SUCCESS : Status;
}

EFI_STATUS Ip6Service::Neighbors(bool Delete, const EFI_IPv6_ADDRESS *Target, const EFI_MAC_ADDRESS *Link) {
  if (Target == nullptr) return EFI_INVALID_PARAMETER;
  Ip6Bytes T = BytesOf(*Target);
  // Deletion needs just the target. The link address is checked after this, for adding.
  if (Delete) return Neighbours_.erase(T) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (Link == nullptr || IsZero(T) || IsMulticast(T)) return EFI_INVALID_PARAMETER;
  Learned(T, Link->Addr);
  return EFI_SUCCESS;
}

// Notify handler of the single receive token: handles the frame, returns its buffer and queues the
// token again. Without that last step reception would stop after one frame.
void Ip6Service::Received() {
  if (Rx_.Status == EFI_SUCCESS && Rx_.Packet.RxData != nullptr) {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *R = Rx_.Packet.RxData;
    // Cleared first so that the same buffer can't be handled or recycled a second time.
    Rx_.Packet.RxData = nullptr;
    if (R->PacketData != nullptr && R->SourceAddress != nullptr)
      Handle(static_cast<const uint8_t *>(R->PacketData), R->DataLength,
             static_cast<const uint8_t *>(R->SourceAddress));
    // The frame's memory goes back to the managed network here, so Handle and what it calls must
    // copy whatever they keep.
    P_.BootServices()->SignalEvent(R->RecycleEvent);
  }
  if (Mnp_ != nullptr && Rx_.Status != EFI_ABORTED) {
    Rx_.Status = EFI_NOT_READY;
    Mnp_->Receive(Mnp_, &Rx_);
  }
}

// Validates a frame's datagram and sorts it. Neighbour discovery and echo requests to own
// addresses are answered here, router messages are dropped, and the rest, other ICMPv6 included,
// goes to the children.
void Ip6Service::Handle(const uint8_t *Packet, size_t Length, const uint8_t *FrameSource) {
  if (Length < kHeader || (Packet[0] >> 4) != 6) return;
  size_t Payload = (size_t)(Packet[4] << 8 | Packet[5]);
  // The test above keeps the subtraction from wrapping. A frame longer than stated is fine:
  // Ethernet pads small ones, so a 44-byte datagram arrives as 46 bytes and the extra two are
  // ignored.
  if (Payload > Length - kHeader) return;  // shorter than it says: dropped
  Ip6Bytes Source = BytesAt(Packet + 8), Destination = BytesAt(Packet + 24);
  if (!ListensTo(Destination) || IsMulticast(Source)) return;
  const uint8_t *Body = Packet + kHeader;
  if (Packet[6] == kIcmp6) {
    // The first four bytes hold type, code and checksum, so shorter messages can't be checked or
    // read.
    if (Payload < 4 || Icmp6Checksum(Packet + 8, Packet + 24, Body, Payload) != 0) return;
    uint8_t Type = Body[0];
    if (Type == kSolicitation || Type == kAdvertisement) {
      // Neighbour discovery comes from a neighbour (hop limit 255) with a target.
      if (Packet[7] != 255 || Payload < 24 || Body[1] != 0) return;
      Ip6Bytes Target = BytesAt(Body + 8);
      if (Type == kSolicitation) {
        if (!Owns(Target)) return;
        bool Unspecified = IsZero(Source);
        // The asker put its address in the datagram and will expect traffic soon, so its link
        // address is learned without a solicitation of our own.
        if (!Unspecified) Learned(Source, FrameSource);
        static const Ip6Bytes AllNodes = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        uint8_t Mac[6];
        // A solicitation from the unspecified address is a duplicate-address probe. Its sender has
        // no address to reply to, so the answer goes to all nodes, with flag 0x20 (override) but
        // without 0x40 (solicited).
        if (Unspecified)
          MulticastMac(AllNodes, Mac);
        else
          memcpy(Mac, FrameSource, 6);
        SendNeighbourMessage(kAdvertisement, Target, Unspecified ? AllNodes : Source, Mac, Target,
                             Unspecified ? 0x20 : 0x60, 2);
      } else {
        // The target's link address: its option, else the frame's source.
        const uint8_t *Link = FrameSource;
        // Option lengths count units of 8 bytes, and a zero length ends the walk as it would
        // otherwise not advance. At + 8 <= Payload keeps the type, the length and the six MAC
        // bytes inside the message.
        for (size_t At = 24; At + 8 <= Payload && Body[At + 1] != 0; At += (size_t)Body[At + 1] * 8)
          if (Body[At] == 2 && Body[At + 1] == 1) Link = Body + At + 2;
        Learned(Target, Link);
      }
      return;
    }
    if (Type >= 133 && Type <= 137) return;  // router discovery and redirects: no routers here
    if (Type == kEchoRequest && Owns(Destination) && Body[1] == 0) {
      // Learning the sender first lets Route find it in the table and send the reply at once.
      Learned(Source, FrameSource);
      std::vector<uint8_t> Reply(Body, Body + Payload);
      // The reply is the request with a new type; identifier, sequence and data go back unchanged.
      // Datagram computes the checksum anew.
      Reply[0] = kEchoReply;
      Route(Source, Datagram(Destination, Source, kIcmp6, 64, 0, 0, std::move(Reply)), nullptr, nullptr);
      return;
    }
  }
  // Uses the length the header states, so Ethernet padding isn't passed on.
  Deliver(Packet, kHeader + Payload);
}

void Ip6Service::Deliver(const uint8_t *Packet, size_t Length) {
  // Frees recycled records before new ones are needed, as Hand refuses to work once the limit of
  // held packets is reached.
  Sweep();
  // The frame buffer is returned after Handle, so children get data from this copy. More than one
  // child may match, and each gets its own.
  std::vector<uint8_t> Copy(Packet, Packet + Length);
  Ip6Bytes Destination = BytesAt(Packet + 24);
  for (auto &Child : Children_) {
    Ip6Child &C = *Child;
    if (!C.Configured) continue;
    if (!C.Config.AcceptAnyProtocol && C.Config.DefaultProtocol != Packet[6]) continue;
    Ip6Bytes Station = BytesOf(C.Config.StationAddress);
    // A child bound to a station address sees unicast for that address alone, unless it is
    // promiscuous. Multicast reaches it whatever its station.
    if (!C.Config.AcceptPromiscuous && !IsZero(Station) && !IsMulticast(Destination) &&
        Station != Destination)
      continue;
    if (C.Receives.empty()) {
      // Without a receive token the packet waits, up to a limit; beyond that the newest packet is
      // dropped and the older ones are kept.
      if (C.Waiting.size() < kWaitingLimit) C.Waiting.push_back(Copy);
      continue;
    }
    Hand(C, Copy);
  }
}

// Completes the child's first receive token with a copy of Packet, held until the
// consumer signals its recycle event.
void Ip6Service::Hand(Ip6Child &C, const std::vector<uint8_t> &Packet) {
  if (Held_.size() >= kHeldLimit || C.Receives.empty()) return;
  auto H = std::make_unique<Held>();
  // One block holds the receive record and, right behind it, the datagram copy. The header and
  // fragment pointers below point into it, so Storage must not be resized after this.
  H->Storage.resize(sizeof(EFI_IP6_RECEIVE_DATA) + Packet.size());
  // The event's context is the flag inside the Held record. The record is on the heap, so that
  // address stays good when Held_ reorders or grows.
  if (P_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycledNotify, &H->Recycled,
                                     &H->Recycle) != EFI_SUCCESS)
    return;
  auto *Rx = reinterpret_cast<EFI_IP6_RECEIVE_DATA *>(H->Storage.data());
  uint8_t *Copy = H->Storage.data() + sizeof(EFI_IP6_RECEIVE_DATA);
  memcpy(Copy, Packet.data(), Packet.size());
  Rx->RecycleSignal = H->Recycle;
  Rx->HeaderLength = (UINT32)kHeader;
  Rx->Header = reinterpret_cast<EFI_IP6_HEADER *>(Copy);
  // The header is presented apart from the payload: for a 60-byte datagram DataLength is 20 and
  // the fragment starts at byte 40 of the copy.
  Rx->DataLength = (UINT32)(Packet.size() - kHeader);
  Rx->FragmentCount = 1;
  Rx->FragmentTable[0] = {Rx->DataLength, Copy + kHeader};
  // The record is stored and the token unqueued before the signal, because the consumer may
  // recycle the packet or queue the token again from its notify function.
  Held_.push_back(std::move(H));
  EFI_IP6_COMPLETION_TOKEN *Token = C.Receives.front();
  C.Receives.pop_front();
  Token->Packet.RxData = Rx;
  Complete(Token, EFI_SUCCESS);
}

void Ip6Service::Sweep() {
  for (auto It = Held_.begin(); It != Held_.end();) {
    if (!(*It)->Recycled) {
      ++It;
      continue;
    }
    P_.BootServices()->CloseEvent((*It)->Recycle);
    It = Held_.erase(It);
  }
}

// Builds the answer's size, and for the simple types its bytes, in Out before touching the
// caller's buffer. Unset lists and types not kept give EFI_NOT_FOUND.
EFI_STATUS Ip6Service::GetData(EFI_IP6_CONFIG_DATA_TYPE Type, UINTN *Size, VOID *Data) {
  if (Size == nullptr || Type >= Ip6ConfigDataTypeMaximum) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> Out;
  switch (Type) {
    case Ip6ConfigDataTypeInterfaceInfo: {
      // One buffer: the record, its address list and its routes (one on-link route per
      // prefix), the lists pointing into the caller's copy.
      size_t Routes = Addresses_.size();
      Out.resize(sizeof(EFI_IP6_CONFIG_INTERFACE_INFO) + Addresses_.size() * sizeof(EFI_IP6_ADDRESS_INFO) +
                 Routes * sizeof(EFI_IP6_ROUTE_TABLE));
      break;
    }
    case Ip6ConfigDataTypePolicy:
      Out.resize(sizeof(UINT32));
      memcpy(Out.data(), &Policy_, sizeof(UINT32));
      break;
    case Ip6ConfigDataTypeDupAddrDetectTransmits:
      Out.resize(sizeof(UINT32));
      memcpy(Out.data(), &DadTransmits_, sizeof(UINT32));
      break;
    case Ip6ConfigDataTypeManualAddress:
      // Starts at 1 to leave out the link-local address, which is derived rather than set by hand.
      for (size_t I = 1; I < Addresses_.size(); I++) {
        EFI_IP6_CONFIG_MANUAL_ADDRESS M{};
        memcpy(M.Address.Addr, Addresses_[I].Bytes.data(), 16);
        M.PrefixLength = Addresses_[I].PrefixLength;
        auto *Bytes = reinterpret_cast<const uint8_t *>(&M);
        Out.insert(Out.end(), Bytes, Bytes + sizeof(M));
      }
      if (Out.empty()) return EFI_NOT_FOUND;
      break;
    case Ip6ConfigDataTypeDnsServer:
      for (const Ip6Bytes &Server : DnsServers_) Out.insert(Out.end(), Server.begin(), Server.end());
      if (Out.empty()) return EFI_NOT_FOUND;
      break;
    default:  // no alternative interface id, no gateways
      return EFI_NOT_FOUND;
  }
  // Size is checked before Data, so a caller can pass size 0 and a null buffer to learn the size
  // needed.
  if (*Size < Out.size()) {
    *Size = Out.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  *Size = Out.size();
  if (Type != Ip6ConfigDataTypeInterfaceInfo) {
    memcpy(Data, Out.data(), Out.size());
    return EFI_SUCCESS;
  }
  // Filled in place rather than copied from Out, since the record holds pointers to its own lists.
  // The buffer must outlive their use, and copying it elsewhere leaves them pointing at the old
  // one.
  auto *Info = static_cast<EFI_IP6_CONFIG_INTERFACE_INFO *>(Data);
  memset(Info, 0, Out.size());
  // One digit of the index is used, so index 2 gives eth2 and index 12 does too. The copy below
  // includes the terminating zero.
  std::u16string Name = u"eth" + std::u16string(1, (char16_t)(u'0' + Index_ % 10));
  memcpy(Info->Name, Name.c_str(), (Name.size() + 1) * sizeof(char16_t));
  Info->IfType = 1;  // Ethernet
  Info->HwAddressSize = 6;
  memcpy(Info->HwAddress.Addr, Mac_, 6);
  auto *List = reinterpret_cast<EFI_IP6_ADDRESS_INFO *>(Info + 1);
  auto *Routes = reinterpret_cast<EFI_IP6_ROUTE_TABLE *>(List + Addresses_.size());
  for (size_t I = 0; I < Addresses_.size(); I++) {
    memcpy(List[I].Address.Addr, Addresses_[I].Bytes.data(), 16);
    List[I].PrefixLength = Addresses_[I].PrefixLength;
    Ip6Bytes Prefix = Addresses_[I].Bytes;
    // Clears the host bits to get the route's network. With prefix length 60 it starts at bit 60,
    // mask 0x08 in byte 7, and ends with byte 15; with 128 nothing is cleared.
    for (unsigned Bit = Addresses_[I].PrefixLength; Bit < 128; Bit++)
      Prefix[Bit / 8] &= (uint8_t) ~(0x80 >> (Bit % 8));
    memcpy(Routes[I].Destination.Addr, Prefix.data(), 16);
    Routes[I].PrefixLength = Addresses_[I].PrefixLength;
  }
  Info->AddressInfoCount = (UINT32)Addresses_.size();
  Info->AddressInfo = List;
  Info->RouteCount = (UINT32)Addresses_.size();
  Info->RouteTable = Routes;
  return EFI_SUCCESS;
}

// Stores one setting and then signals the events registered for its type. An invalid value returns
// before anything is changed or signalled.
EFI_STATUS Ip6Service::SetData(EFI_IP6_CONFIG_DATA_TYPE Type, UINTN Size, const VOID *Data) {
  if (Type >= Ip6ConfigDataTypeMaximum || (Size != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  switch (Type) {
    case Ip6ConfigDataTypeInterfaceInfo:
      return EFI_WRITE_PROTECTED;
    case Ip6ConfigDataTypePolicy: {
      UINT32 Value;
      if (Size != sizeof(Value)) return EFI_BAD_BUFFER_SIZE;
      memcpy(&Value, Data, sizeof(Value));
      if (Value > Ip6ConfigPolicyAutomatic) return EFI_INVALID_PARAMETER;
      Policy_ = Value;
      break;
    }
    case Ip6ConfigDataTypeDupAddrDetectTransmits:
      if (Size != sizeof(UINT32)) return EFI_BAD_BUFFER_SIZE;
      memcpy(&DadTransmits_, Data, sizeof(UINT32));
      break;
    case Ip6ConfigDataTypeManualAddress: {
      if (Size % sizeof(EFI_IP6_CONFIG_MANUAL_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
      // The new list is built aside, starting with the link-local entry, and swapped in once all
      // records have passed. One bad record thus leaves the old addresses in force, and Size 0
      // removes all but the link-local one.
      std::vector<Address> Next(Addresses_.begin(), Addresses_.begin() + 1);
      for (UINTN At = 0; At < Size; At += sizeof(EFI_IP6_CONFIG_MANUAL_ADDRESS)) {
        EFI_IP6_CONFIG_MANUAL_ADDRESS M;
        memcpy(&M, static_cast<const uint8_t *>(Data) + At, sizeof(M));
        Ip6Bytes A = BytesOf(M.Address);
        if (IsZero(A) || IsMulticast(A) || M.PrefixLength == 0 || M.PrefixLength > 128)
          return EFI_INVALID_PARAMETER;
        Next.push_back({A, M.PrefixLength});
      }
      Addresses_ = std::move(Next);
      break;
    }
    case Ip6ConfigDataTypeDnsServer: {
      // The data is a plain array of 16-byte addresses. Size 0 empties the list, after which
      // GetData reports EFI_NOT_FOUND.
      if (Size % 16 != 0) return EFI_BAD_BUFFER_SIZE;
      std::vector<Ip6Bytes> Next;
      for (UINTN At = 0; At < Size; At += 16) {
        Ip6Bytes A = BytesAt(static_cast<const uint8_t *>(Data) + At);
        if (IsZero(A) || IsMulticast(A)) return EFI_INVALID_PARAMETER;
        Next.push_back(A);
      }
      DnsServers_ = std::move(Next);
      break;
    }
    default:  // the alternative interface id and gateways are not kept
      return EFI_UNSUPPORTED;
  }
  Notify(Type);
  return EFI_SUCCESS;
}

// One search serves both directions: a pair of type and event that exists is refused when adding
// and erased when removing. The same event may be registered for several types.
EFI_STATUS Ip6Service::RegisterNotify(EFI_IP6_CONFIG_DATA_TYPE Type, EFI_EVENT Event, bool Add) {
  if (Event == nullptr || Type >= Ip6ConfigDataTypeMaximum) return EFI_INVALID_PARAMETER;
  for (auto It = Notifies_.begin(); It != Notifies_.end(); ++It) {
    if (It->first != Type || It->second != Event) continue;
    if (Add) return EFI_ACCESS_DENIED;
    Notifies_.erase(It);
    return EFI_SUCCESS;
  }
  if (!Add) return EFI_NOT_FOUND;
  Notifies_.push_back({Type, Event});
  return EFI_SUCCESS;
}

// Signals the events without passing a value; listeners read the new setting through GetData.
void Ip6Service::Notify(EFI_IP6_CONFIG_DATA_TYPE Type) {
  for (auto &Entry : Notifies_)
    if (Entry.first == Type) P_.BootServices()->SignalEvent(Entry.second);
}

}  // namespace host_network
