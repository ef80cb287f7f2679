// DNSv6 protocol and its service binding.
#pragma once

#include <Protocol/Dns4.h>

#include <stddef.h>

// Declares the IPv6 counterpart of the DNS interface, with its own types because addresses here
// are 16 bytes long. The sequence is to create a child through the service binding, call
// Configure, and start a lookup with a completion token. The token's event signals the end, after
// which Status and the response are valid. The structures are shared with a separately built
// driver, so their 64-bit layout must not shift.
#define EFI_DNS6_SERVICE_BINDING_PROTOCOL_GUID       \
  {                                                  \
    0x7F1647C8, 0xB76E, 0x44B2, {                    \
      0xA5, 0x65, 0xF7, 0x0F, 0xF1, 0x9C, 0xD1, 0x9E \
    }                                                \
  }
#define EFI_DNS6_PROTOCOL_GUID                       \
  {                                                  \
    0xCA37BC1F, 0xA327, 0x4AE9, {                    \
      0x82, 0x8A, 0x8C, 0x40, 0xD8, 0x50, 0x6A, 0x17 \
    }                                                \
  }

struct EFI_DNS6_CONFIG_DATA {
  BOOLEAN EnableDnsCache;
  UINT8 Protocol;
  // Byte-aligned, so it spans offsets 2 to 17 and LocalPort follows at 18. The fields fill the 40
  // bytes without padding, and inserting even one byte would move those behind it.
  EFI_IPv6_ADDRESS StationIp;
  // Zero asks the driver to choose the port.
  UINT16 LocalPort;
  UINT32 DnsServerCount;
  EFI_IPv6_ADDRESS *DnsServerList;
  UINT32 RetryCount;
  UINT32 RetryInterval;
};
static_assert(offsetof(EFI_DNS6_CONFIG_DATA, LocalPort) == 18);
static_assert(offsetof(EFI_DNS6_CONFIG_DATA, DnsServerList) == 24);
static_assert(sizeof(EFI_DNS6_CONFIG_DATA) == 40);

struct EFI_DNS6_CACHE_ENTRY {
  CHAR16 *HostName;
  EFI_IPv6_ADDRESS *IpAddress;
  UINT32 Timeout;
};

struct EFI_DNS6_MODE_DATA {
  EFI_DNS6_CONFIG_DATA DnsConfigData;
  // Counts the servers known to the driver, which can differ from DnsConfigData.DnsServerCount,
  // the number configured for this instance. The driver allocates this list and the cache list,
  // and the caller frees them.
  UINT32 DnsServerCount;
  EFI_IPv6_ADDRESS *DnsServerList;
  UINT32 DnsCacheCount;
  EFI_DNS6_CACHE_ENTRY *DnsCacheList;
};

struct DNS6_HOST_TO_ADDR_DATA {
  UINT32 IpCount;
  // Array of IpCount entries with a stride of 16 bytes, so the third address starts at byte 32.
  EFI_IPv6_ADDRESS *IpList;
};
struct DNS6_ADDR_TO_HOST_DATA {
  CHAR16 *HostName;
};
struct DNS6_RESOURCE_RECORD {
  CHAR8 *QName;
  UINT16 QType;
  UINT16 QClass;
  UINT32 TTL;
  UINT16 DataLength;
  CHAR8 *RData;
};
struct DNS6_GENERAL_LOOKUP_DATA {
  UINTN RRCount;
  DNS6_RESOURCE_RECORD *RRList;
};

// The token must stay allocated until its event is signaled or the request is cancelled, since the
// driver writes the result into it. The lookup function used determines which union member is
// valid.
struct EFI_DNS6_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINT32 RetryCount;
  UINT32 RetryInterval;
  union {
    DNS6_HOST_TO_ADDR_DATA *H2AData;
    DNS6_ADDR_TO_HOST_DATA *A2HData;
    DNS6_GENERAL_LOOKUP_DATA *GLookupDATA;
  } RspData;
};
static_assert(sizeof(EFI_DNS6_COMPLETION_TOKEN) == 32);

struct EFI_DNS6_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_DNS6_GET_MODE_DATA)(EFI_DNS6_PROTOCOL *This, EFI_DNS6_MODE_DATA *DnsModeData);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_CONFIGURE)(EFI_DNS6_PROTOCOL *This, EFI_DNS6_CONFIG_DATA *DnsConfigData);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_HOST_NAME_TO_IP)(EFI_DNS6_PROTOCOL *This, CHAR16 *HostName,
                                                     EFI_DNS6_COMPLETION_TOKEN *Token);
// The address is passed by value, so the caller's own copy need not outlive the call, unlike the
// token.
typedef EFI_STATUS(EFIAPI *EFI_DNS6_IP_TO_HOST_NAME)(EFI_DNS6_PROTOCOL *This, EFI_IPv6_ADDRESS IpAddress,
                                                     EFI_DNS6_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_GENERAL_LOOKUP)(EFI_DNS6_PROTOCOL *This, CHAR8 *QName, UINT16 QType,
                                                    UINT16 QClass, EFI_DNS6_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_UPDATE_DNS_CACHE)(EFI_DNS6_PROTOCOL *This, BOOLEAN DeleteFlag,
                                                      BOOLEAN Override, EFI_DNS6_CACHE_ENTRY DnsCacheEntry);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_POLL)(EFI_DNS6_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_CANCEL)(EFI_DNS6_PROTOCOL *This, EFI_DNS6_COMPLETION_TOKEN *Token);

struct EFI_DNS6_PROTOCOL {
  EFI_DNS6_GET_MODE_DATA GetModeData;
  EFI_DNS6_CONFIGURE Configure;
  EFI_DNS6_HOST_NAME_TO_IP HostNameToIp;
  EFI_DNS6_IP_TO_HOST_NAME IpToHostName;
  EFI_DNS6_GENERAL_LOOKUP GeneralLookUp;
  EFI_DNS6_UPDATE_DNS_CACHE UpdateDnsCache;
  EFI_DNS6_POLL Poll;
  EFI_DNS6_CANCEL Cancel;
};
static_assert(sizeof(EFI_DNS6_PROTOCOL) == 64);

inline EFI_GUID gEfiDns6ServiceBindingProtocolGuid = EFI_DNS6_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiDns6ProtocolGuid = EFI_DNS6_PROTOCOL_GUID;
