// The network interface identifier protocol, revision 3.1 (the UNDI description with
// its IPv6-supported byte).
#pragma once

#include <Base.h>

#include <stddef.h>

// Fixes the byte layout in which a network driver says where its UNDI structure and driver image
// lie in memory. Consumers locate the table by the GUID and read its fields directly, so the
// assertions tie the layout to exact offsets.
#define EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31 \
  {                                                       \
    0x1ACED566, 0x76ED, 0x4218, {                         \
      0xBC, 0x81, 0x76, 0x7F, 0x1F, 0x97, 0x7A, 0x89      \
    }                                                     \
  }
#define EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION 0x00020000

enum EFI_NETWORK_INTERFACE_TYPE : UINT8 { EfiNetworkInterfaceUndi = 1 };

struct EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL {
  UINT64 Revision;
  UINT64 Id;         // the !PXE structure, or 0
  UINT64 ImageAddr;  // the driver image, or 0
  UINT32 ImageSize;
  // Four characters with no terminating null, so compare them by length and not as a C string.
  CHAR8 StringId[4];  // "UNDI"
  UINT8 Type;
  UINT8 MajorVer;
  UINT8 MinorVer;
  BOOLEAN Ipv6Supported;
  // Ipv6Supported fills byte 35, so IfNum takes bytes 36 and 37 and two bytes of padding round the
  // size up to 40.
  UINT16 IfNum;
};
static_assert(offsetof(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, StringId) == 28);
static_assert(offsetof(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, Ipv6Supported) == 35);
static_assert(sizeof(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL) == 40);

inline EFI_GUID gEfiNetworkInterfaceIdentifierProtocolGuid_31 =
    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31;
