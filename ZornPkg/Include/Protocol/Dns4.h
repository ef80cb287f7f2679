// DNSv4 protocol and its service binding.
#pragma once

#include <Protocol/ServiceBinding.h>

#include <stddef.h>

// Declares the binary interface for resolving names and addresses over IPv4 DNS. A client creates
// a child through the service binding, calls Configure, and then starts lookups that finish
// asynchronously through a completion token. Poll helps pending work along, and Cancel ends it
// early. The assertions fix the 64-bit layout shared with the driver.
#define EFI_DNS4_SERVICE_BINDING_PROTOCOL_GUID       \
  {                                                  \
    0xB625B186, 0xE063, 0x44F7, {                    \
      0x89, 0x05, 0x6A, 0x74, 0xDC, 0x6F, 0x52, 0xB4 \
    }                                                \
  }
#define EFI_DNS4_PROTOCOL_GUID                       \
  {                                                  \
    0xAE3D28CC, 0xE05B, 0x4FA1, {                    \
      0xA0, 0x11, 0x7E, 0xB5, 0x5A, 0x3F, 0x14, 0x01 \
    }                                                \
  }

struct EFI_DNS4_CONFIG_DATA {
  UINTN DnsServerListCount;
  EFI_IPv4_ADDRESS *DnsServerList;
  // When true, the driver takes the station address and subnet mask from the default settings and
  // ignores StationIp and SubnetMask.
  BOOLEAN UseDefaultSetting;
  BOOLEAN EnableDnsCache;
  UINT8 Protocol;
  // The address is a byte array without alignment, so it follows three single bytes at offset 19.
  // Copy it rather than reading it through a UINT32 pointer.
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  UINT32 RetryCount;
  UINT32 RetryInterval;
};
static_assert(offsetof(EFI_DNS4_CONFIG_DATA, StationIp) == 19);
static_assert(offsetof(EFI_DNS4_CONFIG_DATA, LocalPort) == 28);
static_assert(sizeof(EFI_DNS4_CONFIG_DATA) == 40);

struct EFI_DNS4_CACHE_ENTRY {
  CHAR16 *HostName;
  EFI_IPv4_ADDRESS *IpAddress;
  // Lifetime in seconds; zero makes the entry permanent.
  UINT32 Timeout;
};

struct EFI_DNS4_MODE_DATA {
  EFI_DNS4_CONFIG_DATA DnsConfigData;
  UINT32 DnsServerCount;
  // The driver allocates this list and the cache list, and the caller of GetModeData frees them.
  EFI_IPv4_ADDRESS *DnsServerList;
  UINT32 DnsCacheCount;
  EFI_DNS4_CACHE_ENTRY *DnsCacheList;
};
static_assert(offsetof(EFI_DNS4_MODE_DATA, DnsServerList) == 48);
static_assert(sizeof(EFI_DNS4_MODE_DATA) == 72);

struct DNS_HOST_TO_ADDR_DATA {
  UINT32 IpCount;
  EFI_IPv4_ADDRESS *IpList;
};
struct DNS_ADDR_TO_HOST_DATA {
  CHAR16 *HostName;
};
struct DNS_RESOURCE_RECORD {
  CHAR8 *QName;
  UINT16 QType;
  UINT16 QClass;
  UINT32 TTL;
  UINT16 DataLength;
  // Holds DataLength raw bytes whose format depends on QType; it is not a terminated string.
  CHAR8 *RData;
};
struct DNS_GENERAL_LOOKUP_DATA {
  UINTN RRCount;
  DNS_RESOURCE_RECORD *RRList;
};

struct EFI_DNS4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINT32 RetryCount;
  UINT32 RetryInterval;
  // The union has no tag: the call that took the token decides the member, for example H2AData
  // after HostNameToIp. Check Status before following the pointer.
  union {
    DNS_HOST_TO_ADDR_DATA *H2AData;
    DNS_ADDR_TO_HOST_DATA *A2HData;
    DNS_GENERAL_LOOKUP_DATA *GLookupData;
  } RspData;
};
static_assert(offsetof(EFI_DNS4_COMPLETION_TOKEN, RspData) == 24);

struct EFI_DNS4_PROTOCOL;
struct EFI_DNS4_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(EFI_DNS4_PROTOCOL *This, EFI_DNS4_MODE_DATA *DnsModeData);
  EFI_STATUS(EFIAPI *Configure)(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *DnsConfigData);
  EFI_STATUS(EFIAPI *HostNameToIp)
  (EFI_DNS4_PROTOCOL *This, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *IpToHostName)
  (EFI_DNS4_PROTOCOL *This, EFI_IPv4_ADDRESS IpAddress, EFI_DNS4_COMPLETION_TOKEN *Token);
  EFI_STATUS(EFIAPI *GeneralLookUp)
  (EFI_DNS4_PROTOCOL *This, CHAR8 *QName, UINT16 QType, UINT16 QClass, EFI_DNS4_COMPLETION_TOKEN *Token);
  // DeleteFlag selects removal instead of addition, and Override lets an addition replace a
  // matching entry. The entry is passed by value, but its name and address are still reached
  // through the caller's pointers.
  EFI_STATUS(EFIAPI *UpdateDnsCache)
  (EFI_DNS4_PROTOCOL *This, BOOLEAN DeleteFlag, BOOLEAN Override, EFI_DNS4_CACHE_ENTRY DnsCacheEntry);
  EFI_STATUS(EFIAPI *Poll)(EFI_DNS4_PROTOCOL *This);
  // A null Token cancels all pending lookups of this instance.
  EFI_STATUS(EFIAPI *Cancel)(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token);
};
static_assert(sizeof(EFI_DNS4_PROTOCOL) == 64);

inline EFI_GUID gEfiDns4ServiceBindingProtocolGuid = EFI_DNS4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiDns4ProtocolGuid = EFI_DNS4_PROTOCOL_GUID;
