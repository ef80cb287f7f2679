// TCPv6 protocol and its service binding, with the IPv6 mode data its GetModeData fills.
// The token, fragment, receive and transmit records have the layouts of TCPv4's.
#pragma once

#include <Protocol/ManagedNetwork.h>
#include <Protocol/Tcp4.h>

#include <stddef.h>

#define EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID       \
  {                                                  \
    0xEC20EB79, 0x6C1A, 0x4664, {                    \
      0x9A, 0x0D, 0xD2, 0xE4, 0xCC, 0x16, 0xD6, 0x64 \
    }                                                \
  }
#define EFI_TCP6_PROTOCOL_GUID                       \
  {                                                  \
    0x46E44855, 0xBD60, 0x4AB7, {                    \
      0xAB, 0x0D, 0xA6, 0x79, 0xB9, 0x44, 0x7D, 0x77 \
    }                                                \
  }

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

struct EFI_IP6_ADDRESS_INFO {
  EFI_IPv6_ADDRESS Address;
  UINT8 PrefixLength;
};
static_assert(sizeof(EFI_IP6_ADDRESS_INFO) == 17);
struct EFI_IP6_ROUTE_TABLE {
  EFI_IPv6_ADDRESS Gateway;
  EFI_IPv6_ADDRESS Destination;
  UINT8 PrefixLength;
};
static_assert(sizeof(EFI_IP6_ROUTE_TABLE) == 33);
struct EFI_IP6_NEIGHBOR_CACHE {
  EFI_IPv6_ADDRESS Neighbor;
  EFI_MAC_ADDRESS LinkAddress;
  UINT32 State;
};
struct EFI_IP6_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};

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

struct EFI_TCP6_ACCESS_POINT {
  EFI_IPv6_ADDRESS StationAddress;
  UINT16 StationPort;
  EFI_IPv6_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  BOOLEAN ActiveFlag;
};
static_assert(offsetof(EFI_TCP6_ACCESS_POINT, RemoteAddress) == 18);
static_assert(offsetof(EFI_TCP6_ACCESS_POINT, RemotePort) == 34);
static_assert(sizeof(EFI_TCP6_ACCESS_POINT) == 38);

typedef EFI_TCP4_OPTION EFI_TCP6_OPTION;
struct EFI_TCP6_CONFIG_DATA {
  UINT8 TrafficClass;
  UINT8 HopLimit;
  EFI_TCP6_ACCESS_POINT AccessPoint;
  EFI_TCP6_OPTION *ControlOption;
};
static_assert(offsetof(EFI_TCP6_CONFIG_DATA, AccessPoint) == 2);
static_assert(offsetof(EFI_TCP6_CONFIG_DATA, ControlOption) == 40);

typedef EFI_TCP4_CONNECTION_STATE EFI_TCP6_CONNECTION_STATE;
typedef EFI_TCP4_COMPLETION_TOKEN EFI_TCP6_COMPLETION_TOKEN;
typedef EFI_TCP4_CONNECTION_TOKEN EFI_TCP6_CONNECTION_TOKEN;
typedef EFI_TCP4_LISTEN_TOKEN EFI_TCP6_LISTEN_TOKEN;
typedef EFI_TCP4_IO_TOKEN EFI_TCP6_IO_TOKEN;
typedef EFI_TCP4_CLOSE_TOKEN EFI_TCP6_CLOSE_TOKEN;
typedef EFI_TCP4_RECEIVE_DATA EFI_TCP6_RECEIVE_DATA;
typedef EFI_TCP4_TRANSMIT_DATA EFI_TCP6_TRANSMIT_DATA;
typedef EFI_TCP4_FRAGMENT_DATA EFI_TCP6_FRAGMENT_DATA;

struct EFI_TCP6_PROTOCOL;
struct EFI_TCP6_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)
  (EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_STATE *Tcp6State, EFI_TCP6_CONFIG_DATA *Tcp6ConfigData,
   EFI_IP6_MODE_DATA *Ip6ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
  EFI_STATUS(EFIAPI *Configure)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *Tcp6ConfigData);
  EFI_STATUS(EFIAPI *Connect)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_TOKEN *ConnectionToken);
  EFI_STATUS(EFIAPI *Accept)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_LISTEN_TOKEN *ListenToken);
  EFI_STATUS(EFIAPI *Transmit)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *Receive)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *Close)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CLOSE_TOKEN *CloseToken);
  EFI_STATUS(EFIAPI *Cancel)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *Poll)(EFI_TCP6_PROTOCOL *This);
};
static_assert(sizeof(EFI_TCP6_PROTOCOL) == 72);

inline EFI_GUID gEfiTcp6ServiceBindingProtocolGuid = EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiTcp6ProtocolGuid = EFI_TCP6_PROTOCOL_GUID;
