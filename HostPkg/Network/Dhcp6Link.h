// DHCPv6 on the real link (RFC 8415): the service binding on a controller with the IPv6
// service, whose children's information requests go as UDP from the link-local address,
// port 546, to the servers' group ff02::1:2, port 547, over an IPv6 child, with the
// replies of the transaction offered to the reply callback until it takes one.
#pragma once

#include <Protocol/Ip6.h>

#include <vector>

#include "Dhcp6Children.h"

namespace host_network {

class Dhcp6Link : public Dhcp6Children {
 public:
  // Retransmission when the caller gives none (seconds; at most 4 sends), and the most a
  // caller's option list may add to a message.
  static constexpr EFI_DHCP6_RETRANSMISSION kDefaultRetransmission = {1, 4, 8, 0};
  static constexpr size_t kMaxMessage = 1232;

  // NoMappingOnce: the first information request answers EFI_NO_MAPPING (as a link
  // whose address is not ready yet).
  Dhcp6Link(host::Platform &P, EFI_HANDLE Controller, bool NoMappingOnce);
  ~Dhcp6Link() override;
  EFI_STATUS InfoRequest(Child &C, BOOLEAN SendClientId, EFI_DHCP6_PACKET_OPTION *OptionRequest,
                         UINT32 OptionCount, EFI_DHCP6_PACKET_OPTION *OptionList[],
                         EFI_DHCP6_RETRANSMISSION *Retransmission, EFI_EVENT TimeoutEvent,
                         EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *Context) override;
  EFI_STATUS StopChild(Child &C) override;

  // From the IPv6 child's receive token and the retransmission timer.
  void Received();
  void TimedOut();

 private:
  EFI_STATUS OpenIp6();
  void CloseIp6();
  void ArmReceive();
  EFI_STATUS Send();
  void End(EFI_STATUS Status);
  void OfferReply(const uint8_t *Message, size_t Length);

  bool NoMappingOnce_;
  uint8_t Mac_[6] = {};
  EFI_IPv6_ADDRESS LinkLocal_{};
  EFI_SERVICE_BINDING_PROTOCOL *Ip6Binding_ = nullptr;
  EFI_HANDLE Ip6Child_ = nullptr;
  EFI_IP6_PROTOCOL *Ip6_ = nullptr;
  EFI_IP6_COMPLETION_TOKEN Rx_{}, Tx_{};
  bool RxArmed_ = false, TxPending_ = false;
  std::vector<uint8_t> TxDatagram_;
  EFI_IP6_TRANSMIT_DATA TxData_{};
  EFI_EVENT Timer_ = nullptr;

  // The request in progress (one per controller).
  Child *Owner_ = nullptr;
  EFI_DHCP6_INFO_CALLBACK Callback_ = nullptr;
  VOID *Context_ = nullptr;
  EFI_EVENT TimeoutEvent_ = nullptr;
  uint32_t Xid_ = 0;
  std::vector<uint8_t> Message_;  // the INFORMATION-REQUEST, its elapsed time at ElapsedAt_
  size_t ElapsedAt_ = 0;
  uint64_t Began_ = 0;  // 100 ns units
  EFI_DHCP6_RETRANSMISSION Rt_{};
  UINT32 Sends_ = 0;
  uint64_t Timeout_ = 0;  // the current retransmission time-out, 100 ns units
  bool Done_ = true;
  EFI_STATUS Result_ = EFI_SUCCESS;
};

}  // namespace host_network
