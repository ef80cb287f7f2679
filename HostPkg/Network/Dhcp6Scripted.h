// A DHCPv6 service whose server is a script, for unit tests of DHCPv6 consumers: the
// service binding on a controller, children whose information requests are answered
// from scripted replies. Not installed by --net.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Dhcp6.h>

#include <list>
#include <memory>
#include <vector>

namespace host_network {

struct Dhcp6Script {
  // The first information request answers EFI_NO_MAPPING (as a client whose link-local
  // address is not ready yet); the next ones are served.
  bool NoMappingOnce = false;
  // The options of each Reply, in wire form (code, length, data, big-endian), offered to
  // the reply callback in order until one is accepted.
  std::vector<std::vector<uint8_t>> Replies;
};

class Dhcp6Scripted {
 public:
  struct Child {
    EFI_DHCP6_PROTOCOL Protocol;  // first
    Dhcp6Scripted *Service;
    EFI_HANDLE Handle;
  };

  Dhcp6Scripted(host::Platform &P, EFI_HANDLE Controller, Dhcp6Script Script);
  ~Dhcp6Scripted();
  EFI_STATUS Install();
  EFI_STATUS CreateChild(EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);
  EFI_STATUS InfoRequest(Child &C, EFI_DHCP6_PACKET_OPTION *OptionRequest, UINT32 OptionCount,
                         EFI_DHCP6_PACKET_OPTION *OptionList[], EFI_EVENT TimeoutEvent,
                         EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *Context);
  // Information requests seen (the refused one included).
  unsigned Requests() const { return Requests_; }

 private:
  host::Platform &P_;
  EFI_HANDLE Controller_;
  Dhcp6Script Script_;
  unsigned Requests_ = 0;
  uint32_t Transaction_ = 1;
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    Dhcp6Scripted *Self;
  } Binding_;
  bool Installed_ = false;
  std::list<std::unique_ptr<Child>> Children_;
};

// The options of a DHCPv6 packet: pointers into it, each option inside Length.
// EFI_BUFFER_TOO_SMALL with *Count set when the list is too short (or absent);
// EFI_INVALID_PARAMETER for a packet whose options run past its length.
EFI_STATUS ParseDhcp6Options(EFI_DHCP6_PACKET *Packet, UINT32 *Count, EFI_DHCP6_PACKET_OPTION *List[]);

}  // namespace host_network
