// The DHCPv6 service binding on a controller and its children, shared by the DHCPv6
// stand-ins: a back end answers the information requests (and Stop); the other members
// answer EFI_UNSUPPORTED, Parse walks a packet's options.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Dhcp6.h>

#include <list>
#include <memory>

namespace host_network {

class Dhcp6Children {
 public:
  struct Child {
    EFI_DHCP6_PROTOCOL Protocol;  // first
    Dhcp6Children *Service;
    EFI_HANDLE Handle;
  };

  Dhcp6Children(host::Platform &P, EFI_HANDLE Controller);
  virtual ~Dhcp6Children();
  EFI_STATUS Install();
  EFI_STATUS CreateChild(EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);

  // The members a back end gives; the arguments were not checked yet.
  virtual EFI_STATUS InfoRequest(Child &C, BOOLEAN SendClientId, EFI_DHCP6_PACKET_OPTION *OptionRequest,
                                 UINT32 OptionCount, EFI_DHCP6_PACKET_OPTION *OptionList[],
                                 EFI_DHCP6_RETRANSMISSION *Retransmission, EFI_EVENT TimeoutEvent,
                                 EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *Context) = 0;
  // Stop, and a child about to go: what it has in progress ends.
  virtual EFI_STATUS StopChild(Child &) { return EFI_SUCCESS; }

 protected:
  // Destroys every child; a back end calls it in its destructor, while its StopChild
  // still runs.
  void DestroyChildren();
  host::Platform &P_;
  EFI_HANDLE Controller_;

 private:
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    Dhcp6Children *Self;
  } Binding_;
  bool Installed_ = false;
  std::list<std::unique_ptr<Child>> Children_;
};

// The options of a DHCPv6 packet: pointers into it, each option inside Length.
// EFI_BUFFER_TOO_SMALL with *Count set when the list is too short (or absent);
// EFI_INVALID_PARAMETER for a packet whose options run past its length.
EFI_STATUS ParseDhcp6Options(EFI_DHCP6_PACKET *Packet, UINT32 *Count, EFI_DHCP6_PACKET_OPTION *List[]);

}  // namespace host_network
