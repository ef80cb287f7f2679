// DNSv6 over the host's UDP sockets: a service binding on a controller whose children
// send AAAA queries to the first configured server (port 53) and complete HostNameToIp
// tokens from the answer, retrying after RetryInterval seconds RetryCount times.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Dns6.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace host_network {

class Dns6Service;

struct Dns6Child {
  EFI_DNS6_PROTOCOL Protocol;  // first
  Dns6Service *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_DNS6_CONFIG_DATA Config{};
  std::vector<EFI_IPv6_ADDRESS> Servers;
  int Fd = -1;
  struct Query {
    EFI_DNS6_COMPLETION_TOKEN *Token;
    uint16_t Id;
    std::vector<uint8_t> Message;
    UINT32 Left;  // retries left
    EFI_EVENT Timer;
    Dns6Child *Owner;
  };
  std::list<Query> Queries;
};

class Dns6Service {
 public:
  Dns6Service(host::Platform &P, EFI_HANDLE Controller);
  ~Dns6Service();
  EFI_STATUS Install();
  EFI_STATUS CreateChild(EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);

  void Step(Dns6Child &C);
  void Finish(Dns6Child &C, std::list<Dns6Child::Query>::iterator Q, EFI_STATUS Status,
              DNS6_HOST_TO_ADDR_DATA *Data);
  void Send(Dns6Child::Query &Q);
  void CloseSocket(Dns6Child &C);
  host::Platform &Platform() { return P_; }

 private:
  host::Platform &P_;
  EFI_HANDLE Controller_;
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    Dns6Service *Self;
  } Binding_;
  bool Installed_ = false;
  std::list<std::unique_ptr<Dns6Child>> Children_;
};

}  // namespace host_network
