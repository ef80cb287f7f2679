// TCPv4 and TCPv6 over the host's sockets: service bindings on a controller whose
// children are EFI_TCP4_PROTOCOL or EFI_TCP6_PROTOCOL instances, each one non-blocking
// socket of the process's network namespace. Tokens complete from the platform's poll points: a connect when
// the socket connects (or fails, or its time-out runs out), a transmit when the socket took every byte, a
// receive when one byte or more arrived (a FIN gives EFI_CONNECTION_FIN, a reset EFI_CONNECTION_RESET). A
// close with AbortOnClose ends the connection with a reset.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/ServiceBinding.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Ip6ModeData.h>
#include <Protocol/Tcp6.h>

#include <deque>
#include <list>
#include <memory>
#include <vector>

namespace host_network {

class TcpService;

struct TcpChild {
  EFI_TCP4_PROTOCOL Protocol;  // first: members find the child from This
  TcpService *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  int Fd = -1;
  bool Configured = false;
  EFI_TCP4_CONNECTION_STATE State = Tcp4StateClosed;
  EFI_TCP4_CONFIG_DATA Config{};
  EFI_TCP4_OPTION Option{};
  bool HasOption = false;
  bool PeerFinished = false;  // a FIN was read: later receives end at once
  std::vector<uint8_t> Path;  // the child's device path (controller + IPv4 node)
  bool PathInstalled = false;
  // Set while DestroyChild uninstalls the protocol: a consumer's Stop that destroys the
  // child it held open meets the destruction already under way.
  bool Destroying = false;
  EFI_TCP4_CONNECTION_TOKEN *Connecting = nullptr;
  EFI_EVENT ConnectTimer = nullptr;
  struct Transmit {
    EFI_TCP4_IO_TOKEN *Token;
    size_t Sent;
  };
  std::deque<Transmit> Transmits;
  std::deque<EFI_TCP4_IO_TOKEN *> Receives;
  struct Route {
    EFI_IPv4_ADDRESS Subnet, Mask, Gateway;
  };
  std::vector<Route> Routes;
  // A TCPv6 child: the members below serve it, the TCPv4 record above is its engine.
  bool V6 = false;
  EFI_TCP6_PROTOCOL Protocol6{};
  EFI_TCP6_CONFIG_DATA Config6{};
};

class TcpService {
 public:
  // Installs the service binding on Controller, whose device path is ControllerPath
  // (children append an IPv4 node to it).
  TcpService(host::Platform &P, EFI_HANDLE Controller);
  ~TcpService();
  EFI_STATUS Install();

  EFI_STATUS CreateChild(EFI_HANDLE *Handle, bool V6 = false);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);
  size_t Children() const { return Children_.size(); }

  // One pass over every child's socket: completes what can be completed.
  void Step();
  void Step(TcpChild &C);
  void Complete(EFI_TCP4_COMPLETION_TOKEN &Token, EFI_STATUS Status);
  void Abort(TcpChild &C, EFI_STATUS Status);
  void CloseSocket(TcpChild &C, bool Reset);
  void UpdateInterest(TcpChild &C);
  host::Platform &Platform() { return P_; }
  EFI_HANDLE Controller() const { return Controller_; }

 private:
  host::Platform &P_;
  EFI_HANDLE Controller_;
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    TcpService *Self;
  } Binding_, Binding6_;
  int Epoll_ = -1;
  bool Installed_ = false;
  std::list<std::unique_ptr<TcpChild>> Children_;
};

}  // namespace host_network
