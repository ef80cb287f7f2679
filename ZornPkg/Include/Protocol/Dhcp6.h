// DHCPv6 protocol and its service binding.
#pragma once

#include <Protocol/ServiceBinding.h>

#include <stddef.h>

// Declares the binary interface through which a client obtains IPv6 addresses, or just options,
// from a DHCPv6 driver. The client creates a child through the service binding, calls Configure
// with its options and identity association, and then Start. During the exchange the driver
// reports state and event to the configured callback, and GetModeData afterwards returns the
// addresses gained. Both sides are built separately, so the assertions pin the 64-bit layout they
// must agree on.
#define EFI_DHCP6_SERVICE_BINDING_PROTOCOL_GUID      \
  {                                                  \
    0x9FB9A8A1, 0x2F4A, 0x43A6, {                    \
      0x88, 0x9C, 0xD0, 0xF7, 0xB6, 0xC4, 0x7A, 0xD5 \
    }                                                \
  }
#define EFI_DHCP6_PROTOCOL_GUID                      \
  {                                                  \
    0x87C8BAD7, 0x0595, 0x4053, {                    \
      0x82, 0x97, 0xDE, 0xDE, 0x39, 0x5F, 0x5D, 0x5B \
    }                                                \
  }

#pragma pack(push, 1)
// OpCode and OpLen in network byte order.
struct EFI_DHCP6_PACKET_OPTION {
  // Both fields need a byte swap on a little-endian CPU: a length of 16 is stored as 00 10 and
  // reads as 0x1000 if left unswapped. The option then takes 4 + 16 = 20 bytes, which is also the
  // step to the next option in a packet.
  UINT16 OpCode;
  UINT16 OpLen;
  UINT8 Data[1];
};
struct EFI_DHCP6_HEADER {
  UINT32 TransactionId : 24;
  UINT32 MessageType : 8;
};
struct EFI_DHCP6_PACKET {
  UINT32 Size;    // the buffer
  UINT32 Length;  // the packet in it
  struct {
    EFI_DHCP6_HEADER Header;
    UINT8 Option[1];
  } Dhcp6;
};
#pragma pack(pop)
static_assert(sizeof(EFI_DHCP6_HEADER) == 4);
static_assert(offsetof(EFI_DHCP6_PACKET, Dhcp6.Option) == 12);

// The numbers cross the protocol boundary, from 0 for Dhcp6Init to 8 for Dhcp6Rebinding, so
// inserting or reordering an entry changes what the driver and its callbacks understand.
enum EFI_DHCP6_STATE : UINT32 {
  Dhcp6Init,
  Dhcp6Selecting,
  Dhcp6Requesting,
  Dhcp6Declining,
  Dhcp6Confirming,
  Dhcp6Releasing,
  Dhcp6Bound,
  Dhcp6Renewing,
  Dhcp6Rebinding
};

enum EFI_DHCP6_EVENT : UINT32 {
  Dhcp6SendSolicit,
  Dhcp6RcvdAdvertise,
  Dhcp6SelectAdvertise,
  Dhcp6SendRequest,
  Dhcp6RcvdReply,
  Dhcp6RcvdReconfigure,
  Dhcp6SendDecline,
  Dhcp6SendConfirm,
  Dhcp6SendRelease,
  Dhcp6SendRenew,
  Dhcp6SendRebind
};

// Retransmission: initial and maximum time-out and maximum duration in seconds, and the
// maximum count.
struct EFI_DHCP6_RETRANSMISSION {
  // The count comes second, between the two time-outs, so a positional initializer must follow the
  // field order.
  UINT32 Irt;
  UINT32 Mrc;
  UINT32 Mrt;
  UINT32 Mrd;
};

// Duid starts at offset 2 and runs for Length bytes, so a 10-byte identifier needs 12 bytes of
// storage, more than sizeof gives.
struct EFI_DHCP6_DUID {
  UINT16 Length;
  UINT8 Duid[1];
};

struct EFI_DHCP6_IA_DESCRIPTOR {
  UINT16 Type;
  UINT32 IaId;
};
static_assert(sizeof(EFI_DHCP6_IA_DESCRIPTOR) == 8);

struct EFI_DHCP6_IA_ADDRESS {
  EFI_IPv6_ADDRESS IpAddress;
  UINT32 PreferredLifetime;
  UINT32 ValidLifetime;
};
static_assert(sizeof(EFI_DHCP6_IA_ADDRESS) == 24);

// IaAddress really holds IaAddressCount entries. Work out the size from its offset: three
// addresses take 28 + 3 * 24 = 100 bytes. Adding to sizeof would count the first entry twice and
// include tail padding.
struct EFI_DHCP6_IA {
  EFI_DHCP6_IA_DESCRIPTOR Descriptor;
  EFI_DHCP6_STATE State;
  EFI_DHCP6_PACKET *ReplyPacket;
  UINT32 IaAddressCount;
  EFI_DHCP6_IA_ADDRESS IaAddress[1];
};
static_assert(offsetof(EFI_DHCP6_IA, ReplyPacket) == 16);
static_assert(offsetof(EFI_DHCP6_IA, IaAddress) == 28);

struct EFI_DHCP6_MODE_DATA {
  // The driver allocates both buffers for GetModeData, and the caller frees them.
  EFI_DHCP6_DUID *ClientId;
  EFI_DHCP6_IA *Ia;
};

struct EFI_DHCP6_PROTOCOL;
// NewPacket is a pointer to a pointer so that the callback can hand back a packet to use in place
// of Packet.
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_CALLBACK)(EFI_DHCP6_PROTOCOL *This, VOID *Context,
                                               EFI_DHCP6_STATE CurrentState, EFI_DHCP6_EVENT Dhcp6Event,
                                               EFI_DHCP6_PACKET *Packet, EFI_DHCP6_PACKET **NewPacket);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_INFO_CALLBACK)(EFI_DHCP6_PROTOCOL *This, VOID *Context,
                                                    EFI_DHCP6_PACKET *Packet);

struct EFI_DHCP6_CONFIG_DATA {
  EFI_DHCP6_CALLBACK Dhcp6Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP6_PACKET_OPTION **OptionList;
  EFI_DHCP6_IA_DESCRIPTOR IaDescriptor;
  // With a null event, Start blocks until the exchange ends; otherwise it returns early and the
  // event signals changes to the association.
  EFI_EVENT IaInfoEvent;
  BOOLEAN ReconfigureAccept;
  BOOLEAN RapidCommit;
  EFI_DHCP6_RETRANSMISSION *SolicitRetransmission;
};
static_assert(offsetof(EFI_DHCP6_CONFIG_DATA, IaDescriptor) == 32);
static_assert(offsetof(EFI_DHCP6_CONFIG_DATA, SolicitRetransmission) == 56);

typedef EFI_STATUS(EFIAPI *EFI_DHCP6_GET_MODE_DATA)(EFI_DHCP6_PROTOCOL *This,
                                                    EFI_DHCP6_MODE_DATA *Dhcp6ModeData,
                                                    EFI_DHCP6_CONFIG_DATA *Dhcp6ConfigData);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_CONFIGURE)(EFI_DHCP6_PROTOCOL *This,
                                                EFI_DHCP6_CONFIG_DATA *Dhcp6CfgData);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_START)(EFI_DHCP6_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_INFO_REQUEST)(
    EFI_DHCP6_PROTOCOL *This, BOOLEAN SendClientId, EFI_DHCP6_PACKET_OPTION *OptionRequest,
    UINT32 OptionCount, EFI_DHCP6_PACKET_OPTION *OptionList[], EFI_DHCP6_RETRANSMISSION *Retransmission,
    EFI_EVENT TimeoutEvent, EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *CallbackContext);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_RENEW_REBIND)(EFI_DHCP6_PROTOCOL *This, BOOLEAN RebindRequest);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_DECLINE)(EFI_DHCP6_PROTOCOL *This, UINT32 AddressCount,
                                              EFI_IPv6_ADDRESS *Addresses);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_RELEASE)(EFI_DHCP6_PROTOCOL *This, UINT32 AddressCount,
                                              EFI_IPv6_ADDRESS *Addresses);
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_STOP)(EFI_DHCP6_PROTOCOL *This);
// OptionCount goes in as the capacity of PacketOptionList and comes back as the number of options.
// The resulting pointers lead into Packet, which must stay allocated while they are used.
typedef EFI_STATUS(EFIAPI *EFI_DHCP6_PARSE)(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_PACKET *Packet,
                                            UINT32 *OptionCount, EFI_DHCP6_PACKET_OPTION *PacketOptionList[]);

struct EFI_DHCP6_PROTOCOL {
  EFI_DHCP6_GET_MODE_DATA GetModeData;
  EFI_DHCP6_CONFIGURE Configure;
  EFI_DHCP6_START Start;
  EFI_DHCP6_INFO_REQUEST InfoRequest;
  EFI_DHCP6_RENEW_REBIND RenewRebind;
  EFI_DHCP6_DECLINE Decline;
  EFI_DHCP6_RELEASE Release;
  EFI_DHCP6_STOP Stop;
  EFI_DHCP6_PARSE Parse;
};
static_assert(sizeof(EFI_DHCP6_PROTOCOL) == 72);

inline EFI_GUID gEfiDhcp6ServiceBindingProtocolGuid = EFI_DHCP6_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiDhcp6ProtocolGuid = EFI_DHCP6_PROTOCOL_GUID;
