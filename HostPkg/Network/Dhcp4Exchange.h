// TransmitReceive of the DHCPv4 client: a caller's DHCP packet sent to a server or relay
// of its choosing and the replies of its transaction gathered until its time-out, apart
// from the client's own exchange (as a boot-server discovery uses it).
#pragma once

#include "Dhcp4Driver.h"

namespace host_network {

// From the client (Dhcp4Driver.cpp), shared with the exchange.
EFI_STATUS OpenIp4(Dhcp4Service &S);
void ArmReceive(Dhcp4Service &S);
EFI_STATUS UseStation(Dhcp4Service &S, const EFI_IPv4_ADDRESS &Station, const EFI_IPv4_ADDRESS &Mask);
EFI_STATUS TransmitUdp(Dhcp4Service &S, Dhcp4Outgoing &Out, const uint8_t *Message, size_t Length,
                       const EFI_IPv4_ADDRESS &Destination, UINT16 From, UINT16 To,
                       const EFI_IPv4_ADDRESS &Gateway = {});

// Checks the token and sends its packet; the token completes at its time-out.
EFI_STATUS StartExchange(Dhcp4Service &S, Dhcp4Instance *Instance, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
// A UDP payload received for Destination on port To: kept when it is a reply of the
// exchange's transaction to one of its listen points.
void CollectExchangeReply(Dhcp4Service &S, const EFI_IPv4_ADDRESS &Destination, UINT16 To,
                          const uint8_t *Message, size_t Length);
// Completes the exchange's token (if one is waiting) with Status and the replies.
void EndExchange(Dhcp4Service &S, EFI_STATUS Status);
VOID EFIAPI ExchangeTimedOut(EFI_EVENT Event, VOID *Context);

}  // namespace host_network
