// Adapter information protocol and the media-state information type.
#pragma once

#include <Base.h>

// Lets a caller query or set properties of a network adapter without a separate protocol for each
// property. A GUID selects the kind of information, and that GUID also decides which struct the
// untyped block holds. GetSupportedTypes tells which GUIDs the adapter accepts, so it is the
// natural first call before GetInformation or SetInformation.
#define EFI_ADAPTER_INFORMATION_PROTOCOL_GUID        \
  {                                                  \
    0xE5DD1403, 0xD622, 0xC24E, {                    \
      0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02 \
    }                                                \
  }
#define EFI_ADAPTER_INFO_MEDIA_STATE_GUID            \
  {                                                  \
    0xD7C74207, 0xA831, 0x4A26, {                    \
      0xB1, 0xF5, 0xD1, 0x93, 0x06, 0x5C, 0xE8, 0xB6 \
    }                                                \
  }

// EFI_SUCCESS: media present; EFI_NO_MEDIA: none; EFI_NOT_READY: changing.
struct EFI_ADAPTER_INFO_MEDIA_STATE {
  // A status code stored as data: the query itself can succeed while this field says EFI_NO_MEDIA,
  // so both need checking.
  EFI_STATUS MediaState;
};

struct EFI_ADAPTER_INFORMATION_PROTOCOL;
// The driver allocates the block and returns its address and size in bytes; the caller frees it.
// Cast it only to the struct that belongs to InformationType.
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_GET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                      EFI_GUID *InformationType, VOID **InformationBlock,
                                                      UINTN *InformationBlockSize);
// Here the block belongs to the caller, hence the single pointer.
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_SET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                      EFI_GUID *InformationType, VOID *InformationBlock,
                                                      UINTN InformationBlockSize);
// InfoTypesBufferCount counts GUIDs, not bytes: 3 means 48 bytes of array, which the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                                 EFI_GUID **InfoTypesBuffer,
                                                                 UINTN *InfoTypesBufferCount);

struct EFI_ADAPTER_INFORMATION_PROTOCOL {
  EFI_ADAPTER_INFO_GET_INFO GetInformation;
  EFI_ADAPTER_INFO_SET_INFO SetInformation;
  EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES GetSupportedTypes;
};

// Whether the adapter's UNDI supports IPv6.
#define EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT_GUID      \
  {                                                  \
    0x4BD56BE3, 0x4975, 0x4D8A, {                    \
      0xA0, 0xAD, 0xC4, 0x91, 0x20, 0x4B, 0x5D, 0x4D \
    }                                                \
  }
struct EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT {
  BOOLEAN Ipv6Support;
};
inline EFI_GUID gEfiAdapterInfoUndiIpv6SupportGuid = EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT_GUID;

inline EFI_GUID gEfiAdapterInformationProtocolGuid = EFI_ADAPTER_INFORMATION_PROTOCOL_GUID;
inline EFI_GUID gEfiAdapterInfoMediaStateGuid = EFI_ADAPTER_INFO_MEDIA_STATE_GUID;

// The network-boot information type: the adapter's boot and offload capabilities.
#define EFI_ADAPTER_INFO_NETWORK_BOOT_GUID           \
  {                                                  \
    0x1FBD2960, 0x4130, 0x41E5, {                    \
      0x94, 0xAC, 0xD2, 0xCF, 0x03, 0x7F, 0xB3, 0x7C \
    }                                                \
  }
// The first five flags say what the adapter is able to do, the last three which boot method it is
// currently set up for. Capability alone therefore does not mean that the method is in use.
struct EFI_ADAPTER_INFO_NETWORK_BOOT {
  BOOLEAN iScsiIpv4BootCapablity;
  BOOLEAN iScsiIpv6BootCapablity;
  BOOLEAN FCoeBootCapablity;
  BOOLEAN OffloadCapability;
  BOOLEAN iScsiMpioCapability;
  BOOLEAN iScsiIpv4Boot;
  BOOLEAN iScsiIpv6Boot;
  BOOLEAN FCoeBoot;
};
// Eight one-byte flags without padding; a wider member would shift what drivers fill in.
static_assert(sizeof(EFI_ADAPTER_INFO_NETWORK_BOOT) == 8);

inline EFI_GUID gEfiAdapterInfoNetworkBootGuid = EFI_ADAPTER_INFO_NETWORK_BOOT_GUID;
