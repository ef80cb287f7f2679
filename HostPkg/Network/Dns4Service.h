// DNSv4 over the host's UDP sockets: a service binding on a controller whose children
// send A queries to the first configured server (port 53) and complete HostNameToIp
// tokens from the answer, retrying after RetryInterval seconds RetryCount times.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Dns4.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace host_network {

class Dns4Service;

struct Dns4Child {
  EFI_DNS4_PROTOCOL Protocol;  // first
  Dns4Service *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_DNS4_CONFIG_DATA Config{};
  std::vector<EFI_IPv4_ADDRESS> Servers;
  int Fd = -1;
  struct Query {
    EFI_DNS4_COMPLETION_TOKEN *Token;
    uint16_t Id;
    std::vector<uint8_t> Message;
    UINT32 Left;  // retries left
    EFI_EVENT Timer;
    Dns4Child *Owner;
    bool Reverse = false;  // a PTR query of IpToHostName
  };
  std::list<Query> Queries;
};

class Dns4Service {
 public:
  Dns4Service(host::Platform &P, EFI_HANDLE Controller);
  ~Dns4Service();
  EFI_STATUS Install();
  EFI_STATUS CreateChild(EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);

  void Step(Dns4Child &C);
  void Finish(Dns4Child &C, std::list<Dns4Child::Query>::iterator Q, EFI_STATUS Status, VOID *Data);
  EFI_STATUS StartQuery(Dns4Child &C, const std::string &Name, uint16_t Type,
                        EFI_DNS4_COMPLETION_TOKEN *Token);
  void Send(Dns4Child::Query &Q);
  void CloseSocket(Dns4Child &C);
  host::Platform &Platform() { return P_; }

 private:
  host::Platform &P_;
  EFI_HANDLE Controller_;
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    Dns4Service *Self;
  } Binding_;
  bool Installed_ = false;
  std::list<std::unique_ptr<Dns4Child>> Children_;
};

}  // namespace host_network
