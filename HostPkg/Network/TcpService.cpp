/*
 * Serves the UEFI TCPv4 and TCPv6 protocols over the host's own sockets, one socket per configured
 * child. Configure opens and binds the socket, Connect starts the connection, Transmit and Receive
 * queue the caller's tokens, and Step moves the data and completes them. One epoll descriptor
 * gathers the sockets that have tokens waiting; its callback, Poll and the calls that queue data
 * all drive the same per-child Step. The TCPv6 members work on the same child record, so both
 * families share state, queues and error mapping. A token stays the caller's memory and has to
 * remain valid until its event is signalled.
 */
#include "TcpService.h"

#include <Protocol/DevicePath.h>
#include <Protocol/SimpleNetwork.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ifaddrs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host_network {

namespace {

// Seconds a connect waits when the configuration names no time-out.
constexpr UINT32 kDefaultConnectSeconds = 75;

// The cast relies on Protocol being the first member of TcpChild. Child6 has to subtract an offset
// because Protocol6 lies further in.
TcpChild &ChildOf(EFI_TCP4_PROTOCOL *This) {
  return *reinterpret_cast<TcpChild *>(This);
}

// Step compares the result with EFI_CONNECTION_RESET to decide that the connection is gone, so
// moving an errno into or out of that group also changes the child's state handling. EPIPE, a send
// on a broken connection, counts as a reset.
EFI_STATUS FromErrno(int Error) {
  switch (Error) {
    case ECONNREFUSED:
      return EFI_CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE:
      return EFI_CONNECTION_RESET;
    case ETIMEDOUT:
      return EFI_TIMEOUT;
    case ENETUNREACH:
      return EFI_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
      return EFI_HOST_UNREACHABLE;
    default:
      return EFI_DEVICE_ERROR;
  }
}

bool IsZero(const EFI_IPv4_ADDRESS &A) {
  return A.Addr[0] == 0 && A.Addr[1] == 0 && A.Addr[2] == 0 && A.Addr[3] == 0;
}

bool IsZero(const EFI_IPv6_ADDRESS &A) {
  static const uint8_t Zero[16] = {};
  return memcmp(A.Addr, Zero, 16) == 0;
}

// Configure's checks of a child and an access point of either family: only active
// opens to a named peer are served (the host's initiators connect, they do not listen).
template <class AccessPoint>
EFI_STATUS CheckAccessPoint(const TcpChild &C, const AccessPoint &Ap) {
  // A configured child has to be reset with a null Configure before it takes new settings.
  if (C.Configured) return EFI_ACCESS_DENIED;
  // Tested before the peer: a passive open may name no remote address and would otherwise be
  // answered as a bad parameter instead of as unsupported.
  if (!Ap.ActiveFlag) return EFI_UNSUPPORTED;
  if (IsZero(Ap.RemoteAddress) || Ap.RemotePort == 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// The configuration as the caller gets it: without the option record, whose buffer may
// be gone.
template <class Config>
EFI_STATUS CopyConfig(const TcpChild &C, const Config &Kept, Config *Out) {
  // A caller that passes no buffer gets success even from an unconfigured child; only asking for
  // the configuration can give EFI_NOT_STARTED.
  if (Out == nullptr) return EFI_SUCCESS;
  if (!C.Configured) return EFI_NOT_STARTED;
  *Out = Kept;
  Out->ControlOption = nullptr;
  return EFI_SUCCESS;
}

// Binds Fd to Local, or to Fallback (any address, same port) when Local names a station
// address the host does not own; then reads back the bound address into Local. On failure
// it closes Fd and answers the status: EFI_ACCESS_DENIED for a port in use.
template <class SocketAddressType>
EFI_STATUS BindOrClose(int Fd, SocketAddressType &Local, const SocketAddressType &Fallback, bool Station) {
  int Bound = bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local));
  if (Bound != 0 && errno == EADDRNOTAVAIL && Station) {
    Local = Fallback;
    Bound = bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof(Local));
  }
  if (Bound != 0) {
    // The status is worked out before close, which may overwrite errno.
    EFI_STATUS Status = errno == EADDRINUSE ? EFI_ACCESS_DENIED : EFI_DEVICE_ERROR;
    close(Fd);
    return Status;
  }
  // For port 0 the kernel picks a free port during bind. Reading the address back is how the
  // Configure members learn the port for the device path.
  socklen_t Length = sizeof(Local);
  getsockname(Fd, reinterpret_cast<sockaddr *>(&Local), &Length);
  return EFI_SUCCESS;
}

// The address bytes are already in network order and are copied as they are; the port arrives in
// host order and is swapped.
sockaddr_in SocketAddress(const EFI_IPv4_ADDRESS &A, UINT16 Port) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  memcpy(&Address.sin_addr, A.Addr, 4);
  Address.sin_port = htons(Port);
  return Address;
}

// A token whose fragments do not add up to its length, or that names no buffer, is refused.
bool FragmentsValid(UINT32 Length, UINT32 Count, const EFI_TCP4_FRAGMENT_DATA *Table) {
  if (Count == 0) return false;
  // The 64-bit sum cannot wrap for realistic tables: two fragments of 0x80000000 bytes add up to
  // 0x100000000, which does not match a DataLength of 0, whereas a 32-bit sum would.
  uint64_t Total = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Table[Index].FragmentLength != 0 && Table[Index].FragmentBuffer == nullptr) return false;
    Total += Table[Index].FragmentLength;
  }
  return Total == Length;
}

// Tokens waiting on the child: a connect, transmits and receives.
size_t Pending(const TcpChild &C) {
  // The pointer test adds 0 or 1, so two transmits, one receive and a connect give 4. Step and
  // TcpPoll compare this count before and after their work to see whether tokens were completed.
  return C.Transmits.size() + C.Receives.size() + (C.Connecting != nullptr);
}

// A non-blocking stream socket of Family with the caller's options (a copy kept in
// Option): Nagle off unless asked for, the buffer sizes given.
int OpenSocket(int Family, const EFI_TCP4_OPTION *Given, EFI_TCP4_OPTION &Option, bool &HasOption) {
  int Fd = socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  Option = {};
  HasOption = Given != nullptr;
  if (HasOption) Option = *Given;
  // TCP_NODELAY is the inverse of EnableNagle: with no option record, or with EnableNagle false,
  // the value is 1 and small segments go out at once.
  int On = HasOption && Option.EnableNagle ? 0 : 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof(On));
  // Buffer sizes are set before the connect because the receive buffer influences the window scale
  // offered in the handshake. Zero leaves the kernel's default.
  if (HasOption && Option.ReceiveBufferSize != 0) {
    int Size = (int)Option.ReceiveBufferSize;
    setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof(Size));
  }
  if (HasOption && Option.SendBufferSize != 0) {
    int Size = (int)Option.SendBufferSize;
    setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof(Size));
  }
  return Fd;
}

// The configured child takes its bound socket and the options kept with it.
void Adopt(TcpChild &C, int Fd, const EFI_TCP4_OPTION &Option, bool HasOption) {
  // Called only after the bind succeeded, so a failed Configure leaves the child unconfigured.
  // From here on the child owns Fd, and CloseSocket is what releases it.
  C.Fd = Fd;
  C.Option = Option;
  C.HasOption = HasOption;
  C.Configured = true;
  C.PeerFinished = false;
  C.State = Tcp4StateClosed;
}

// The child's path: the controller's, then Node (an IPv4 or IPv6 node with both ends).
void InstallPath(TcpChild &C, const void *Node, size_t NodeSize) {
  EFI_BOOT_SERVICES *Bs = C.Service->Platform().BootServices();
  EFI_DEVICE_PATH_PROTOCOL *Parent = nullptr;
  Bs->HandleProtocol(C.Service->Controller(), &gEfiDevicePathProtocolGuid, (VOID **)&Parent);
  C.Path.clear();
  size_t Size = Parent != nullptr ? host::DevicePathSize(Parent) : 0;
  // A controller without a device path gives the child none: PathInstalled stays false and the
  // connection works all the same.
  if (Size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Parent);
  // The parent's end node is cut off so that the new node can follow. A parent of 40 bytes
  // contributes 36, then come the node and a fresh 4-byte end node.
  C.Path.assign(Bytes, Bytes + Size - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  const uint8_t *N = static_cast<const uint8_t *>(Node);
  C.Path.insert(C.Path.end(), N, N + NodeSize);
  const uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  C.Path.insert(C.Path.end(), End, End + 4);
  // The installed interface is the vector's own storage, so Path must not change until the
  // protocol is uninstalled, and the uninstall has to pass the same pointer.
  C.PathInstalled = Bs->InstallMultipleProtocolInterfaces(&C.Handle, &gEfiDevicePathProtocolGuid,
                                                          C.Path.data(), nullptr) == EFI_SUCCESS;
}

// Timer notification for a connect that took too long. The socket is closed, so the child needs a
// null Configure and a new configuration before it can connect again.
VOID EFIAPI ConnectTimedOut(EFI_EVENT, VOID *Context) {
  TcpChild &C = *static_cast<TcpChild *>(Context);
  // The connect may have ended while this notification was already pending; then there is no token
  // left to complete.
  if (C.Connecting == nullptr) return;
  EFI_TCP4_CONNECTION_TOKEN *Token = C.Connecting;
  C.Connecting = nullptr;
  C.Service->CloseSocket(C, true);
  C.State = Tcp4StateClosed;
  C.Service->Complete(Token->CompletionToken, EFI_TIMEOUT);
}

EFI_STATUS EFIAPI TcpGetModeData(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_STATE *State,
                                 EFI_TCP4_CONFIG_DATA *ConfigData, EFI_IP4_MODE_DATA *Ip4Mode,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfig,
                                 EFI_SIMPLE_NETWORK_MODE *SnpMode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  // The outputs are filled before the configuration is checked at the end, so an unconfigured
  // child still reports its state even when the call returns EFI_NOT_STARTED.
  if (State != nullptr) *State = C.State;
  if (Ip4Mode != nullptr) {
    memset(Ip4Mode, 0, sizeof(*Ip4Mode));
    Ip4Mode->IsStarted = C.Configured;
    Ip4Mode->IsConfigured = C.Configured;
    Ip4Mode->MaxPacketSize = 1480;
    if (C.Configured) {
      Ip4Mode->ConfigData.DefaultProtocol = 6;
      Ip4Mode->ConfigData.UseDefaultAddress = C.Config.AccessPoint.UseDefaultAddress;
      Ip4Mode->ConfigData.StationAddress = C.Config.AccessPoint.StationAddress;
      Ip4Mode->ConfigData.SubnetMask = C.Config.AccessPoint.SubnetMask;
      Ip4Mode->ConfigData.TypeOfService = C.Config.TypeOfService;
      Ip4Mode->ConfigData.TimeToLive = C.Config.TimeToLive;
    }
  }
  // The connection runs on a host socket and no managed network configuration is kept for it, so
  // the caller gets zeros.
  if (MnpConfig != nullptr) memset(MnpConfig, 0, sizeof(*MnpConfig));
  if (SnpMode != nullptr) {
    memset(SnpMode, 0, sizeof(*SnpMode));
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
    // The mode is a snapshot of the controller's simple network protocol. If the handle carries
    // none, the zeros from the memset stand.
    if (C.Service->Platform().BootServices()->HandleProtocol(
            C.Service->Controller(), &gEfiSimpleNetworkProtocolGuid, (VOID **)&Snp) == EFI_SUCCESS &&
        Snp != nullptr && Snp->Mode != nullptr)
      *SnpMode = *Snp->Mode;
  }
  return CopyConfig(C, C.Config, ConfigData);
}

EFI_STATUS EFIAPI TcpConfigure(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONFIG_DATA *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  TcpService &S = *C.Service;
  EFI_BOOT_SERVICES *Bs = S.Platform().BootServices();
  // Null data takes the child back to its unconfigured state: waiting tokens are aborted, the
  // connection is reset, and the path and routes go. It also succeeds on a child that was never
  // configured, and it serves TCPv6 children too.
  if (Data == nullptr) {
    S.Abort(C, EFI_ABORTED);
    S.CloseSocket(C, true);
    // The path is uninstalled while Path still holds its bytes; the next Configure clears and
    // refills that vector.
    if (C.PathInstalled) {
      Bs->UninstallMultipleProtocolInterfaces(C.Handle, &gEfiDevicePathProtocolGuid, C.Path.data(), nullptr);
      C.PathInstalled = false;
    }
    C.Configured = false;
    C.PeerFinished = false;
    C.Routes.clear();
    C.State = Tcp4StateClosed;
    return EFI_SUCCESS;
  }
  const EFI_TCP4_ACCESS_POINT &Ap = Data->AccessPoint;
  EFI_STATUS Status = CheckAccessPoint(C, Ap);
  if (EFI_ERROR(Status)) return Status;
  EFI_TCP4_OPTION Option;
  bool HasOption;
  int Fd = OpenSocket(AF_INET, Data->ControlOption, Option, HasOption);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  // Zero for the time to live or the type of service leaves the kernel's default in place.
  if (Data->TimeToLive != 0) {
    int Ttl = Data->TimeToLive;
    setsockopt(Fd, IPPROTO_IP, IP_TTL, &Ttl, sizeof(Ttl));
  }
  if (Data->TypeOfService != 0) {
    int Tos = Data->TypeOfService;
    setsockopt(Fd, IPPROTO_IP, IP_TOS, &Tos, sizeof(Tos));
  }
  // The station address is the source when the host owns it; any other (one the
  // firmware configured for itself) leaves the choice to the host's routes.
  EFI_IPv4_ADDRESS Any{};
  bool Station = !Ap.UseDefaultAddress && !IsZero(Ap.StationAddress);
  sockaddr_in Local = SocketAddress(Station ? Ap.StationAddress : Any, Ap.StationPort);
  Status = BindOrClose(Fd, Local, SocketAddress(Any, Ap.StationPort), Station);
  // BindOrClose has already closed the socket and the child has not been touched yet, so there is
  // nothing to undo.
  if (EFI_ERROR(Status)) return Status;
  Adopt(C, Fd, Option, HasOption);
  C.Config = *Data;
  // The kept configuration must not point at the caller's option record, which may be gone after
  // this call, so it points at the child's copy.
  C.Config.ControlOption = HasOption ? &C.Option : nullptr;
  IPv4_DEVICE_PATH Node{};
  Node.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {sizeof(Node), 0}};
  memcpy(Node.LocalIpAddress.Addr, &Local.sin_addr, 4);
  // The path shows the station address the caller asked for even when the socket had to fall back
  // to any address. The port is the bound one: a StationPort of 0 appears as the port the kernel
  // picked.
  if (Station) Node.LocalIpAddress = Ap.StationAddress;
  Node.RemoteIpAddress = Ap.RemoteAddress;
  Node.LocalPort = ntohs(Local.sin_port);
  Node.RemotePort = Ap.RemotePort;
  Node.Protocol = 6;
  Node.StaticIpAddress = !Ap.UseDefaultAddress;
  Node.SubnetMask = Ap.SubnetMask;
  InstallPath(C, &Node, sizeof(Node));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpRoutes(EFI_TCP4_PROTOCOL *This, BOOLEAN Delete, EFI_IPv4_ADDRESS *Subnet,
                            EFI_IPv4_ADDRESS *Mask, EFI_IPv4_ADDRESS *Gateway) {
  if (This == nullptr || Subnet == nullptr || Mask == nullptr || Gateway == nullptr)
    return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  if (C.Config.AccessPoint.UseDefaultAddress) return EFI_NO_MAPPING;
  // A route matches only when subnet, mask and gateway all agree. Adding a match is refused as a
  // duplicate; deleting it returns at once, since the erase invalidates the iterator.
  for (auto It = C.Routes.begin(); It != C.Routes.end(); ++It) {
    if (memcmp(&It->Subnet, Subnet, 4) == 0 && memcmp(&It->Mask, Mask, 4) == 0 &&
        memcmp(&It->Gateway, Gateway, 4) == 0) {
      if (!Delete) return EFI_ACCESS_DENIED;
      C.Routes.erase(It);
      return EFI_SUCCESS;
    }
  }
  if (Delete) return EFI_NOT_FOUND;
  // Kept for GetModeData and the caller's bookkeeping: the host's own routes carry the
  // connection.
  C.Routes.push_back({*Subnet, *Mask, *Gateway});
  return EFI_SUCCESS;
}

// Starts the connect of a configured child to Remote; the token completes later.
EFI_STATUS ConnectTo(TcpChild &C, const sockaddr *Remote, socklen_t Length,
                     EFI_TCP4_CONNECTION_TOKEN *Token) {
  // Errors found by these checks are returned directly and leave the token alone. Once connect has
  // been called, the function returns EFI_SUCCESS and the outcome is in the token's status.
  if (Token == nullptr || Token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  TcpService &S = *C.Service;
  if (!C.Configured) return EFI_NOT_STARTED;
  // Fd is negative after a close, a time-out or a failed asynchronous connect, so such a child is
  // refused until it is configured again.
  if (C.State != Tcp4StateClosed || C.Fd < 0 || C.Connecting != nullptr) return EFI_ACCESS_DENIED;
  int Result = connect(C.Fd, Remote, Length);
  if (Result == 0) {
    C.State = Tcp4StateEstablished;
    S.Complete(Token->CompletionToken, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  // A connect that fails at once completes the token with the error. The child keeps its socket
  // and its closed state, so the caller may try again.
  if (errno != EINPROGRESS) {
    S.Complete(Token->CompletionToken, FromErrno(errno));
    return EFI_SUCCESS;
  }
  C.State = Tcp4StateSynSent;
  C.Connecting = Token;
  EFI_BOOT_SERVICES *Bs = S.Platform().BootServices();
  UINT32 Seconds =
      C.HasOption && C.Option.ConnectionTimeout != 0 ? C.Option.ConnectionTimeout : kDefaultConnectSeconds;
  // The timer event is created on the first pending connect and reused for later ones;
  // DestroyChild closes it. If it cannot be created, the kernel's own connect limit is what ends
  // the attempt.
  if (C.ConnectTimer == nullptr)
    Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ConnectTimedOut, &C, &C.ConnectTimer);
  // Timer units are 100 ns: the default of 75 seconds becomes 750,000,000.
  if (C.ConnectTimer != nullptr) Bs->SetTimer(C.ConnectTimer, TimerRelative, (UINT64)Seconds * 10000000ull);
  // With Connecting set, this asks epoll for writability, which is how the kernel reports the end
  // of a non-blocking connect.
  S.UpdateInterest(C);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpConnect(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  // Built before ConnectTo has checked that the child is configured; the address is not used until
  // that check has passed.
  sockaddr_in Remote = SocketAddress(C.Config.AccessPoint.RemoteAddress, C.Config.AccessPoint.RemotePort);
  return ConnectTo(C, reinterpret_cast<sockaddr *>(&Remote), sizeof(Remote), Token);
}

EFI_STATUS EFIAPI TcpAccept(EFI_TCP4_PROTOCOL *This, EFI_TCP4_LISTEN_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr)
    return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  // CheckAccessPoint admits active opens only, so a configured child is never a listener and its
  // accept is denied.
  return C.Configured ? EFI_ACCESS_DENIED : EFI_NOT_STARTED;
}

// An event may belong to one waiting token at a time; with two, a signal would not tell the caller
// which of them finished. The events are compared, so a second token that shares an event is found
// as well.
bool Queued(TcpChild &C, EFI_EVENT Event) {
  if (C.Connecting != nullptr && C.Connecting->CompletionToken.Event == Event) return true;
  for (auto &T : C.Transmits) {
    if (T.Token->CompletionToken.Event == Event) return true;
  }
  for (auto *T : C.Receives) {
    if (T->CompletionToken.Event == Event) return true;
  }
  return false;
}

EFI_STATUS EFIAPI TcpTransmit(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.TxData == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  // Step trusts the fragment table and counts sent bytes against DataLength, so a mismatch has to
  // be stopped here.
  if (!FragmentsValid(Tx->DataLength, Tx->FragmentCount, Tx->FragmentTable)) return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  // CloseWait is allowed because a peer that finished sending can still receive.
  if (C.Fd < 0 || (C.State != Tcp4StateEstablished && C.State != Tcp4StateCloseWait))
    return EFI_ACCESS_DENIED;
  if (Queued(C, Token->CompletionToken.Event)) return EFI_ACCESS_DENIED;
  // The second value counts the bytes the socket has taken so far; Step resumes from it after a
  // partial send.
  C.Transmits.push_back({Token, 0});
  // Sending is tried at once, so the token may be complete and its event signalled before this
  // call returns. A send error shows in the token, not in the return value.
  C.Service->Step(C);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpReceive(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.RxData == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  // A zero-length receive is refused because recvmsg would return 0 for it, which Step reads as
  // the peer's end of stream.
  if (Rx->DataLength == 0 || !FragmentsValid(Rx->DataLength, Rx->FragmentCount, Rx->FragmentTable))
    return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  // Once the peer has finished and no receive waits, the end is returned directly and the token is
  // neither queued nor signalled.
  if (C.PeerFinished && C.Receives.empty()) return EFI_CONNECTION_FIN;
  if (C.Fd < 0 || C.State == Tcp4StateClosed || C.State == Tcp4StateSynSent) return EFI_ACCESS_DENIED;
  if (Queued(C, Token->CompletionToken.Event)) return EFI_ACCESS_DENIED;
  C.Receives.push_back(Token);
  C.Service->Step(C);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpClose(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CLOSE_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr)
    return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  if (C.Fd < 0) return EFI_ACCESS_DENIED;
  TcpService &S = *C.Service;
  // The order matters for a graceful close: Step gives the socket the data it can take, Abort then
  // ends the tokens that are left, and the socket is closed last. The kernel delivers what it
  // accepted in the background, so the close token completes right away.
  if (!Token->AbortOnClose) S.Step(C);  // hand the socket what it can still take
  S.Abort(C, EFI_ABORTED);
  S.CloseSocket(C, Token->AbortOnClose);
  // The child stays configured but has no socket; a second close is denied until a null Configure
  // and a new configuration.
  C.State = Tcp4StateClosed;
  S.Complete(Token->CompletionToken, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpCancel(EFI_TCP4_PROTOCOL *This, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  TcpService &S = *C.Service;
  if (Token == nullptr) {
    S.Abort(C, EFI_ABORTED);
    S.UpdateInterest(C);
    return EFI_SUCCESS;
  }
  // Tokens are recognised by the address of their completion record, not by their event.
  // Cancelling a connect also closes the socket, as the attempt cannot be withdrawn from the
  // kernel in any other way here.
  if (C.Connecting != nullptr && &C.Connecting->CompletionToken == Token) {
    C.Connecting = nullptr;
    S.CloseSocket(C, true);
    C.State = Tcp4StateClosed;
    S.Complete(*Token, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  for (auto It = C.Transmits.begin(); It != C.Transmits.end(); ++It) {
    if (&It->Token->CompletionToken == Token) {
      // The entry leaves the queue before its event is signalled, so a notification function that
      // calls back in does not find it. Bytes the socket already took stay sent.
      C.Transmits.erase(It);
      S.Complete(*Token, EFI_ABORTED);
      // If that was the last transmit, the socket is no longer watched for writability.
      S.UpdateInterest(C);
      return EFI_SUCCESS;
    }
  }
  for (auto It = C.Receives.begin(); It != C.Receives.end(); ++It) {
    if (&(*It)->CompletionToken == Token) {
      C.Receives.erase(It);
      S.Complete(*Token, EFI_ABORTED);
      S.UpdateInterest(C);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI TcpPoll(EFI_TCP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  // Success means that fewer tokens wait than before. A send that moved only part of its data
  // leaves the count unchanged and gives EFI_NOT_READY.
  size_t Before = Pending(C);
  C.Service->Step(C);
  return Pending(C) < Before ? EFI_SUCCESS : EFI_NOT_READY;
}

// TCPv6: the child's TCPv4 record does the socket work; these members set it up for
// AF_INET6 and report in the TCPv6 shapes.
// The TCPv6 records have the TCPv4 layouts, so the engine takes them as they are.
static_assert(sizeof(EFI_TCP6_IO_TOKEN) == sizeof(EFI_TCP4_IO_TOKEN));
static_assert(sizeof(EFI_TCP6_CLOSE_TOKEN) == sizeof(EFI_TCP4_CLOSE_TOKEN));
static_assert(offsetof(EFI_TCP6_CLOSE_TOKEN, AbortOnClose) == offsetof(EFI_TCP4_CLOSE_TOKEN, AbortOnClose));
static_assert(sizeof(EFI_TCP6_OPTION) == sizeof(EFI_TCP4_OPTION));
static_assert(offsetof(EFI_TCP6_RECEIVE_DATA, FragmentTable) ==
              offsetof(EFI_TCP4_RECEIVE_DATA, FragmentTable));
static_assert(offsetof(EFI_TCP6_TRANSMIT_DATA, FragmentTable) ==
              offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable));
// Tcp6GetModeData has the TCPv4 member store its state straight into the caller's TCPv6 variable,
// so the numbers have to agree.
static_assert((UINT32)Tcp6StateCloseWait == (UINT32)Tcp4StateCloseWait);
// Reads one family's record as the other's; the layout assertions above are what justify it. A
// null pointer stays null, so the TCPv4 checks for missing tokens still work.
template <typename To, typename From>
To *As(From *Record) {
  return reinterpret_cast<To *>(Record);
}

TcpChild &Child6(EFI_TCP6_PROTOCOL *This) {
  return *reinterpret_cast<TcpChild *>(reinterpret_cast<uint8_t *>(This) - offsetof(TcpChild, Protocol6));
}

sockaddr_in6 SocketAddress6(const EFI_IPv6_ADDRESS &A, UINT16 Port) {
  sockaddr_in6 Address{};
  Address.sin6_family = AF_INET6;
  memcpy(&Address.sin6_addr, A.Addr, 16);
  Address.sin6_port = htons(Port);
  return Address;
}

// Counts the one bits of the mask, which is the prefix length as long as they are contiguous:
// eight bytes of 0xFF followed by zeros give 64.
uint8_t PrefixOf(const sockaddr_in6 *Mask) {
  uint8_t Bits = 0;
  for (int I = 0; I < 16; I++) Bits += (uint8_t)__builtin_popcount(Mask->sin6_addr.s6_addr[I]);
  return Bits;
}

// The host's IPv6 addresses and routes, as the IPv6 mode data lists them (pool the
// caller frees).
void HostIpv6(host::Platform &P, EFI_IP6_MODE_DATA &Mode) {
  std::vector<EFI_IP6_ADDRESS_INFO> Addresses;
  ifaddrs *List = nullptr;
  if (getifaddrs(&List) == 0) {
    for (ifaddrs *I = List; I != nullptr; I = I->ifa_next) {
      // getifaddrs lists interfaces without an address with a null ifa_addr, so that is tested
      // before the family.
      if (I->ifa_addr == nullptr || I->ifa_addr->sa_family != AF_INET6) continue;
      EFI_IP6_ADDRESS_INFO Info{};
      memcpy(Info.Address.Addr, &reinterpret_cast<sockaddr_in6 *>(I->ifa_addr)->sin6_addr, 16);
      Info.PrefixLength =
          I->ifa_netmask != nullptr ? PrefixOf(reinterpret_cast<sockaddr_in6 *>(I->ifa_netmask)) : 128;
      Addresses.push_back(Info);
    }
    freeifaddrs(List);
  }
  std::vector<EFI_IP6_ROUTE_TABLE> Routes;
  if (FILE *F = fopen("/proc/net/ipv6_route", "r")) {
    // Addresses in this table are 32 hex digits without colons; the extra byte holds the
    // terminator.
    char Dest[33], Src[33], Hop[33];
    unsigned DestLength = 0, SrcLength = 0;
    // The five trailing fields are skipped and do not count, so a full line gives 5; the end of
    // the file or a malformed line ends the loop.
    while (fscanf(F, "%32s %x %32s %x %32s %*s %*s %*s %*s %*s", Dest, &DestLength, Src, &SrcLength, Hop) ==
           5) {
      EFI_IP6_ROUTE_TABLE Route{};
      for (int I = 0; I < 16; I++) {
        unsigned Byte = 0;
        // Takes two digits per byte: text beginning "fe80" gives 0xFE for index 0 and 0x80 for
        // index 1.
        sscanf(Dest + 2 * I, "%2x", &Byte);
        Route.Destination.Addr[I] = (uint8_t)Byte;
        sscanf(Hop + 2 * I, "%2x", &Byte);
        Route.Gateway.Addr[I] = (uint8_t)Byte;
      }
      Route.PrefixLength = (uint8_t)(DestLength > 128 ? 128 : DestLength);
      Routes.push_back(Route);
    }
    fclose(F);
  }
  if (!Addresses.empty()) {
    Mode.AddressList =
        static_cast<EFI_IP6_ADDRESS_INFO *>(P.AllocatePool(Addresses.size() * sizeof(Addresses[0])));
    // The count is set only when the allocation worked. Otherwise the caller's zeroed record still
    // says that there are no addresses; the routes below follow the same rule.
    if (Mode.AddressList != nullptr) {
      memcpy(Mode.AddressList, Addresses.data(), Addresses.size() * sizeof(Addresses[0]));
      Mode.AddressCount = (UINT32)Addresses.size();
    }
  }
  if (!Routes.empty()) {
    Mode.RouteTable = static_cast<EFI_IP6_ROUTE_TABLE *>(P.AllocatePool(Routes.size() * sizeof(Routes[0])));
    if (Mode.RouteTable != nullptr) {
      memcpy(Mode.RouteTable, Routes.data(), Routes.size() * sizeof(Routes[0]));
      Mode.RouteCount = (UINT32)Routes.size();
    }
  }
}

EFI_STATUS EFIAPI Tcp6GetModeData(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_STATE *State,
                                  EFI_TCP6_CONFIG_DATA *ConfigData, EFI_IP6_MODE_DATA *Ip6Mode,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfig,
                                  EFI_SIMPLE_NETWORK_MODE *SnpMode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = Child6(This);
  // The TCPv4 member fills the outputs both families share. It gets no configuration buffer, so it
  // does not fail for an unconfigured child; CopyConfig makes that decision at the end with the
  // TCPv6 record.
  EFI_STATUS Status =
      TcpGetModeData(&C.Protocol, As<EFI_TCP4_CONNECTION_STATE>(State), nullptr, nullptr, MnpConfig, SnpMode);
  if (EFI_ERROR(Status)) return Status;
  if (Ip6Mode != nullptr) {
    memset(Ip6Mode, 0, sizeof(*Ip6Mode));
    Ip6Mode->IsStarted = C.Configured;
    Ip6Mode->IsConfigured = C.Configured;
    Ip6Mode->MaxPacketSize = 1440;
    if (C.Configured) {
      Ip6Mode->ConfigData.DefaultProtocol = 6;
      Ip6Mode->ConfigData.DestinationAddress = C.Config6.AccessPoint.RemoteAddress;
      Ip6Mode->ConfigData.StationAddress = C.Config6.AccessPoint.StationAddress;
      // The source the host chose, once the socket has one.
      sockaddr_in6 Local{};
      socklen_t Length = sizeof(Local);
      // If the socket is closed or still bound to the unspecified address, the configured station
      // address stays in the answer.
      if (C.Fd >= 0 && getsockname(C.Fd, reinterpret_cast<sockaddr *>(&Local), &Length) == 0 &&
          !IN6_IS_ADDR_UNSPECIFIED(&Local.sin6_addr))
        memcpy(Ip6Mode->ConfigData.StationAddress.Addr, &Local.sin6_addr, 16);
      Ip6Mode->ConfigData.TrafficClass = C.Config6.TrafficClass;
      Ip6Mode->ConfigData.HopLimit = C.Config6.HopLimit;
      HostIpv6(C.Service->Platform(), *Ip6Mode);
    }
  }
  return CopyConfig(C, C.Config6, ConfigData);
}

EFI_STATUS EFIAPI Tcp6Configure(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = Child6(This);
  if (Data == nullptr) return TcpConfigure(&C.Protocol, nullptr);
  const EFI_TCP6_ACCESS_POINT &Ap = Data->AccessPoint;
  EFI_STATUS Status = CheckAccessPoint(C, Ap);
  if (EFI_ERROR(Status)) return Status;
  EFI_TCP4_OPTION Option;
  bool HasOption;
  int Fd = OpenSocket(AF_INET6, As<EFI_TCP4_OPTION>(Data->ControlOption), Option, HasOption);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  if (Data->HopLimit != 0) {
    int Hops = Data->HopLimit;
    setsockopt(Fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &Hops, sizeof(Hops));
  }
  EFI_IPv6_ADDRESS Any{};
  // Unlike the TCPv4 twin, this looks at no default-address flag: an all-zero station address
  // alone leaves the source to the host.
  bool Station = !IsZero(Ap.StationAddress);
  sockaddr_in6 Local = SocketAddress6(Station ? Ap.StationAddress : Any, Ap.StationPort);
  Status = BindOrClose(Fd, Local, SocketAddress6(Any, Ap.StationPort), Station);
  if (EFI_ERROR(Status)) return Status;
  Adopt(C, Fd, Option, HasOption);
  C.Config6 = *Data;
  // The option copy is kept in the TCPv4 layout, so its address is cast back for the TCPv6 record.
  C.Config6.ControlOption = HasOption ? As<EFI_TCP6_OPTION>(&C.Option) : nullptr;
  IPv6_DEVICE_PATH Node{};
  Node.Header = {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, {sizeof(Node), 0}};
  memcpy(Node.LocalIpAddress.Addr, &Local.sin6_addr, 16);
  // As for TCPv4, the path names the requested station address, with the port that was really
  // bound.
  if (Station) Node.LocalIpAddress = Ap.StationAddress;
  Node.RemoteIpAddress = Ap.RemoteAddress;
  Node.LocalPort = ntohs(Local.sin6_port);
  Node.RemotePort = Ap.RemotePort;
  Node.Protocol = 6;
  InstallPath(C, &Node, sizeof(Node));
  return EFI_SUCCESS;
}

// Not done through Tcp6Forward, because the peer comes from Config6 and needs an IPv6 socket
// address. A null token is caught in ConnectTo.
EFI_STATUS EFIAPI Tcp6Connect(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TcpChild &C = Child6(This);
  sockaddr_in6 Remote = SocketAddress6(C.Config6.AccessPoint.RemoteAddress, C.Config6.AccessPoint.RemotePort);
  return ConnectTo(C, reinterpret_cast<sockaddr *>(&Remote), sizeof(Remote),
                   As<EFI_TCP4_CONNECTION_TOKEN>(Token));
}
// A TCPv6 member done by its TCPv4 twin, the token taken as the TCPv4 record it matches.
template <class Token6, class Token4, EFI_STATUS(EFIAPI *Member)(EFI_TCP4_PROTOCOL *, Token4 *)>
EFI_STATUS EFIAPI Tcp6Forward(EFI_TCP6_PROTOCOL *This, Token6 *Token) {
  // Member is a template argument, so each instance is a plain function that fits a slot of the
  // protocol table.
  return This == nullptr ? EFI_INVALID_PARAMETER : Member(&Child6(This).Protocol, As<Token4>(Token));
}
EFI_STATUS EFIAPI Tcp6Poll(EFI_TCP6_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : TcpPoll(&Child6(This).Protocol);
}

EFI_STATUS EFIAPI Binding6Create(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  // The service pointer lies directly behind the protocol in the Binding record, so This + 1 steps
  // over the protocol onto it.
  return reinterpret_cast<TcpService **>(This + 1)[0]->CreateChild(Handle, true);
}

EFI_STATUS EFIAPI BindingCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<TcpService **>(This + 1)[0]->CreateChild(Handle);
}

// Serves both bindings: DestroyChild finds the child by handle and learns its family from the
// child itself.
EFI_STATUS EFIAPI BindingDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<TcpService **>(This + 1)[0]->DestroyChild(Handle);
}

}  // namespace

TcpService::TcpService(host::Platform &P, EFI_HANDLE Controller)
    : P_(P),
      Controller_(Controller),
      Binding_{{BindingCreate, BindingDestroy}, this},
      Binding6_{{Binding6Create, BindingDestroy}, this} {
  // The binding members find the service at This + 1; padding or a member in between would break
  // them.
  static_assert(offsetof(Binding, Self) == sizeof(EFI_SERVICE_BINDING_PROTOCOL));
}

TcpService::~TcpService() {
  // Children go first, as closing their sockets still uses the epoll descriptor. DestroyChild
  // removes the front entry on success; without the break, a child that is refused would stay in
  // front and the loop would not end.
  while (!Children_.empty()) {
    if (EFI_ERROR(DestroyChild(Children_.front()->Handle))) break;  // still held by a consumer
  }
  if (Installed_) {
    P_.BootServices()->UninstallMultipleProtocolInterfaces(
        Controller_, &gEfiTcp4ServiceBindingProtocolGuid, &Binding_.Protocol,
        &gEfiTcp6ServiceBindingProtocolGuid, &Binding6_.Protocol, nullptr);
  }
  if (Epoll_ >= 0) {
    // The watch is removed before the descriptor is closed, because its callback holds a pointer
    // to this service and the descriptor number could be reused.
    P_.UnwatchDescriptor(Epoll_);
    close(Epoll_);
  }
}

EFI_STATUS TcpService::Install() {
  Epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (Epoll_ < 0) return EFI_OUT_OF_RESOURCES;
  // An epoll descriptor is itself readable when a socket in it is ready, so the platform needs to
  // watch just this one for all children.
  P_.WatchDescriptor(Epoll_, [this]() { Step(); });
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Controller_, &gEfiTcp4ServiceBindingProtocolGuid, &Binding_.Protocol,
      &gEfiTcp6ServiceBindingProtocolGuid, &Binding6_.Protocol, nullptr);
  Installed_ = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS TcpService::CreateChild(EFI_HANDLE *Handle, bool V6) {
  // The child lives on the heap because its address has to stay fixed: the installed protocol, the
  // timer context and the epoll entry point into it while Children_ may move its elements.
  auto C = std::make_unique<TcpChild>();
  C->Protocol = {TcpGetModeData, TcpConfigure, TcpRoutes, TcpConnect, TcpAccept,
                 TcpTransmit,    TcpReceive,   TcpClose,  TcpCancel,  TcpPoll};
  C->Protocol6 = {Tcp6GetModeData,
                  Tcp6Configure,
                  Tcp6Connect,
                  Tcp6Forward<EFI_TCP6_LISTEN_TOKEN, EFI_TCP4_LISTEN_TOKEN, TcpAccept>,
                  Tcp6Forward<EFI_TCP6_IO_TOKEN, EFI_TCP4_IO_TOKEN, TcpTransmit>,
                  Tcp6Forward<EFI_TCP6_IO_TOKEN, EFI_TCP4_IO_TOKEN, TcpReceive>,
                  Tcp6Forward<EFI_TCP6_CLOSE_TOKEN, EFI_TCP4_CLOSE_TOKEN, TcpClose>,
                  Tcp6Forward<EFI_TCP6_COMPLETION_TOKEN, EFI_TCP4_COMPLETION_TOKEN, TcpCancel>,
                  Tcp6Poll};
  C->V6 = V6;
  C->Service = this;
  // A null handle makes the install create a new one; otherwise the protocol is added to the
  // handle given.
  C->Handle = *Handle;
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &C->Handle, V6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid,
      V6 ? static_cast<void *>(&C->Protocol6) : static_cast<void *>(&C->Protocol), nullptr);
  // On failure the child is freed on return and the caller's handle is left as it was.
  if (EFI_ERROR(Status)) return Status;
  *Handle = C->Handle;
  Children_.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS TcpService::DestroyChild(EFI_HANDLE Handle) {
  for (auto It = Children_.begin(); It != Children_.end(); ++It) {
    TcpChild &C = **It;
    if (C.Handle != Handle) continue;
    // The uninstall below can make a driver stop and destroy this same child from within. That
    // nested call is answered with success and leaves the work to the outer one.
    if (C.Destroying) return EFI_SUCCESS;
    EFI_BOOT_SERVICES *Bs = P_.BootServices();
    C.Destroying = true;
    // The protocol is removed before anything else is torn down, so a refusal leaves the child and
    // its connection as they were.
    EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(
        C.Handle, C.V6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid,
        C.V6 ? static_cast<void *>(&C.Protocol6) : static_cast<void *>(&C.Protocol), nullptr);
    C.Destroying = false;
    if (EFI_ERROR(Status)) return Status;  // still open by a consumer
    Abort(C, EFI_ABORTED);
    CloseSocket(C, true);
    if (C.PathInstalled)
      Bs->UninstallMultipleProtocolInterfaces(C.Handle, &gEfiDevicePathProtocolGuid, C.Path.data(), nullptr);
    // The timer's context is the child, so the event has to go before the erase frees it.
    if (C.ConnectTimer != nullptr) Bs->CloseEvent(C.ConnectTimer);
    Children_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

void TcpService::Complete(EFI_TCP4_COMPLETION_TOKEN &Token, EFI_STATUS Status) {
  // The status is stored before the signal because a notification function may run inside
  // SignalEvent and read it. The token is not touched afterwards, since the caller may already
  // have reused or freed it.
  Token.Status = Status;
  P_.BootServices()->SignalEvent(Token.Event);
  P_.NoteTraffic();
}

// Ends the waiting connect, then the transmits, then the receives, each group in queue order. A
// token is taken off the child before it completes, and the front is read anew each time, because
// a notification function may change the queues. The socket and the state are left to the callers.
void TcpService::Abort(TcpChild &C, EFI_STATUS Status) {
  if (C.Connecting != nullptr) {
    EFI_TCP4_CONNECTION_TOKEN *Token = C.Connecting;
    C.Connecting = nullptr;
    if (C.ConnectTimer != nullptr) P_.BootServices()->SetTimer(C.ConnectTimer, TimerCancel, 0);
    Complete(Token->CompletionToken, Status);
  }
  while (!C.Transmits.empty()) {
    EFI_TCP4_IO_TOKEN *Token = C.Transmits.front().Token;
    C.Transmits.pop_front();
    Complete(Token->CompletionToken, Status);
  }
  while (!C.Receives.empty()) {
    EFI_TCP4_IO_TOKEN *Token = C.Receives.front();
    C.Receives.pop_front();
    Complete(Token->CompletionToken, Status);
  }
}

void TcpService::CloseSocket(TcpChild &C, bool Reset) {
  // Makes a repeated close harmless; the value -1 is what the other members take as having no
  // socket.
  if (C.Fd < 0) return;
  // Fails without effect when the socket is not registered, which is normal for a child with no
  // tokens waiting.
  epoll_ctl(Epoll_, EPOLL_CTL_DEL, C.Fd, nullptr);
  if (Reset) {
    // SO_LINGER with a zero time: close sends a reset and drops what was not sent.
    linger Linger{1, 0};
    setsockopt(C.Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
  } else {
    // Ends the sending side in order: the peer receives the queued data and then the end of the
    // stream.
    shutdown(C.Fd, SHUT_WR);
  }
  close(C.Fd);
  C.Fd = -1;
  if (C.ConnectTimer != nullptr) P_.BootServices()->SetTimer(C.ConnectTimer, TimerCancel, 0);
}

void TcpService::UpdateInterest(TcpChild &C) {
  if (C.Fd < 0) return;
  uint32_t Events = 0;
  // Called after the queues change, this derives the wanted events afresh from the tokens: a
  // connect or a transmit needs writability, a receive needs data or the peer's end.
  if (C.Connecting != nullptr || !C.Transmits.empty()) Events |= EPOLLOUT;
  if (!C.Receives.empty()) Events |= EPOLLIN | EPOLLRDHUP;
  epoll_event Event{};
  Event.events = Events;
  Event.data.ptr = &C;
  // No token waits: the socket is left out, so that a reset or an end it reports does
  // not keep the watch busy.
  if (Events == 0) {
    epoll_ctl(Epoll_, EPOLL_CTL_DEL, C.Fd, nullptr);
    return;
  }
  // The change fails for a socket that is not registered yet, or was taken out above; then it is
  // added.
  if (epoll_ctl(Epoll_, EPOLL_CTL_MOD, C.Fd, &Event) != 0) epoll_ctl(Epoll_, EPOLL_CTL_ADD, C.Fd, &Event);
}

void TcpService::Step() {
  epoll_event Events[16];
  // The zero time-out keeps this from blocking. The events only say that some socket is ready;
  // each child is then stepped, whichever one caused it.
  while (epoll_wait(Epoll_, Events, 16, 0) > 0) {
    bool Progress = false;
    for (auto &C : Children_) {
      size_t Before = Pending(*C);
      Step(*C);
      if (Pending(*C) != Before) Progress = true;
    }
    // Readiness is reported again while it lasts, so a round that completed no token has to end
    // the loop, or it could spin. Unfinished work remains registered and triggers the watch again.
    if (!Progress) break;
  }
}

// Does what a child can do without blocking: finish a connect, send queued data, fill queued
// receives, then renew the epoll registration. Notification functions may run at each Complete, so
// the loops look at the socket and the queue again on every pass.
void TcpService::Step(TcpChild &C) {
  if (C.Fd < 0) return;
  if (C.Connecting != nullptr) {
    pollfd Fd{C.Fd, POLLOUT, 0};
    // Not writable yet means that the handshake is still running. Both success and failure make
    // the socket ready.
    if (poll(&Fd, 1, 0) <= 0) {
      UpdateInterest(C);
      return;
    }
    int Error = 0;
    socklen_t Length = sizeof(Error);
    // SO_ERROR holds the outcome of the asynchronous connect; zero means connected.
    getsockopt(C.Fd, SOL_SOCKET, SO_ERROR, &Error, &Length);
    EFI_TCP4_CONNECTION_TOKEN *Token = C.Connecting;
    C.Connecting = nullptr;
    if (C.ConnectTimer != nullptr) P_.BootServices()->SetTimer(C.ConnectTimer, TimerCancel, 0);
    if (Error == 0) {
      // Control goes on to the queues below, so tokens queued during the completion are served in
      // the same step.
      C.State = Tcp4StateEstablished;
      Complete(Token->CompletionToken, EFI_SUCCESS);
    } else {
      CloseSocket(C, true);
      C.State = Tcp4StateClosed;
      Complete(Token->CompletionToken, FromErrno(Error));
      return;
    }
  }
  while (!C.Transmits.empty() && C.Fd >= 0) {
    TcpChild::Transmit &T = C.Transmits.front();
    EFI_TCP4_TRANSMIT_DATA *Tx = T.Token->Packet.TxData;
    iovec Parts[64];
    int Count = 0;
    // Skips what earlier sends took. With fragments of 100 and 200 bytes and 150 sent, the first
    // is passed over with 50 left to skip, and the second is sent from offset 50 with 150 bytes to
    // go.
    size_t Skip = T.Sent;
    // At most 64 pieces go into one call; a longer table is continued in the next round, since
    // Sent is still below DataLength.
    for (UINT32 Index = 0; Index < Tx->FragmentCount && Count < 64; Index++) {
      size_t Length = Tx->FragmentTable[Index].FragmentLength;
      if (Skip >= Length) {
        Skip -= Length;
        continue;
      }
      Parts[Count++] = {static_cast<uint8_t *>(Tx->FragmentTable[Index].FragmentBuffer) + Skip,
                        Length - Skip};
      Skip = 0;
    }
    // There is nothing left to send, as for a transmit of length zero, so the token completes
    // without a call to the socket.
    if (Count == 0) {
      EFI_TCP4_IO_TOKEN *Token = T.Token;
      C.Transmits.pop_front();
      Complete(Token->CompletionToken, EFI_SUCCESS);
      continue;
    }
    msghdr Message{};
    Message.msg_iov = Parts;
    Message.msg_iovlen = Count;
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that would end the
    // process by default.
    ssize_t Sent = sendmsg(C.Fd, &Message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Sent < 0 && errno == EINTR) continue;
    // The socket buffer is full. The token stays in front with its count, and UpdateInterest asks
    // for writability.
    if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (Sent < 0) {
      EFI_STATUS Status = FromErrno(errno);
      if (Status == EFI_CONNECTION_RESET) C.State = Tcp4StateClosed;
      // A send error ends the receives as well as the transmits.
      Abort(C, Status);
      return;
    }
    T.Sent += (size_t)Sent;
    if (T.Sent >= Tx->DataLength) {
      // The token pointer is copied first because T refers into the queue and is invalid after the
      // pop.
      EFI_TCP4_IO_TOKEN *Token = T.Token;
      C.Transmits.pop_front();
      Complete(Token->CompletionToken, EFI_SUCCESS);
    }
  }
  while (!C.Receives.empty() && C.Fd >= 0) {
    EFI_TCP4_IO_TOKEN *Token = C.Receives.front();
    EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
    // After the peer's end, the receives still queued finish with EFI_CONNECTION_FIN without
    // another read.
    if (C.PeerFinished) {
      C.Receives.pop_front();
      Complete(Token->CompletionToken, EFI_CONNECTION_FIN);
      continue;
    }
    iovec Parts[64];
    int Count = 0;
    for (UINT32 Index = 0; Index < Rx->FragmentCount && Count < 64; Index++) {
      if (Rx->FragmentTable[Index].FragmentLength == 0) continue;
      Parts[Count++] = {Rx->FragmentTable[Index].FragmentBuffer, Rx->FragmentTable[Index].FragmentLength};
    }
    msghdr Message{};
    Message.msg_iov = Parts;
    Message.msg_iovlen = Count;
    // Takes whatever has arrived, so a receive may complete with less than it asked for. Data
    // beyond the buffers waits in the socket for the next token.
    ssize_t Got = recvmsg(C.Fd, &Message, MSG_DONTWAIT);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The result is final for this token, whether data, end or error, so it leaves the queue
    // before it is completed.
    C.Receives.pop_front();
    if (Got < 0) {
      EFI_STATUS Status = FromErrno(errno);
      Complete(Token->CompletionToken, Status);
      // A reset ends the other tokens too; a different error costs only this one, and the loop
      // goes on.
      if (Status == EFI_CONNECTION_RESET) {
        C.State = Tcp4StateClosed;
        Abort(C, Status);
        return;
      }
      continue;
    }
    // The buffers are not empty, so 0 bytes mean that the peer finished sending. Transmits are
    // still accepted in this state.
    if (Got == 0) {
      C.PeerFinished = true;
      C.State = Tcp4StateCloseWait;
      Complete(Token->CompletionToken, EFI_CONNECTION_FIN);
      continue;
    }
    // The fragments say how much of each was filled.
    size_t Left = (size_t)Got;
    Rx->DataLength = (UINT32)Got;
    // The caller's lengths are overwritten with what was filled: 130 bytes received into fragments
    // of 100 and 200 leave lengths of 100 and 30, and a DataLength of 130.
    for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
      UINT32 Used = Left < Rx->FragmentTable[Index].FragmentLength ? (UINT32)Left
                                                                   : Rx->FragmentTable[Index].FragmentLength;
      Rx->FragmentTable[Index].FragmentLength = Used;
      Left -= Used;
    }
    Rx->UrgentFlag = FALSE;
    Complete(Token->CompletionToken, EFI_SUCCESS);
  }
  // The queues may have emptied or grown during this step, so the registration is brought in line
  // last.
  UpdateInterest(C);
}

}  // namespace host_network
