// An IPv4 back end for tests over the managed network of a real link: children send
// each datagram as one IPv4 packet in an Ethernet frame (to the broadcast MAC for the
// broadcast address, else to PeerMac) and receive the IPv4 packets of their protocol
// addressed to the broadcast address or to their station address, and ARP requests for
// those station addresses are answered. Enough for a DHCP
// client to meet a DHCP server on the TAP's kernel side.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Ip4.h>
#include <Protocol/ManagedNetwork.h>

#include <deque>
#include <list>
#include <memory>
#include <vector>

namespace net_test {

class MnpIp4 {
 public:
  MnpIp4(host::Platform &P, EFI_HANDLE Controller);
  ~MnpIp4();
  bool Ready() const { return Ready_; }

  struct Child {
    EFI_IP4_PROTOCOL Protocol;  // first
    MnpIp4 *Owner;
    EFI_HANDLE Handle = nullptr;
    EFI_IP4_CONFIG_DATA Config{};
    bool Configured = false;
    std::deque<EFI_IP4_COMPLETION_TOKEN *> Receives;
  };
  void Received();
  void AnswerArp(const uint8_t *Arp, size_t Length);
  EFI_STATUS SendFrame(EFI_MAC_ADDRESS To, UINT16 Type, std::vector<uint8_t> &Payload);
  EFI_STATUS Send(Child &C, EFI_IP4_COMPLETION_TOKEN *Token);

  host::Platform &P_;
  EFI_HANDLE Controller_;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp_ = nullptr;
  std::list<std::unique_ptr<Child>> Children;

 private:
  EFI_SERVICE_BINDING_PROTOCOL *MnpBinding_ = nullptr;
  EFI_HANDLE MnpChild_ = nullptr;
  EFI_MAC_ADDRESS Mac_{};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Rx_{};
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    MnpIp4 *Self;
  } Binding_;
  bool Ready_ = false;
  uint16_t NextId_ = 1;
  std::list<std::vector<uint8_t>> Given_;
  std::vector<EFI_EVENT> Events_;
};

}  // namespace net_test
