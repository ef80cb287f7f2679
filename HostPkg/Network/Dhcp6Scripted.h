// A DHCPv6 service whose server is a script, for unit tests of DHCPv6 consumers: the
// service binding on a controller, children whose information requests are answered
// from scripted replies. Not installed by --net.
#pragma once

#include <vector>

#include "Dhcp6Children.h"

namespace host_network {

struct Dhcp6Script {
  // The first information request answers EFI_NO_MAPPING (as a client whose link-local
  // address is not ready yet); the next ones are served.
  bool NoMappingOnce = false;
  // The options of each Reply, in wire form (code, length, data, big-endian), offered to
  // the reply callback in order until one is accepted.
  std::vector<std::vector<uint8_t>> Replies;
};

class Dhcp6Scripted : public Dhcp6Children {
 public:
  Dhcp6Scripted(host::Platform &P, EFI_HANDLE Controller, Dhcp6Script Script);
  ~Dhcp6Scripted() override { DestroyChildren(); }
  EFI_STATUS InfoRequest(Child &C, BOOLEAN SendClientId, EFI_DHCP6_PACKET_OPTION *OptionRequest,
                         UINT32 OptionCount, EFI_DHCP6_PACKET_OPTION *OptionList[],
                         EFI_DHCP6_RETRANSMISSION *Retransmission, EFI_EVENT TimeoutEvent,
                         EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *Context) override;
  // Information requests seen (the refused one included).
  unsigned Requests() const { return Requests_; }

 private:
  Dhcp6Script Script_;
  unsigned Requests_ = 0;
  uint32_t Transaction_ = 1;
};

}  // namespace host_network
