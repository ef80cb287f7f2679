// VLAN configuration protocol: the 802.1Q VLANs that a network controller carries.
#pragma once

#include <Base.h>

// Declares the interface that sets, finds and removes the VLANs of a network controller. Set and
// Remove take a single VLAN ID, while Find hands back a packed array with its entry count.
#define EFI_VLAN_CONFIG_PROTOCOL_GUID                \
  {                                                  \
    0x9E23D768, 0xD2F3, 0x4366, {                    \
      0x9F, 0xC3, 0x3A, 0x7A, 0xBA, 0x86, 0x43, 0x74 \
    }                                                \
  }

// The ID field has 12 bits, and 802.1Q reserves its top value, 4095.
#define EFI_VLAN_ID_MAX 4094

#pragma pack(push, 1)
// Packing keeps the array stride at 3 bytes, so entry 2 starts at byte 6; natural alignment would
// make it 4.
struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};
#pragma pack(pop)
static_assert(sizeof(EFI_VLAN_FIND_DATA) == 3);

struct EFI_VLAN_CONFIG_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_SET)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId,
                                                UINT8 Priority);
// VlanId NULL: all VLANs. Entries is pool the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_FIND)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId,
                                                 UINT16 *NumberOfVlan, EFI_VLAN_FIND_DATA **Entries);
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_REMOVE)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId);

struct EFI_VLAN_CONFIG_PROTOCOL {
  EFI_VLAN_CONFIG_SET Set;
  EFI_VLAN_CONFIG_FIND Find;
  EFI_VLAN_CONFIG_REMOVE Remove;
};
static_assert(sizeof(EFI_VLAN_CONFIG_PROTOCOL) == 24);

inline EFI_GUID gEfiVlanConfigProtocolGuid = EFI_VLAN_CONFIG_PROTOCOL_GUID;
