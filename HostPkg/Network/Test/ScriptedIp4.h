// A scripted IPv4 back end for the DHCPv4 client's unit tests: a controller with an
// IPv4 service binding (and a simple network whose mode gives the MAC address) whose
// children hand every transmitted UDP datagram to a script; the script's answers come
// back through Receive at the next poll or 1 ms tick.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Ip4.h>
#include <Protocol/ServiceBinding.h>
#include <Protocol/SimpleNetwork.h>

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace dhcp_test {

struct SentDatagram {
  EFI_IP4_CONFIG_DATA Config;  // the child's configuration when it was sent
  EFI_IPv4_ADDRESS Destination;
  std::vector<uint8_t> Udp;  // header and payload
};

class ScriptedIp4 {
 public:
  // Script: the UDP payload of a transmitted datagram -> the UDP payloads to answer with.
  using Script = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t> &Payload)>;
  ScriptedIp4(host::Platform &P, Script S);
  ~ScriptedIp4();
  EFI_HANDLE Controller() const { return Controller_; }
  const std::vector<SentDatagram> &Sent() const { return Sent_; }
  void Deliver();

  struct Child {
    EFI_IP4_PROTOCOL Protocol;  // first
    ScriptedIp4 *Owner;
    EFI_HANDLE Handle = nullptr;
    EFI_IP4_CONFIG_DATA Config{};
    bool Configured = false;
    std::deque<EFI_IP4_COMPLETION_TOKEN *> Receives;
  };
  std::list<std::unique_ptr<Child>> Children;
  std::deque<std::vector<uint8_t>> Pending;  // UDP payloads to deliver
  Script Script_;
  std::vector<SentDatagram> Sent_;
  host::Platform &P_;

 private:
  EFI_HANDLE Controller_ = nullptr;
  std::vector<uint8_t> Path_;
  EFI_SIMPLE_NETWORK_MODE Mode_{};
  EFI_SIMPLE_NETWORK_PROTOCOL Snp_{};
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    ScriptedIp4 *Self;
  } Binding_;
  EFI_EVENT Tick_ = nullptr;
  std::list<std::vector<uint8_t>> Given_;  // receive data handed out
  std::vector<EFI_EVENT> Recycle_;
};

}  // namespace dhcp_test
