// IPv6 protocol and its service binding (the configuration and mode records are in
// Protocol/Ip6ModeData.h).
#pragma once

#include <Protocol/Ip6ModeData.h>
#include <Protocol/ManagedNetwork.h>

#include <stddef.h>

// Sends and receives IPv6 packets through per-user instances. The service binding creates a child
// that carries the protocol; the child is configured and then takes tokens for Transmit and
// Receive. Both return before the work is done: the token's event is signalled later, with the
// outcome in its Status. Token and packet data must therefore stay valid until that signal, and
// Poll can speed up the arrival of packets.
#define EFI_IP6_SERVICE_BINDING_PROTOCOL_GUID        \
  {                                                  \
    0xEC835DD3, 0xFE0F, 0x617B, {                    \
      0xA6, 0x21, 0xB3, 0x50, 0xC3, 0xE1, 0x33, 0x88 \
    }                                                \
  }
#define EFI_IP6_PROTOCOL_GUID                        \
  {                                                  \
    0x2C8759D5, 0x5C2D, 0x66EF, {                    \
      0x92, 0x5F, 0xB6, 0x6C, 0x10, 0x19, 0x57, 0xE2 \
    }                                                \
  }

#pragma pack(push, 1)
// Wire layout, with bit fields filled from the low bits up, so each byte lists its low half first.
// Traffic class 0xB8 and flow label 0x12345 give the bytes 6B 81 23 45. The 16-bit fields are in
// network byte order and need swapping on a little-endian CPU.
struct EFI_IP6_HEADER {
  UINT8 TrafficClassH : 4;
  UINT8 Version : 4;
  UINT8 FlowLabelH : 4;
  UINT8 TrafficClassL : 4;
  UINT16 FlowLabelL;
  UINT16 PayloadLength;
  UINT8 NextHeader;
  UINT8 HopLimit;
  EFI_IPv6_ADDRESS SourceAddress;
  EFI_IPv6_ADDRESS DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IP6_HEADER) == 40);
static_assert(offsetof(EFI_IP6_HEADER, HopLimit) == 7);
static_assert(offsetof(EFI_IP6_HEADER, SourceAddress) == 8);

struct EFI_IP6_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IP6_FRAGMENT_DATA) == 16);

// Received packet, lent by the driver: the consumer signals RecycleSignal once it has finished
// with the data, and must not touch the header or fragments afterwards.
struct EFI_IP6_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP6_HEADER *Header;
  UINT32 DataLength;
  UINT32 FragmentCount;
  // First of FragmentCount entries that run past the declared end. The structure takes 64 bytes
  // with one entry, so three need 64 + 2 * 16 = 96.
  EFI_IP6_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_IP6_RECEIVE_DATA, RecycleSignal) == 16);
static_assert(offsetof(EFI_IP6_RECEIVE_DATA, Header) == 32);
static_assert(offsetof(EFI_IP6_RECEIVE_DATA, DataLength) == 40);
static_assert(offsetof(EFI_IP6_RECEIVE_DATA, FragmentTable) == 48);

struct EFI_IP6_OVERRIDE_DATA {
  UINT8 Protocol;
  UINT8 HopLimit;
  UINT32 FlowLabel;
};
static_assert(sizeof(EFI_IP6_OVERRIDE_DATA) == 8);

// Caller-built packet. OverrideData may be null to keep the configured values, and DataLength must
// equal the sum of the fragment lengths. Room for further fragments is added as for received data:
// three need 72 + 2 * 16 = 104 bytes.
struct EFI_IP6_TRANSMIT_DATA {
  EFI_IPv6_ADDRESS DestinationAddress;
  EFI_IP6_OVERRIDE_DATA *OverrideData;
  UINT32 ExtHdrsLength;
  VOID *ExtHdrs;
  UINT8 NextHeader;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_IP6_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_IP6_TRANSMIT_DATA, OverrideData) == 16);
static_assert(offsetof(EFI_IP6_TRANSMIT_DATA, ExtHdrs) == 32);
static_assert(offsetof(EFI_IP6_TRANSMIT_DATA, NextHeader) == 40);
static_assert(offsetof(EFI_IP6_TRANSMIT_DATA, DataLength) == 44);
static_assert(offsetof(EFI_IP6_TRANSMIT_DATA, FragmentTable) == 56);

struct EFI_IP6_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // The direction decides the member: the caller sets TxData before Transmit, while the driver
  // sets RxData when a Receive completes.
  union {
    EFI_IP6_RECEIVE_DATA *RxData;
    EFI_IP6_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP6_COMPLETION_TOKEN) == 24);

struct EFI_IP6_PROTOCOL;
// The three outputs are optional. The tables that Ip6ModeData points to are allocated separately
// and are the caller's to free.
typedef EFI_STATUS(EFIAPI *EFI_IP6_GET_MODE_DATA)(EFI_IP6_PROTOCOL *This, EFI_IP6_MODE_DATA *Ip6ModeData,
                                                  EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                  EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null configuration resets the instance and drops its pending tokens.
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIGURE)(EFI_IP6_PROTOCOL *This, EFI_IP6_CONFIG_DATA *Ip6ConfigData);
typedef EFI_STATUS(EFIAPI *EFI_IP6_GROUPS)(EFI_IP6_PROTOCOL *This, BOOLEAN JoinFlag,
                                           EFI_IPv6_ADDRESS *GroupAddress);
typedef EFI_STATUS(EFIAPI *EFI_IP6_ROUTES)(EFI_IP6_PROTOCOL *This, BOOLEAN DeleteRoute,
                                           EFI_IPv6_ADDRESS *Destination, UINT8 PrefixLength,
                                           EFI_IPv6_ADDRESS *GatewayAddress);
// Timeout is in units of 100 ns, so 10000000 is one second; 0 keeps the entry from expiring.
typedef EFI_STATUS(EFIAPI *EFI_IP6_NEIGHBORS)(EFI_IP6_PROTOCOL *This, BOOLEAN DeleteFlag,
                                              EFI_IPv6_ADDRESS *TargetIp6Address,
                                              EFI_MAC_ADDRESS *TargetLinkAddress, UINT32 Timeout,
                                              BOOLEAN Override);
typedef EFI_STATUS(EFIAPI *EFI_IP6_TRANSMIT)(EFI_IP6_PROTOCOL *This, EFI_IP6_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP6_RECEIVE)(EFI_IP6_PROTOCOL *This, EFI_IP6_COMPLETION_TOKEN *Token);
// A null Token cancels the pending tokens of the instance.
typedef EFI_STATUS(EFIAPI *EFI_IP6_CANCEL)(EFI_IP6_PROTOCOL *This, EFI_IP6_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP6_POLL)(EFI_IP6_PROTOCOL *This);

struct EFI_IP6_PROTOCOL {
  EFI_IP6_GET_MODE_DATA GetModeData;
  EFI_IP6_CONFIGURE Configure;
  EFI_IP6_GROUPS Groups;
  EFI_IP6_ROUTES Routes;
  EFI_IP6_NEIGHBORS Neighbors;
  EFI_IP6_TRANSMIT Transmit;
  EFI_IP6_RECEIVE Receive;
  EFI_IP6_CANCEL Cancel;
  EFI_IP6_POLL Poll;
};
static_assert(sizeof(EFI_IP6_PROTOCOL) == 72);

inline EFI_GUID gEfiIp6ServiceBindingProtocolGuid = EFI_IP6_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiIp6ProtocolGuid = EFI_IP6_PROTOCOL_GUID;
