// The DHCPv4 client as a driver: on every controller with the IPv4 service binding (so
// it binds after the IPv4 driver) it produces the DHCPv4 service binding. One client per
// controller, configured by one child at a time; its messages go as UDP over an IPv4
// child of the controller with source 0.0.0.0 to the broadcast address (RFC 2131:
// DISCOVER, OFFER, REQUEST, ACK or NAK; retransmission by the configured time-outs).
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/Ip4.h>

#include <list>
#include <memory>
#include <vector>

#include "Dhcp4Message.h"

namespace host_network {

class Dhcp4Driver;
struct Dhcp4Service;

struct Dhcp4Instance {
  EFI_DHCP4_PROTOCOL Protocol;  // first: members find the instance from This
  Dhcp4Service *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool InDestroy = false;  // its uninstall is running: a user's Stop may destroy it again
};

// A datagram the client sends over its IPv4 child, kept until the child has sent it.
struct Dhcp4Outgoing {
  EFI_IP4_COMPLETION_TOKEN Token{};
  std::vector<uint8_t> Storage;  // the EFI_IP4_TRANSMIT_DATA (and its override data)
  std::vector<uint8_t> Datagram;
  bool Pending = false;
};

// A TransmitReceive in progress: the caller's token, the transaction of its packet, the
// UDP ports and addresses that take replies, and the replies gathered so far.
struct Dhcp4Exchange {
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token = nullptr;
  Dhcp4Instance *Instance = nullptr;  // the child that asked
  uint32_t Xid = 0;
  std::vector<EFI_DHCP4_LISTEN_POINT> ListenPoints;
  std::vector<DhcpPacket> Responses;
  EFI_EVENT Timer = nullptr;
  Dhcp4Outgoing Tx;
};

struct Dhcp4Service {
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first
  Dhcp4Driver *Driver = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Binding = nullptr;
  EFI_HANDLE Ip4Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  std::list<std::unique_ptr<Dhcp4Instance>> Instances;
  Dhcp4Instance *Owner = nullptr;  // the child whose configuration is in force

  // The client.
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  EFI_DHCP4_CONFIG_DATA Config{};
  std::vector<UINT32> DiscoverTimeouts, RequestTimeouts;
  std::vector<std::vector<uint8_t>> OptionStore;
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionList;
  uint8_t Mac[6] = {};
  uint32_t Xid = 0;
  unsigned Try = 0;
  DhcpPacket Offer, Reply;
  bool HasReply = false;
  EFI_IPv4_ADDRESS ClientAddress{}, ServerAddress{}, RouterAddress{}, SubnetMask{};
  UINT32 LeaseTime = 0;
  EFI_EVENT Timer = nullptr;
  EFI_EVENT StartEvent = nullptr;  // the caller's, signalled when Start ends
  bool Running = false;            // a Start is in progress
  EFI_STATUS Result = EFI_NOT_READY;
  EFI_IP4_COMPLETION_TOKEN RxToken{};
  bool RxArmed = false;
  Dhcp4Outgoing Tx;
  // The IPv4 child's own address: none while looking for a lease, the leased one while
  // renewing (so that the server's unicast answer reaches it).
  EFI_IPv4_ADDRESS Station{}, StationMask{};
  Dhcp4Exchange Exchange;
};

class Dhcp4Driver {
 public:
  explicit Dhcp4Driver(host::Platform &P);
  ~Dhcp4Driver();
  EFI_STATUS Install();

  EFI_STATUS Supported(EFI_HANDLE Controller);
  EFI_STATUS Start(EFI_HANDLE Controller);
  EFI_STATUS Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children);
  EFI_STATUS CreateChild(Dhcp4Service &S, EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(Dhcp4Service &S, EFI_HANDLE Handle);
  host::Platform &Platform() { return P_; }
  EFI_HANDLE DriverHandle() const { return Handle_; }

 private:
  EFI_STATUS Release(Dhcp4Service &S);
  host::Platform &P_;
  EFI_HANDLE Handle_ = nullptr;
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    Dhcp4Driver *Self;
  } Binding_;
  std::list<std::unique_ptr<Dhcp4Service>> Services_;
};

}  // namespace host_network
