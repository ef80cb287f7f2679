// IPv6 configuration protocol: the addresses, gateways and DNS servers of one interface.
#pragma once

#include <Base.h>

#include <stddef.h>

// Reads and changes the IPv6 settings of one network interface, with a data type that selects what
// Data holds. SetData and GetData share that scheme, and the register calls attach an event to one
// type so that a caller learns of later changes. The policy governs the rest: manual addresses,
// gateways and DNS servers can be set only while it is manual.
#define EFI_IP6_CONFIG_PROTOCOL_GUID                 \
  {                                                  \
    0x937FE521, 0x95AE, 0x4D1A, {                    \
      0x89, 0x29, 0x48, 0xBC, 0xD9, 0x0A, 0xD3, 0x1A \
    }                                                \
  }

// The values are part of the binary interface, so a new type can't be inserted between them.
// Gateway and DnsServer use arrays of 16-byte addresses: a DataSize of 48 means three.
enum EFI_IP6_CONFIG_DATA_TYPE : UINT32 {
  Ip6ConfigDataTypeInterfaceInfo,
  Ip6ConfigDataTypeAltInterfaceId,
  Ip6ConfigDataTypePolicy,
  Ip6ConfigDataTypeDupAddrDetectTransmits,
  Ip6ConfigDataTypeManualAddress,
  Ip6ConfigDataTypeGateway,
  Ip6ConfigDataTypeDnsServer,
  Ip6ConfigDataTypeMaximum
};

enum EFI_IP6_CONFIG_POLICY : UINT32 { Ip6ConfigPolicyManual, Ip6ConfigPolicyAutomatic };

// Byte-aligned, so an array has a stride of 17 with no padding; the second entry starts at offset
// 17.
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

// The two pointers refer to arrays of AddressInfoCount and RouteCount entries. Each count is
// followed by four bytes of padding to align its pointer, which puts AddressInfo at 112 and
// RouteTable at 128.
struct EFI_IP6_CONFIG_INTERFACE_INFO {
  CHAR16 Name[32];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  UINT32 AddressInfoCount;
  EFI_IP6_ADDRESS_INFO *AddressInfo;
  UINT32 RouteCount;
  EFI_IP6_ROUTE_TABLE *RouteTable;
};
static_assert(offsetof(EFI_IP6_CONFIG_INTERFACE_INFO, HwAddress) == 72);
static_assert(offsetof(EFI_IP6_CONFIG_INTERFACE_INFO, AddressInfo) == 112);
static_assert(sizeof(EFI_IP6_CONFIG_INTERFACE_INFO) == 136);

struct EFI_IP6_CONFIG_INTERFACE_ID {
  UINT8 Id[32];
};

// Number of neighbour solicitations sent to test a new address for duplicates; 0 turns the test
// off.
struct EFI_IP6_CONFIG_DUP_ADDR_DETECT_TRANSMITS {
  UINT32 DupAddrDetectTransmits;
};

// Differs from the address information record by IsAnycast, which sits before PrefixLength, so the
// two can't be cast to each other.
struct EFI_IP6_CONFIG_MANUAL_ADDRESS {
  EFI_IPv6_ADDRESS Address;
  BOOLEAN IsAnycast;
  UINT8 PrefixLength;
};
static_assert(sizeof(EFI_IP6_CONFIG_MANUAL_ADDRESS) == 18);

struct EFI_IP6_CONFIG_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_SET_DATA)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                    EFI_IP6_CONFIG_DATA_TYPE DataType, UINTN DataSize,
                                                    VOID *Data);
// With too small a buffer it returns EFI_BUFFER_TOO_SMALL and the needed size in DataSize.
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_GET_DATA)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                    EFI_IP6_CONFIG_DATA_TYPE DataType, UINTN *DataSize,
                                                    VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_REGISTER_NOTIFY)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                           EFI_IP6_CONFIG_DATA_TYPE DataType,
                                                           EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_UNREGISTER_NOTIFY)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                             EFI_IP6_CONFIG_DATA_TYPE DataType,
                                                             EFI_EVENT Event);

struct EFI_IP6_CONFIG_PROTOCOL {
  EFI_IP6_CONFIG_SET_DATA SetData;
  EFI_IP6_CONFIG_GET_DATA GetData;
  EFI_IP6_CONFIG_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP6_CONFIG_UNREGISTER_NOTIFY UnregisterDataNotify;
};
static_assert(sizeof(EFI_IP6_CONFIG_PROTOCOL) == 32);

inline EFI_GUID gEfiIp6ConfigProtocolGuid = EFI_IP6_CONFIG_PROTOCOL_GUID;
