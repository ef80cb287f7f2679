// Checks of a received IPv4 header and the classification of its destination: the part
// of acceptance that needs no reassembly or children, kept apart so it is testable alone.
#pragma once

#include <Library/BaseMemoryLib.h>

#include "Ip4Common.h"

// Destination classes a received datagram can have; broadcast and above count as broadcast.
enum : INTN {
  IP4_CAST_NONE = 0,
  IP4_CAST_PROMISC = 1,
  IP4_CAST_LOCAL = 2,
  IP4_CAST_MULTICAST = 3,
  IP4_CAST_LOCAL_BROADCAST = 4,
  IP4_CAST_SUBNET_BROADCAST = 5,
  IP4_CAST_NET_BROADCAST = 6
};

#define IP4_HEAD_DF 0x4000
#define IP4_HEAD_MF 0x2000
#define IP4_HEAD_OFFSET_MASK 0x1FFF

// What acceptance learnt of a packet; lives at the start of its ProtoData.
struct Ip4PacketInfo {
  INTN LinkFlags;
  INTN CastClass;
  INTN Start;
  INTN End;
  INTN Length;
  UINT32 Life;
  EFI_STATUS Status;
};
static_assert(sizeof(Ip4PacketInfo) <= NET_PROTO_DATA);

inline Ip4PacketInfo *Ip4InfoOf(NetBuffer *Packet) {
  return reinterpret_cast<Ip4PacketInfo *>(Packet->ProtoData);
}

// Checks the header at the start of Packet and turns it to host order: trims link
// padding beyond the total length, then requires version 4, a header length of at least
// 20 held whole in the first block, a total length equal to the packet, and a header sum
// of 0xFFFF unless the checksum field is 0. On success *Head points at the header (in
// the packet, host order) and Packet->Ip is set; the packet still holds the header.
// EFI_INVALID_PARAMETER for any fault; the packet is then left unchanged but for the trim.
EFI_STATUS Ip4HeaderCheck(NetBuffer *Packet, EFI_IP4_HEADER **Head);

// The class of (Dst, Src), both host order, for the service's configured interfaces.
INTN Ip4HostCast(Ip4ServiceContext *Service, IP4_ADDR Dst, IP4_ADDR Src);
// The class of Dst against one interface: local, subnet or net broadcast, or none.
INTN Ip4InterfaceCast(CONST Ip4LinkInterface *Interface, IP4_ADDR Dst);

// Host-order addresses of a header that Ip4HeaderCheck converted.
inline IP4_ADDR Ip4HeadSource(CONST EFI_IP4_HEADER *Head) {
  IP4_ADDR A;
  MemCopy(&A, &Head->SourceAddress, sizeof A);
  return A;
}
inline IP4_ADDR Ip4HeadDestination(CONST EFI_IP4_HEADER *Head) {
  IP4_ADDR A;
  MemCopy(&A, &Head->DestinationAddress, sizeof A);
  return A;
}

// Pre-processing of a received frame: the header check, the packet's Ip4PacketInfo (a
// destination of this host and an End within 65,535 required), the option check, the
// header trimmed off, and fragments reassembled. *Packet may be replaced by the whole
// datagram; *Options points at the options in its header (NULL when none).
// EFI_INVALID_PARAMETER for a datagram to drop (*Packet still to be freed); EFI_NOT_READY
// when the fragment was taken by reassembly (*Packet is then NULL).
EFI_STATUS Ip4PacketPreprocess(Ip4ServiceContext *Service, NetBuffer **Packet, UINT32 LinkFlag,
                               EFI_IP4_HEADER **Head, UINT8 **Options, UINT32 *OptionsLength);
