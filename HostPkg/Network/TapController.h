// A network controller over a TAP device: the simple network protocol and the adapter
// information protocol (media state) on one handle with a PCI path and a MAC node.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Protocol/SimpleNetwork.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TapLink.h"

namespace host_network {

struct LinkSpec {
  std::string Tap;
  uint8_t Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  bool MacGiven = false;
  uint32_t Mtu = 1500;
  std::string Pcap;
  // What the adapter tells an iSCSI initiator, each absent (-1) unless given: the
  // network-boot information block with this offload byte, the UNDI IPv6 support block
  // with this byte, the network interface identifier 3.1 with this IPv6-supported byte.
  int Offload = -1, Undi6 = -1, Nii = -1;
  // IPv6 addresses of the IPv6 stand-in beside the link-local one ("ip6=ADDR[/LEN]").
  struct Ip6Address {
    uint8_t Bytes[16];
    uint8_t PrefixLength;
  };
  std::vector<Ip6Address> Ip6;
  // The DHCPv6 service on the link ("dhcp6=1"), its first information request answered
  // EFI_NO_MAPPING ("dhcp6=nomap").
  bool Dhcp6 = false, Dhcp6NoMapping = false;
};

// "tap=NAME[,mac=M][,mtu=N]": false with Error for anything else.
bool ParseLinkSpec(const std::string &Text, LinkSpec &Spec, std::string &Error);

class TapController {
 public:
  // Frames queued on the controller and not yet received, at most.
  static constexpr size_t kQueueLimit = 512;

  TapController(host::Platform &P, const LinkSpec &Spec, unsigned Index);
  ~TapController();
  // Attaches to the TAP and installs the handle; false with Error when it cannot.
  bool Start(std::string &Error);

  EFI_HANDLE Handle() const { return Handle_; }
  const LinkSpec &Spec() const { return Spec_; }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp() { return &Instance_->Snp; }
  // Runs after new frames were queued, at TPL_CALLBACK or below (the managed network
  // delivers them to its consumers there).
  void AddListener(void *Owner, std::function<void()> Listener);
  void RemoveListener(void *Owner);
  // Moves waiting frames from the TAP into the queue (and tells the listeners when the
  // level allows).
  void PollLink();
  bool MediaPresent();

  // The members work on these.
  struct Instance {
    EFI_SIMPLE_NETWORK_PROTOCOL Snp;
    EFI_ADAPTER_INFORMATION_PROTOCOL Aip;
    TapController *Self;
    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL Nii;
  };
  EFI_SIMPLE_NETWORK_MODE Mode_{};
  EFI_NETWORK_STATISTICS Stats_{};
  std::deque<std::vector<uint8_t>> Queue_;
  std::deque<VOID *> Sent_;  // transmit buffers for GetStatus to hand back
  TapLink Link_;
  host::Platform &P_;
  bool Accepts(const std::vector<uint8_t> &Frame) const;

 private:
  void Notify();
  LinkSpec Spec_;
  unsigned Index_;
  EFI_HANDLE Handle_ = nullptr;
  std::unique_ptr<Instance> Instance_;
  std::vector<uint8_t> Path_;
  PcapWriter Pcap_;
  std::vector<std::pair<void *, std::function<void()>>> Listeners_;
  bool Notifying_ = false;
};

}  // namespace host_network
