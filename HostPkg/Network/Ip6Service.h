// IPv6 over the managed network of one TAP controller: the IPv6 service binding and
// the IPv6 configuration protocol on the controller. Children send datagrams without
// extension headers to on-link neighbours (every destination inside one of the link's
// prefixes or link-local; no routers), find their link addresses by neighbour
// solicitation, answer solicitations and echo requests for the link's own addresses, and
// receive the datagrams of their protocol. The link has its link-local address (from the
// MAC) and the addresses of the --net item's "ip6=" entries.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/Ip6.h>
#include <Protocol/Ip6Config.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/ServiceBinding.h>

#include <array>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "TapController.h"

namespace host_network {

class Ip6Service;
using Ip6Bytes = std::array<uint8_t, 16>;

struct Ip6Child {
  EFI_IP6_PROTOCOL Protocol;  // first: members find the child from This
  Ip6Service *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_IP6_CONFIG_DATA Config{};
  std::deque<EFI_IP6_COMPLETION_TOKEN *> Receives;
  std::deque<std::vector<uint8_t>> Waiting;  // datagrams that came before a token
};

class Ip6Service {
 public:
  // Datagrams a child keeps waiting for a token, packets waiting for one neighbour, and
  // receive records handed out and not yet recycled, at most: beyond them the newest is
  // dropped (or the transmit refused).
  static constexpr size_t kWaitingLimit = 64, kUnresolvedLimit = 64, kHeldLimit = 1024;
  // Solicitations sent for a neighbour before its packets fail (one second apart).
  static constexpr unsigned kSolicitations = 3;

  Ip6Service(host::Platform &P, TapController &Tap, unsigned Index);
  ~Ip6Service();
  EFI_STATUS Install();

  EFI_STATUS CreateChild(EFI_HANDLE *Handle);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);
  EFI_STATUS Configure(Ip6Child &C, const EFI_IP6_CONFIG_DATA *Data);
  EFI_STATUS GetModeData(Ip6Child &C, EFI_IP6_MODE_DATA *Mode, EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                         EFI_SIMPLE_NETWORK_MODE *Snp);
  EFI_STATUS Transmit(Ip6Child &C, EFI_IP6_COMPLETION_TOKEN *Token);
  EFI_STATUS Receive(Ip6Child &C, EFI_IP6_COMPLETION_TOKEN *Token);
  EFI_STATUS Cancel(Ip6Child &C, EFI_IP6_COMPLETION_TOKEN *Token);
  EFI_STATUS Poll();
  EFI_STATUS Neighbors(bool Delete, const EFI_IPv6_ADDRESS *Target, const EFI_MAC_ADDRESS *Link);

  // The configuration protocol.
  EFI_STATUS GetData(EFI_IP6_CONFIG_DATA_TYPE Type, UINTN *Size, VOID *Data);
  EFI_STATUS SetData(EFI_IP6_CONFIG_DATA_TYPE Type, UINTN Size, const VOID *Data);
  EFI_STATUS RegisterNotify(EFI_IP6_CONFIG_DATA_TYPE Type, EFI_EVENT Event, bool Add);

  // Called by the managed network's receive token and the one-second timer.
  void Received();
  void Tick();
  host::Platform &Platform() { return P_; }

 private:
  struct Address {
    Ip6Bytes Bytes;
    uint8_t PrefixLength;
  };
  struct Unresolved {
    unsigned Tries = 0;
    Ip6Bytes Source{};  // the source of the solicitations
    struct Packet {
      std::vector<uint8_t> Bytes;
      EFI_IP6_COMPLETION_TOKEN *Token;
      Ip6Child *Owner;
    };
    std::deque<Packet> Packets;
  };
  struct Held {
    std::vector<uint8_t> Storage;
    EFI_EVENT Recycle = nullptr;
    bool Recycled = false;
  };

  bool OpenLink();
  void CloseLink();
  bool Owns(const Ip6Bytes &A) const;
  bool ListensTo(const Ip6Bytes &A) const;
  bool OnLink(const Ip6Bytes &A) const;
  Ip6Bytes SourceFor(const Ip6Bytes &Destination) const;
  void Handle(const uint8_t *Packet, size_t Length, const uint8_t *FrameSource);
  void Deliver(const uint8_t *Packet, size_t Length);
  void Hand(Ip6Child &C, const std::vector<uint8_t> &Packet);
  void Sweep();
  EFI_STATUS SendFrame(const uint8_t Mac[6], const std::vector<uint8_t> &Packet);
  EFI_STATUS Route(const Ip6Bytes &Destination, std::vector<uint8_t> Packet, EFI_IP6_COMPLETION_TOKEN *Token,
                   Ip6Child *Owner);
  void Solicit(const Ip6Bytes &Target, const Ip6Bytes &Source);
  void SendNeighbourMessage(uint8_t Type, const Ip6Bytes &Source, const Ip6Bytes &Destination,
                            const uint8_t Mac[6], const Ip6Bytes &Target, uint8_t Flags, uint8_t Option);
  void Learned(const Ip6Bytes &Neighbour, const uint8_t Mac[6]);
  void Complete(EFI_IP6_COMPLETION_TOKEN *Token, EFI_STATUS Status);
  void ResetChild(Ip6Child &C);
  void Notify(EFI_IP6_CONFIG_DATA_TYPE Type);

  host::Platform &P_;
  TapController &Tap_;
  unsigned Index_;
  uint8_t Mac_[6];
  std::vector<Address> Addresses_;  // the link-local one first
  std::vector<Ip6Bytes> DnsServers_;
  UINT32 Policy_ = Ip6ConfigPolicyManual;
  UINT32 DadTransmits_ = 1;
  std::vector<std::pair<UINT32, EFI_EVENT>> Notifies_;

  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    Ip6Service *Self;
  } Binding_;
  struct Config {
    EFI_IP6_CONFIG_PROTOCOL Protocol;
    Ip6Service *Self;
  } Config_;
  bool Installed_ = false;
  std::list<std::unique_ptr<Ip6Child>> Children_;

  // The link, opened when the first child is configured.
  EFI_SERVICE_BINDING_PROTOCOL *MnpBinding_ = nullptr;
  EFI_HANDLE MnpChild_ = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp_ = nullptr;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig_{};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Rx_{};
  EFI_EVENT Sent_ = nullptr;
  EFI_EVENT Timer_ = nullptr;

  std::map<Ip6Bytes, std::array<uint8_t, 6>> Neighbours_;
  std::map<Ip6Bytes, Unresolved> Unresolved_;
  std::list<std::unique_ptr<Held>> Held_;
};

}  // namespace host_network
