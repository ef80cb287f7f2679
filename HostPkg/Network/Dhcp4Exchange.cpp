/*
 * Runs one caller-supplied DHCP packet exchange on a service, beside the client's own lease
 * traffic. StartExchange validates the token, sends its packet and leaves the token in the
 * service's Exchange; CollectExchangeReply adds matching replies while it is there; EndExchange,
 * reached from the timer or directly, packs the replies into the token and signals it.
 * Exchange.Token is the state they share: non-null means an exchange is waiting, so a second one
 * is refused and stray replies or a repeated end do nothing.
 */
#include "Dhcp4Exchange.h"

#include <arpa/inet.h>

#include <cstring>

namespace host_network {

namespace {

constexpr UINT16 kClientPort = 68, kServerPort = 67;
// Replies kept for one exchange; more are dropped (a flood cannot grow the list).
constexpr size_t kMaxReplies = 32;

bool IsZero(const EFI_IPv4_ADDRESS &A) {
  return (A.Addr[0] | A.Addr[1] | A.Addr[2] | A.Addr[3]) == 0;
}

bool IsBroadcast(const EFI_IPv4_ADDRESS &A) {
  return (A.Addr[0] & A.Addr[1] & A.Addr[2] & A.Addr[3]) == 0xFF;
}

size_t RoundUp4(size_t Size) {
  return (Size + 3) & ~(size_t)3;
}

}  // namespace

EFI_STATUS StartExchange(Dhcp4Service &S, Dhcp4Instance *Instance, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionEvent == nullptr || Token->Packet == nullptr ||
      IsZero(Token->RemoteAddress) || (Token->ListenPointCount != 0 && Token->ListenPoints == nullptr))
    return EFI_INVALID_PARAMETER;
  EFI_DHCP4_PACKET *Packet = Token->Packet;
  const uint8_t *Message = reinterpret_cast<const uint8_t *>(&Packet->Dhcp4);
  // The walk serves only as validation here; the packet is sent exactly as the caller built it.
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  if (Packet->Length > Packet->Size || !WalkDhcpOptions(Message, Packet->Length, Options))
    return EFI_INVALID_PARAMETER;
  if (S.State == Dhcp4Stopped) return EFI_NOT_STARTED;
  if (S.Exchange.Token != nullptr) return EFI_NOT_READY;
  EFI_STATUS Status = OpenIp4(S);
  // Once bound it speaks from the leased address, so that unicast replies reach it.
  if (!EFI_ERROR(Status) && S.State == Dhcp4Bound && !S.Running)
    Status = UseStation(S, S.ClientAddress, S.SubnetMask);
  if (EFI_ERROR(Status)) return Status;
  // Receiving is armed before the packet goes out, so that a quick answer finds a receive waiting.
  ArmReceive(S);
  Dhcp4Exchange &X = S.Exchange;
  X.ListenPoints.assign(Token->ListenPoints, Token->ListenPoints + Token->ListenPointCount);
  // With no listen points given, one with a zero address takes replies for any address on port 68.
  // The list is therefore never empty, and its first port can serve as the source port below.
  if (X.ListenPoints.empty()) X.ListenPoints.push_back({{}, {}, kClientPort});
  for (EFI_DHCP4_LISTEN_POINT &Point : X.ListenPoints) {
    if (Point.ListenPort == 0) Point.ListenPort = kClientPort;
  }
  X.Xid = ntohl(Packet->Dhcp4.Header.Xid);
  X.Responses.clear();
  Token->Status = EFI_NOT_READY;
  Token->ResponseCount = 0;
  Token->ResponseList = nullptr;
  UINT16 RemotePort = Token->RemotePort != 0 ? Token->RemotePort : kServerPort;
  Status = TransmitUdp(S, X.Tx, Message, Packet->Length, Token->RemoteAddress, X.ListenPoints[0].ListenPort,
                       RemotePort, Token->GatewayAddress);
  if (EFI_ERROR(Status)) return Status;
  // The token is recorded only after a successful send, so a failed one leaves the exchange free
  // for another try and its event unsignalled.
  X.Token = Token;
  X.Instance = Instance;
  // No time-out: sent, nothing awaited.
  if (Token->TimeoutValue == 0) {
    EndExchange(S, EFI_SUCCESS);
  } else {
    // Timer units are 100 ns: a time-out of 5 seconds becomes 50,000,000. The cast comes first
    // because a 32-bit product would overflow from 430 seconds on.
    S.Driver->Platform().BootServices()->SetTimer(X.Timer, TimerRelative,
                                                  (UINT64)Token->TimeoutValue * 10000000ull);
  }
  return EFI_SUCCESS;
}

void CollectExchangeReply(Dhcp4Service &S, const EFI_IPv4_ADDRESS &Destination, UINT16 To,
                          const uint8_t *Message, size_t Length) {
  Dhcp4Exchange &X = S.Exchange;
  if (X.Token == nullptr || X.Responses.size() >= kMaxReplies || Length < kDhcpOptionsOffset) return;
  bool Listened = false;
  for (const EFI_DHCP4_LISTEN_POINT &Point : X.ListenPoints) {
    // A zero listen address accepts any destination, and a broadcast reply passes whatever address
    // the point names; the port must match in either case.
    bool Address = IsZero(Point.ListenAddress) || IsBroadcast(Destination) ||
                   memcmp(Point.ListenAddress.Addr, Destination.Addr, 4) == 0;
    Listened = Listened || (Point.ListenPort == To && Address);
  }
  auto *H = reinterpret_cast<const EFI_DHCP4_HEADER *>(Message);
  // OpCode 2 marks a server's reply. The transaction id is compared in host order, as
  // StartExchange stored it.
  if (!Listened || H->OpCode != 2 || ntohl(H->Xid) != X.Xid) return;
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  if (!WalkDhcpOptions(Message, Length, Options)) return;
  X.Responses.push_back(DhcpPacketFromMessage(Message, Length));
}

void EndExchange(Dhcp4Service &S, EFI_STATUS Status) {
  Dhcp4Exchange &X = S.Exchange;
  if (X.Token == nullptr) return;
  host::Platform &P = S.Driver->Platform();
  P.BootServices()->SetTimer(X.Timer, TimerCancel, 0);
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token = X.Token;
  // Cleared before the event is signalled, so a notification that starts a new exchange finds this
  // one finished.
  X.Token = nullptr;
  X.Instance = nullptr;
  // Running out of time is the normal end of gathering; it stays a time-out only if nothing
  // arrived.
  if (Status == EFI_TIMEOUT && !X.Responses.empty()) Status = EFI_SUCCESS;
  // One pool buffer the caller frees: the packets back to back, each the next after its
  // Size and Length fields and Size bytes (the message rounded up to 4).
  if (Status == EFI_SUCCESS && !X.Responses.empty()) {
    size_t Total = 0;
    for (DhcpPacket &R : X.Responses) Total += offsetof(EFI_DHCP4_PACKET, Dhcp4) + RoundUp4(R.Length());
    auto *List = static_cast<uint8_t *>(P.AllocatePool(Total));
    if (List == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      memset(List, 0, Total);
      size_t At = 0;
      for (DhcpPacket &R : X.Responses) {
        auto *Out = reinterpret_cast<EFI_DHCP4_PACKET *>(List + At);
        // A 301-byte reply gets Size 304 and Length 301, and the next packet starts 312 bytes on,
        // counting the 8 bytes of the two fields.
        Out->Size = (UINT32)RoundUp4(R.Length());
        Out->Length = (UINT32)R.Length();
        memcpy(&Out->Dhcp4, R.Message(), R.Length());
        At += offsetof(EFI_DHCP4_PACKET, Dhcp4) + Out->Size;
      }
      Token->ResponseCount = (UINT32)X.Responses.size();
      Token->ResponseList = reinterpret_cast<EFI_DHCP4_PACKET *>(List);
    }
  }
  X.Responses.clear();
  Token->Status = Status;
  P.BootServices()->SignalEvent(Token->CompletionEvent);
}

VOID EFIAPI ExchangeTimedOut(EFI_EVENT, VOID *Context) {
  EndExchange(*static_cast<Dhcp4Service *>(Context), EFI_TIMEOUT);
}

}  // namespace host_network
