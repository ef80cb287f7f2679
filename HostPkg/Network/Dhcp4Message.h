// DHCPv4 messages (RFC 2131/2132): building the client's messages and walking the
// options of a received one, with every length checked against the packet.
#pragma once

#include <Protocol/Dhcp4.h>

#include <cstdint>
#include <vector>

namespace host_network {

inline constexpr uint8_t kDhcpPad = 0, kDhcpEnd = 255;
inline constexpr uint8_t kDhcpMessageType = 53, kDhcpServerId = 54, kDhcpRequestedAddress = 50,
                         kDhcpParameterList = 55, kDhcpOverload = 52, kDhcpLeaseTime = 51,
                         kDhcpSubnetMask = 1, kDhcpRouter = 3, kDhcpMaxMessageSize = 57;
enum DhcpType : uint8_t { kDiscover = 1, kOffer, kRequest, kDecline, kAck, kNak, kRelease, kInform };
// Bytes of the fixed header and the magic cookie: where the options begin.
inline constexpr size_t kDhcpOptionsOffset = sizeof(EFI_DHCP4_HEADER) + 4;

// The options of Message (the DHCP message itself, Length bytes): the option field, then
// the file and server-name fields when option 52 says they carry options. Pointers into
// Message. False for a message that is too short, has no magic cookie, or whose option
// runs past its field.
bool WalkDhcpOptions(const uint8_t *Message, size_t Length, std::vector<EFI_DHCP4_PACKET_OPTION *> &Options);

// The first option Code of Options, or null.
const EFI_DHCP4_PACKET_OPTION *FindDhcpOption(const std::vector<EFI_DHCP4_PACKET_OPTION *> &Options,
                                              uint8_t Code);

// An EFI_DHCP4_PACKET (Size and Length first) holding a client message of Type.
struct DhcpPacket {
  std::vector<uint8_t> Bytes;  // the EFI_DHCP4_PACKET
  EFI_DHCP4_PACKET *Packet() { return reinterpret_cast<EFI_DHCP4_PACKET *>(Bytes.data()); }
  // The DHCP message (from its header), Packet()->Length bytes.
  uint8_t *Message() { return Bytes.data() + offsetof(EFI_DHCP4_PACKET, Dhcp4); }
  size_t Length() { return Packet()->Length; }
};

// A copy of an EFI_DHCP4_PACKET given by a caller, or null (Length beyond Size).
bool CopyDhcpPacket(const EFI_DHCP4_PACKET *From, DhcpPacket &To);
// A packet over a received message.
DhcpPacket DhcpPacketFromMessage(const uint8_t *Message, size_t Length);

// A client message: header fields, then message type, Extra options in order, end.
DhcpPacket BuildDhcpMessage(DhcpType Type, uint32_t Xid, const uint8_t Mac[6],
                            const EFI_IPv4_ADDRESS &ClientAddress, bool Broadcast,
                            const std::vector<std::vector<uint8_t>> &Extra);

// Build's packet: Seed's header and magic cookie, the options of its option field whose
// codes DeleteList lacks, then AppendList's, then the end option. False for a seed that
// is not a DHCP message or an appended option that is pad, end or null.
bool RebuildDhcpPacket(const EFI_DHCP4_PACKET *Seed, UINT32 DeleteCount, const UINT8 *DeleteList,
                       UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *const *AppendList, DhcpPacket &Out);

}  // namespace host_network
