// ARP protocol and its service binding: address resolution on one network link.
#pragma once

#include <Protocol/ServiceBinding.h>

#include <stddef.h>

// Declares address resolution for one link: a service binding creates an instance, Configure gives
// it a station address, and the other functions then work on the address cache. Addresses are
// passed as untyped pointers whose lengths come from the configuration and the link type, not from
// the call.
#define EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID        \
  {                                                  \
    0xF44C00EE, 0x1F2C, 0x4A00, {                    \
      0xAA, 0x09, 0x1C, 0x9F, 0x3E, 0x08, 0x00, 0xA3 \
    }                                                \
  }
#define EFI_ARP_PROTOCOL_GUID                        \
  {                                                  \
    0xF4B427BB, 0xBA21, 0x4F16, {                    \
      0xBC, 0x4E, 0x43, 0xE4, 0x16, 0xAB, 0x61, 0x9C \
    }                                                \
  }

struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;  // the EtherType of the protocol address: 0x0800 for IPv4
  UINT8 SwAddressLength;
  // Points to SwAddressLength bytes, 4 for IPv4.
  VOID *StationAddress;
  // One second is 10,000,000 units.
  UINT32 EntryTimeOut;  // 100 ns units; 0: the default
  UINT32 RetryCount;    // 0: the default
  UINT32 RetryTimeOut;  // 100 ns units; 0: the default
};
static_assert(offsetof(EFI_ARP_CONFIG_DATA, StationAddress) == 8);
static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32);

// Followed by the protocol address and then the hardware address.
struct EFI_ARP_FIND_DATA {
  // Header and both addresses together. For IPv4 over Ethernet that is 12 + 4 + 6 = 22, with the
  // protocol address at offset 12 and the hardware address at 16.
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};
static_assert(sizeof(EFI_ARP_FIND_DATA) == 12);

struct EFI_ARP_PROTOCOL;
// A NULL ConfigData resets the instance instead of configuring it.
typedef EFI_STATUS(EFIAPI *EFI_ARP_CONFIGURE)(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData);
typedef EFI_STATUS(EFIAPI *EFI_ARP_ADD)(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress,
                                        VOID *TargetHwAddress, UINT32 TimeoutValue, BOOLEAN Overwrite);
// BySwAddress tells whether AddressBuffer holds a protocol or a hardware address. Step through the
// result by EntryLength, not by the size of the struct, because the addresses follow each header.
typedef EFI_STATUS(EFIAPI *EFI_ARP_FIND)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer,
                                         UINT32 *EntryLength, UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries,
                                         BOOLEAN Refresh);
typedef EFI_STATUS(EFIAPI *EFI_ARP_DELETE)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer);
typedef EFI_STATUS(EFIAPI *EFI_ARP_FLUSH)(EFI_ARP_PROTOCOL *This);
// Resolution can finish after the call returns, so the buffer at TargetHwAddress has to stay valid
// until ResolvedEvent is signaled or the request is cancelled.
typedef EFI_STATUS(EFIAPI *EFI_ARP_REQUEST)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress,
                                            EFI_EVENT ResolvedEvent, VOID *TargetHwAddress);
// Address and event together identify the pending request.
typedef EFI_STATUS(EFIAPI *EFI_ARP_CANCEL)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress,
                                           EFI_EVENT ResolvedEvent);

struct EFI_ARP_PROTOCOL {
  EFI_ARP_CONFIGURE Configure;
  EFI_ARP_ADD Add;
  EFI_ARP_FIND Find;
  EFI_ARP_DELETE Delete;
  EFI_ARP_FLUSH Flush;
  EFI_ARP_REQUEST Request;
  EFI_ARP_CANCEL Cancel;
};
static_assert(sizeof(EFI_ARP_PROTOCOL) == 56);

inline EFI_GUID gEfiArpServiceBindingProtocolGuid = EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiArpProtocolGuid = EFI_ARP_PROTOCOL_GUID;
