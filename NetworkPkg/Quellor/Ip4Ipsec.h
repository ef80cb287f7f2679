// The IPsec hooks of the receive and transmit paths, active while an IPsec protocol is
// installed. Either may replace the packet with one over the fragments IPsec answers.
#pragma once

#include "Ip4Common.h"

// Inbound: *Head is the packet's host-order header (data trimmed behind it). A new
// packet takes *Packet's place (the old one lives until the new one is freed); *Head is
// then its header, or NULL when IPsec unwrapped a tunnel (the new packet starts with the
// inner header, to be checked again). Failure: the packet is to be dropped.
EFI_STATUS Ip4IpsecInbound(Ip4ServiceContext *Service, NetBuffer **Packet, EFI_IP4_HEADER **Head,
                           CONST UINT8 *Options, UINT32 OptionsLength);

// Outbound: Head is the header about to be built (host order). For a child's datagram
// Context is its transmit wrap, whose packet follows the replacement; for the driver's
// own, the old packet is freed with the new one. *Replaced tells the caller.
EFI_STATUS Ip4IpsecOutbound(Ip4ServiceContext *Service, Ip4ChildContext *Child, NetBuffer **Packet,
                            CONST EFI_IP4_HEADER &Head, UINT32 HeaderLength, CONST UINT8 *Options,
                            UINT32 OptionsLength, VOID *Context, BOOLEAN *Replaced);

// The free callback of a child's transmit packet (completes its token).
VOID EFIAPI Ip4SendPacketFreed(VOID *Argument);
