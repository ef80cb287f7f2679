/*
 * Sends a child's information request as a hand-built UDP datagram over an IPv6 child, and resends
 * it until a reply is taken, the limits are spent or the child is stopped. InfoRequest checks the
 * caller's options, builds the message, opens the IPv6 child if need be and calls Send. From then
 * on two events drive the request: Received passes matching replies to OfferReply, and TimedOut
 * resends or gives up. Both paths finish in End, which sets Done_ and Result_ for a caller waiting
 * in InfoRequest. One request runs at a time, and the IPv6 child stays open for the next.
 */
#include "Dhcp6Link.h"

#include <Protocol/SimpleNetwork.h>
#include <sys/random.h>

#include <cstring>

namespace host_network {

namespace {

constexpr uint16_t kClientPort = 546, kServerPort = 547;
constexpr uint8_t kInformationRequest = 11, kReply = 7;
constexpr uint16_t kClientId = 1, kOptionRequest = 6, kElapsedTime = 8;
constexpr uint64_t kSecond = 10000000;
// All DHCP relay agents and servers (RFC 8415 7.1).
constexpr EFI_IPv6_ADDRESS kServers = {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}};

// Reads byte by byte, so At needs no alignment: option fields may start at any offset in a packet.
// Bytes 0x02 0x23 give 547.
uint16_t Be16(const void *At) {
  auto *B = static_cast<const uint8_t *>(At);
  return (uint16_t)(B[0] << 8 | B[1]);
}

// Code and length go out big-endian, and the length leaves out these four header bytes. An elapsed
// time of zero becomes 00 08 00 02 00 00.
void PutOption(std::vector<uint8_t> &Out, uint16_t Code, const uint8_t *Data, size_t Length) {
  uint8_t Head[4] = {(uint8_t)(Code >> 8), (uint8_t)Code, (uint8_t)(Length >> 8), (uint8_t)Length};
  Out.insert(Out.end(), Head, Head + 4);
  Out.insert(Out.end(), Data, Data + Length);
}

// UDP over IPv6: the checksum over the pseudo-header (RFC 8200 8.1), never zero.
uint16_t UdpChecksum(const EFI_IPv6_ADDRESS &Source, const EFI_IPv6_ADDRESS &Destination,
                     const std::vector<uint8_t> &Datagram) {
  // The sum opens with the pseudo-header's protocol (17, UDP) and length. The datagram's own
  // checksum bytes must still be zero here, as Send leaves them.
  uint32_t Sum = 17 + (uint32_t)Datagram.size();
  for (int Index = 0; Index < 16; Index += 2)
    Sum += (uint32_t)Be16(Source.Addr + Index) + Be16(Destination.Addr + Index);
  // An odd last byte counts as the high half of a word. The carries are then folded back in:
  // 0x2FFFE becomes 0x10000, then 1, whose complement is 0xFFFE.
  for (size_t Index = 0; Index < Datagram.size(); Index += 2)
    Sum += (uint32_t)(Datagram[Index] << 8 | (Index + 1 < Datagram.size() ? Datagram[Index + 1] : 0));
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  uint16_t Result = (uint16_t)~Sum;
  // A zero field would tell the receiver that no checksum was computed; 0xFFFF stands for the same
  // value in ones' complement.
  return Result == 0 ? 0xFFFF : Result;
}

VOID EFIAPI ReceivedNotify(EFI_EVENT, VOID *Context) {
  static_cast<Dhcp6Link *>(Context)->Received();
}
VOID EFIAPI TimerNotify(EFI_EVENT, VOID *Context) {
  static_cast<Dhcp6Link *>(Context)->TimedOut();
}
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

}  // namespace

Dhcp6Link::Dhcp6Link(host::Platform &P, EFI_HANDLE Controller, bool NoMappingOnce)
    : Dhcp6Children(P, Controller), NoMappingOnce_(NoMappingOnce) {
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceivedNotify, this, &Rx_.Event);
  // The transmit token needs an event of its own, but its completion calls for no action: a lost
  // datagram is made good by the retransmission timer.
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Tx_.Event);
  Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerNotify, this, &Timer_);
}

Dhcp6Link::~Dhcp6Link() {
  // The order matters: the children go while this class's StopChild can still be called, and the
  // IPv6 child gives up its tokens before the events they signal are closed.
  DestroyChildren();
  End(EFI_ABORTED);
  CloseIp6();
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  for (EFI_EVENT Event : {Rx_.Event, Tx_.Event, Timer_}) {
    if (Event != nullptr) Bs->CloseEvent(Event);
  }
}

// An IPv6 child for UDP from the link-local address (modified EUI-64 of the MAC).
EFI_STATUS Dhcp6Link::OpenIp6() {
  // Later requests reuse the open child, with the addresses found the first time.
  if (Ip6_ != nullptr) return EFI_SUCCESS;
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Controller_, &gEfiSimpleNetworkProtocolGuid, (VOID **)&Snp)) ||
      Snp == nullptr || Snp->Mode == nullptr ||
      EFI_ERROR(Bs->HandleProtocol(Controller_, &gEfiIp6ServiceBindingProtocolGuid, (VOID **)&Ip6Binding_)))
    return EFI_NO_MAPPING;
  memcpy(Mac_, Snp->Mode->CurrentAddress.Addr, 6);
  // The MAC 52:54:00:12:34:56 gives fe80::5054:ff:fe12:3456: the 0x02 bit of the first byte is
  // flipped and FF FE goes in the middle.
  LinkLocal_ = {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, (uint8_t)(Mac_[0] ^ 0x02), Mac_[1], Mac_[2], 0xFF, 0xFE,
                 Mac_[3], Mac_[4], Mac_[5]}};
  EFI_STATUS Status = Ip6Binding_->CreateChild(Ip6Binding_, &Ip6Child_);
  if (EFI_ERROR(Status)) return Status;
  Status = Bs->HandleProtocol(Ip6Child_, &gEfiIp6ProtocolGuid, (VOID **)&Ip6_);
  EFI_IP6_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.StationAddress = LinkLocal_;
  // The servers' group is link-scoped, so a datagram never needs to pass a router.
  Config.HopLimit = 1;
  if (!EFI_ERROR(Status)) Status = Ip6_->Configure(Ip6_, &Config);
  if (EFI_ERROR(Status)) {
    // Undoing a half-open child sets Ip6_ back to null, so the next request tries again from the
    // start.
    CloseIp6();
    return Status;
  }
  return EFI_SUCCESS;
}

void Dhcp6Link::CloseIp6() {
  if (Ip6Child_ == nullptr) return;
  if (Ip6_ != nullptr) {
    Ip6_->Cancel(Ip6_, nullptr);
    Ip6_->Configure(Ip6_, nullptr);
  }
  // Both tokens were given up by the Cancel above, so a child opened later starts with neither in
  // use.
  RxArmed_ = TxPending_ = false;
  Ip6Binding_->DestroyChild(Ip6Binding_, Ip6Child_);
  Ip6Child_ = nullptr;
  Ip6_ = nullptr;
}

void Dhcp6Link::ArmReceive() {
  // There is a single receive token, so it must not be handed over again while the IPv6 child
  // holds it.
  if (RxArmed_ || Ip6_ == nullptr) return;
  Rx_.Status = EFI_NOT_READY;
  Rx_.Packet.RxData = nullptr;
  RxArmed_ = !EFI_ERROR(Ip6_->Receive(Ip6_, &Rx_));
}

EFI_STATUS Dhcp6Link::InfoRequest(Child &C, BOOLEAN SendClientId, EFI_DHCP6_PACKET_OPTION *OptionRequest,
                                  UINT32 OptionCount, EFI_DHCP6_PACKET_OPTION *OptionList[],
                                  EFI_DHCP6_RETRANSMISSION *Retransmission, EFI_EVENT TimeoutEvent,
                                  EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *Context) {
  // The option request must carry code 6 and an even length, since each code it lists takes two
  // bytes. The argument checks come before any member changes, so a refused call leaves a running
  // request alone.
  if (OptionRequest == nullptr || ReplyCallback == nullptr || (OptionCount != 0 && OptionList == nullptr) ||
      Be16(&OptionRequest->OpCode) != kOptionRequest || Be16(&OptionRequest->OpLen) % 2 != 0)
    return EFI_INVALID_PARAMETER;
  if (Retransmission != nullptr && Retransmission->Irt == 0) return EFI_INVALID_PARAMETER;
  // The message: type, transaction, client id (DUID-LL) when asked, the option request,
  // the elapsed time, then the caller's options but those the client sets itself.
  std::vector<uint8_t> Message = {kInformationRequest, 0, 0, 0};
  if (SendClientId) {
    uint8_t Duid[10] = {0, 3, 0, 1};
    memcpy(Duid + 4, Mac_, 6);  // filled once the link is open, below
    PutOption(Message, kClientId, Duid, sizeof(Duid));
  }
  PutOption(Message, kOptionRequest, OptionRequest->Data, Be16(&OptionRequest->OpLen));
  // Offset of the two data bytes past the option's header, which Send rewrites each time. With no
  // client id and two requested codes this is 4 + 8 + 4 = 16.
  size_t ElapsedAt = Message.size() + 4;
  uint8_t Zero[2] = {};
  PutOption(Message, kElapsedTime, Zero, 2);
  for (UINT32 Index = 0; Index < OptionCount; Index++) {
    EFI_DHCP6_PACKET_OPTION *Option = OptionList[Index];
    if (Option == nullptr) return EFI_INVALID_PARAMETER;
    uint16_t Code = Be16(&Option->OpCode);
    if (Code == kClientId || Code == kOptionRequest || Code == kElapsedTime) continue;
    // Checked before the option is appended. 1232 bytes with 8 of UDP header and 40 of IPv6 header
    // make 1280, the smallest MTU IPv6 allows.
    if (Message.size() + 4 + Be16(&Option->OpLen) > kMaxMessage) return EFI_BUFFER_TOO_SMALL;
    PutOption(Message, Code, Option->Data, Be16(&Option->OpLen));
  }
  if (Message.size() > kMaxMessage) return EFI_BUFFER_TOO_SMALL;
  // The members below hold one request for the whole controller, so a second is refused, whichever
  // child asks.
  if (!Done_) return EFI_NOT_READY;
  if (NoMappingOnce_) {
    NoMappingOnce_ = false;
    return EFI_NO_MAPPING;
  }
  EFI_STATUS Status = OpenIp6();
  if (EFI_ERROR(Status)) return Status;
  // The MAC sits at offset 12, after the message header, the option header and the DUID's two type
  // fields. Mac_ is sure to be filled only once OpenIp6 has succeeded.
  if (SendClientId) memcpy(&Message[4 + 4 + 4], Mac_, 6);
  // Armed before the first send, so that a quick reply finds a token waiting.
  ArmReceive();
  uint32_t Xid = 0;
  if (getrandom(&Xid, sizeof(Xid), 0) != sizeof(Xid)) Xid = (uint32_t)P_.Now();
  // A transaction id has 24 bits on the wire; the masked value is what OfferReply compares.
  Xid_ = Xid & 0xFFFFFF;
  Message[1] = (uint8_t)(Xid_ >> 16), Message[2] = (uint8_t)(Xid_ >> 8), Message[3] = (uint8_t)Xid_;
  Message_ = std::move(Message);
  ElapsedAt_ = ElapsedAt;
  Owner_ = &C;
  Callback_ = ReplyCallback;
  Context_ = Context;
  TimeoutEvent_ = TimeoutEvent;
  // Copied, as the request with an event outlives this call and the caller's structure may not.
  Rt_ = Retransmission != nullptr ? *Retransmission : kDefaultRetransmission;
  // Never without end: a request with neither a count nor a duration gets the default count.
  if (Rt_.Mrc == 0 && Rt_.Mrd == 0) Rt_.Mrc = kDefaultRetransmission.Mrc;
  Sends_ = 0;
  Timeout_ = (uint64_t)Rt_.Irt * kSecond;
  Began_ = P_.Now();
  Done_ = false;
  Result_ = EFI_NOT_READY;
  Status = Send();
  // A first send that fails frees the controller for another request, and the caller learns of it
  // from the status alone.
  if (EFI_ERROR(Status)) {
    Done_ = true;
    Owner_ = nullptr;
    return Status;
  }
  if (TimeoutEvent != nullptr) return EFI_SUCCESS;
  // Without an event the caller waits for a reply taken or the retransmissions spent.
  while (!Done_) {
    // Poll lets the IPv6 child deliver datagrams, while the timer goes on resending. The loop ends
    // because Rt_ now has a count or a duration, so TimedOut reaches End at last.
    Ip6_->Poll(Ip6_);
    P_.BootServices()->Stall(1000);
  }
  return Result_;
}

EFI_STATUS Dhcp6Link::Send() {
  // Platform time is in 100 ns units, so 1.5 s is 15000000 / 100000 = 150. The field has 16 bits
  // and stays at its maximum beyond that.
  uint64_t Elapsed = (P_.Now() - Began_) / 100000;  // hundredths of a second
  if (Elapsed > 0xFFFF) Elapsed = 0xFFFF;
  Message_[ElapsedAt_] = (uint8_t)(Elapsed >> 8), Message_[ElapsedAt_ + 1] = (uint8_t)Elapsed;
  // Tx_, TxData_ and TxDatagram_ are reused for each send, so the IPv6 child must let go of them
  // before they are rebuilt.
  if (TxPending_) Ip6_->Cancel(Ip6_, &Tx_);
  size_t Length = 8 + Message_.size();
  TxDatagram_ = {(uint8_t)(kClientPort >> 8),
                 (uint8_t)kClientPort,
                 (uint8_t)(kServerPort >> 8),
                 (uint8_t)kServerPort,
                 (uint8_t)(Length >> 8),
                 (uint8_t)Length,
                 0,
                 0};
  TxDatagram_.insert(TxDatagram_.end(), Message_.begin(), Message_.end());
  uint16_t Sum = UdpChecksum(LinkLocal_, kServers, TxDatagram_);
  TxDatagram_[6] = (uint8_t)(Sum >> 8), TxDatagram_[7] = (uint8_t)Sum;
  TxData_ = {};
  TxData_.DestinationAddress = kServers;
  TxData_.DataLength = (UINT32)TxDatagram_.size();
  TxData_.FragmentCount = 1;
  // The fragment points into TxDatagram_, a member, because the buffer must outlive this call
  // until the transmit completes.
  TxData_.FragmentTable[0] = {(UINT32)TxDatagram_.size(), TxDatagram_.data()};
  Tx_.Status = EFI_NOT_READY;
  Tx_.Packet.TxData = &TxData_;
  EFI_STATUS Status = Ip6_->Transmit(Ip6_, &Tx_);
  TxPending_ = !EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Sends_++;
  P_.BootServices()->SetTimer(Timer_, TimerRelative, Timeout_);
  return EFI_SUCCESS;
}

// The next send after the time-out doubles (up to MRT), until MRC sends or MRD seconds.
void Dhcp6Link::TimedOut() {
  if (Done_) return;
  bool CountSpent = Rt_.Mrc != 0 && Sends_ >= Rt_.Mrc;
  // The duration is looked at only when the timer fires. With Irt 1, Mrd 5 and no other limit,
  // sends go at 0, 1 and 3 s and the request ends at 7 s.
  bool TimeSpent = Rt_.Mrd != 0 && P_.Now() - Began_ >= (uint64_t)Rt_.Mrd * kSecond;
  if (CountSpent || TimeSpent) return End(EFI_TIMEOUT);
  // The defaults (1, 4, 8, 0) wait 1, 2, 4 and 8 s: sends at 0, 1, 3 and 7 s, then a time-out at
  // 15 s. With Mrt zero the doubling has no cap.
  Timeout_ *= 2;
  if (Rt_.Mrt != 0 && Timeout_ > (uint64_t)Rt_.Mrt * kSecond) Timeout_ = (uint64_t)Rt_.Mrt * kSecond;
  if (EFI_ERROR(Send())) End(EFI_DEVICE_ERROR);
}

void Dhcp6Link::End(EFI_STATUS Status) {
  // The first outcome stands: a later call, such as the destructor's after a stopped child,
  // changes nothing.
  if (Done_) return;
  Done_ = true;
  Result_ = Status;
  Owner_ = nullptr;
  P_.BootServices()->SetTimer(Timer_, TimerCancel, 0);
  if (Status == EFI_TIMEOUT && TimeoutEvent_ != nullptr) P_.BootServices()->SignalEvent(TimeoutEvent_);
  TimeoutEvent_ = nullptr;
}

EFI_STATUS Dhcp6Link::StopChild(Child &C) {
  // Stopping a child that does not own the request must not end another child's.
  if (!Done_ && Owner_ == &C) End(EFI_ABORTED);
  return EFI_SUCCESS;
}

void Dhcp6Link::Received() {
  RxArmed_ = false;
  EFI_STATUS Status = Rx_.Status;
  if (Status == EFI_SUCCESS && Rx_.Packet.RxData != nullptr) {
    EFI_IP6_RECEIVE_DATA *Rx = Rx_.Packet.RxData;
    std::vector<uint8_t> Datagram;
    for (UINT32 Index = 0; Index < Rx->FragmentCount && Datagram.size() < Rx->DataLength; Index++) {
      auto *Bytes = static_cast<const uint8_t *>(Rx->FragmentTable[Index].FragmentBuffer);
      if (Bytes != nullptr)
        Datagram.insert(Datagram.end(), Bytes, Bytes + Rx->FragmentTable[Index].FragmentLength);
    }
    if (Datagram.size() > Rx->DataLength) Datagram.resize(Rx->DataLength);
    // Signalling hands the buffers back to the IPv6 driver, so the bytes are copied out first and
    // Rx is not read after this.
    if (Rx->RecycleSignal != nullptr) P_.BootServices()->SignalEvent(Rx->RecycleSignal);
    // UDP from the servers' port to ours, its length inside the datagram.
    if (Datagram.size() >= 8 && Be16(&Datagram[0]) == kServerPort && Be16(&Datagram[2]) == kClientPort) {
      size_t Length = Be16(&Datagram[4]);
      // The UDP length counts its own 8 bytes, so a smaller value would wrap the subtraction.
      // Bytes beyond it are padding and are left out.
      if (Length >= 8 && Length <= Datagram.size()) OfferReply(Datagram.data() + 8, Length - 8);
    }
  }
  // An aborted token means the receive was cancelled, as CloseIp6 does; arming again would give
  // the token back to a child being closed.
  if (Status != EFI_ABORTED && Ip6_ != nullptr) ArmReceive();
}

// A Reply of the transaction, its options inside it, goes to the callback; EFI_SUCCESS
// takes it and ends the request, anything else waits for another.
void Dhcp6Link::OfferReply(const uint8_t *Message, size_t Length) {
  // The first four bytes, type and transaction id, must be there before they are read. Replies to
  // an earlier request fail the id comparison.
  if (Done_ || Length < 4 || Message[0] != kReply ||
      (uint32_t)(Message[1] << 16 | Message[2] << 8 | Message[3]) != Xid_)
    return;
  std::vector<uint8_t> Storage(offsetof(EFI_DHCP6_PACKET, Dhcp6.Option) + Length, 0);
  auto *Packet = reinterpret_cast<EFI_DHCP6_PACKET *>(Storage.data());
  // Size is the room from the header on, Length the part in use. A 20-byte message gets 32 bytes
  // of storage, Size 24 and Length 20, with 16 bytes of options.
  Packet->Size = (UINT32)(Storage.size() - offsetof(EFI_DHCP6_PACKET, Dhcp6));
  Packet->Length = (UINT32)Length;
  Packet->Dhcp6.Header.MessageType = kReply;
  Packet->Dhcp6.Header.TransactionId = Xid_;
  memcpy(Packet->Dhcp6.Option, Message + 4, Length - 4);
  UINT32 Count = 0;
  // With no list given, a sound packet with options answers EFI_BUFFER_TOO_SMALL, so only
  // EFI_INVALID_PARAMETER rejects the reply.
  if (ParseDhcp6Options(Packet, &Count, nullptr) == EFI_INVALID_PARAMETER) return;
  Child *Owner = Owner_;
  // The packet lives in Storage and goes when this method returns, so the callback must copy what
  // it wants to keep.
  if (Callback_(&Owner->Protocol, Context_, Packet) == EFI_SUCCESS) End(EFI_SUCCESS);
}

}  // namespace host_network
