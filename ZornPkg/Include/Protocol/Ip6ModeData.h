// The IPv6 mode data (and the configuration record in it) that IPv6 consumers such as
// TCPv6 report through GetModeData; completes the declaration in Protocol/Tcp6.h.
#pragma once

#include <Protocol/Ip6Config.h>
#include <Protocol/SimpleNetwork.h>

#include <stddef.h>

// Describes the settings and current state of an IPv6 instance. The configuration record is what a
// user passes in to configure it; the mode record embeds a copy at offset 8 and adds tables of
// addresses, groups, routes, neighbours, prefixes and ICMP types, each as a count and a pointer.
struct EFI_IP6_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptPromiscuous;
  EFI_IPv6_ADDRESS DestinationAddress;
  EFI_IPv6_ADDRESS StationAddress;
  UINT8 TrafficClass;
  UINT8 HopLimit;
  UINT32 FlowLabel;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};
static_assert(offsetof(EFI_IP6_CONFIG_DATA, StationAddress) == 20);
static_assert(offsetof(EFI_IP6_CONFIG_DATA, FlowLabel) == 40);
static_assert(sizeof(EFI_IP6_CONFIG_DATA) == 52);

struct EFI_IP6_NEIGHBOR_CACHE {
  EFI_IPv6_ADDRESS Neighbor;
  EFI_MAC_ADDRESS LinkAddress;
  UINT32 State;
};
struct EFI_IP6_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};

// Check IsConfigured before relying on ConfigData. A table is read only up to its own count, and a
// count of 0 leaves nothing to read behind its pointer.
struct EFI_IP6_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP6_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 AddressCount;
  EFI_IP6_ADDRESS_INFO *AddressList;
  UINT32 GroupCount;
  EFI_IPv6_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP6_ROUTE_TABLE *RouteTable;
  UINT32 NeighborCount;
  EFI_IP6_NEIGHBOR_CACHE *NeighborCache;
  UINT32 PrefixCount;
  EFI_IP6_ADDRESS_INFO *PrefixTable;
  UINT32 IcmpTypeCount;
  EFI_IP6_ICMP_TYPE *IcmpTypeList;
};
static_assert(offsetof(EFI_IP6_MODE_DATA, ConfigData) == 8);
static_assert(offsetof(EFI_IP6_MODE_DATA, IsConfigured) == 60);
static_assert(offsetof(EFI_IP6_MODE_DATA, AddressList) == 72);
static_assert(offsetof(EFI_IP6_MODE_DATA, RouteTable) == 104);
static_assert(sizeof(EFI_IP6_MODE_DATA) == 160);
