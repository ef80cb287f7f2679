// Received header checks and destination classes.
#include "Ip4PacketCheck.h"

#include "Ip4Option.h"
#include "Ip4Reassembly.h"

namespace {

UINT16 Swap16(UINT16 V) {
  return __builtin_bswap16(V);
}

// Goes through a local by MemCopy, so the address in the packet need not be aligned for a UINT32.
VOID SwapAddress(EFI_IPv4_ADDRESS *A) {
  UINT32 V;
  MemCopy(&V, A, sizeof V);
  V = __builtin_bswap32(V);
  MemCopy(A, &V, sizeof V);
}

BOOLEAN IsBroadcastOf(CONST Ip4LinkInterface *Interface, IP4_ADDR Ip) {
  return Ip == Interface->SubnetBroadcast || Ip == Interface->NetBroadcast;
}

}  // namespace

EFI_STATUS Ip4HeaderCheck(NetBuffer *Packet, EFI_IP4_HEADER **Head) {
  // The header must lie whole in the first window with data (the link hands each frame
  // as one; a packet built over IPsec's answer may lead with an empty head room).
  if (Packet == nullptr || Packet->TotalSize < sizeof(EFI_IP4_HEADER)) return EFI_INVALID_PARAMETER;
  UINT32 First = 0;
  while (First < Packet->BlockOpNum && Packet->BlockOp[First].Size == 0) First++;
  if (First >= Packet->BlockOpNum || Packet->BlockOp[First].Size < sizeof(EFI_IP4_HEADER))
    return EFI_INVALID_PARAMETER;
  auto *H = reinterpret_cast<EFI_IP4_HEADER *>(Packet->BlockOp[First].Head);
  UINT32 TotalLength = Swap16(H->TotalLength);
  UINT32 HeadLength = (UINT32)H->HeaderLength * 4;
  // Link padding goes first: a 28-byte datagram in a 46-byte frame loses 18 bytes from its tail.
  // The opposite case, a total length above the packet size, cannot be mended and fails the
  // equality test below.
  if (TotalLength < Packet->TotalSize) PacketBufferTrim(Packet, Packet->TotalSize - TotalLength, FALSE);
  // The block is measured again because options may carry the header past the 20 bytes checked
  // above: a HeaderLength of 6 needs 24.
  if (H->Version != 4 || HeadLength < sizeof(EFI_IP4_HEADER) || TotalLength < HeadLength ||
      TotalLength != Packet->TotalSize || Packet->BlockOp[First].Size < HeadLength)
    return EFI_INVALID_PARAMETER;
  // The sum includes the stored checksum, so an intact header gives 0xFFFF. It must run over the
  // bytes as received, before the swaps below.
  if (H->Checksum != 0 && NetBytesChecksum(reinterpret_cast<CONST UINT8 *>(H), HeadLength) != 0xFFFF)
    return EFI_INVALID_PARAMETER;
  // The swaps are done in place and only after the last check. Running them twice on one header
  // would undo them, so a packet passes here once. The checksum field is left as it came.
  H->TotalLength = (UINT16)TotalLength;
  H->Identification = Swap16(H->Identification);
  H->Fragmentation = Swap16(H->Fragmentation);
  SwapAddress(&H->SourceAddress);
  SwapAddress(&H->DestinationAddress);
  Packet->Ip = H;
  *Head = H;
  return EFI_SUCCESS;
}

// Where both broadcasts are the same address, the subnet class is the one returned.
INTN Ip4InterfaceCast(CONST Ip4LinkInterface *Interface, IP4_ADDR Dst) {
  if (Dst == Interface->Ip) return IP4_CAST_LOCAL;
  if (Dst == Interface->SubnetBroadcast) return IP4_CAST_SUBNET_BROADCAST;
  if (Dst == Interface->NetBroadcast) return IP4_CAST_NET_BROADCAST;
  return IP4_CAST_NONE;
}

INTN Ip4HostCast(Ip4ServiceContext *Service, IP4_ADDR Dst, IP4_ADDR Src) {
  // Promiscuous receive only raises the fallback from 0 to 1. The local and broadcast classes
  // start at 2, so a real match on an interface still wins.
  INTN Class = Service->MnpSettings.EnablePromiscuousReceive ? IP4_CAST_PROMISC : IP4_CAST_NONE;
  BOOLEAN SourceOnLink = FALSE;
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *Interface = BASE_CR(L, Ip4LinkInterface, Link);
    // An interface whose broadcast address is the source is passed over, so it can neither match
    // Dst nor vouch for the source.
    if (!Interface->Configured || IsBroadcastOf(Interface, Src)) continue;
    if (((Src ^ Interface->Ip) & Interface->SubnetMask) == 0) SourceOnLink = TRUE;
    INTN Local = Ip4InterfaceCast(Interface, Dst);
    if (Local > Class) return Local;
  }
  if (Dst == 0xFFFFFFFFu && SourceOnLink) return IP4_CAST_LOCAL_BROADCAST;
  if (Ip4IsMulticast(Dst)) {
    // Groups are listed in network order, while Dst is in host order.
    IP4_ADDR Group = __builtin_bswap32(Dst);
    for (ListLink *L = GetFirstNode(&Service->Igmp.GroupList); !ListIsHead(&Service->Igmp.GroupList, L);
         L = ListNext(&Service->Igmp.GroupList, L))
      if (BASE_CR(L, Ip4MulticastGroup, Link)->Address == Group) return IP4_CAST_MULTICAST;
  }
  return Class;
}

EFI_STATUS Ip4PacketPreprocess(Ip4ServiceContext *Service, NetBuffer **PacketIo, UINT32 LinkFlag,
                               EFI_IP4_HEADER **Head, UINT8 **Options, UINT32 *OptionsLength) {
  NetBuffer *Packet = *PacketIo;
  EFI_IP4_HEADER *H = nullptr;
  if (EFI_ERROR(Ip4HeaderCheck(Packet, &H))) return EFI_INVALID_PARAMETER;
  UINT32 HeadLength = (UINT32)H->HeaderLength * 4;
  Ip4PacketInfo *Info = Ip4InfoOf(Packet);
  MemClear(Info, sizeof *Info);
  Info->LinkFlags = LinkFlag;
  Info->CastClass = Ip4HostCast(Service, Ip4HeadDestination(H), Ip4HeadSource(H));
  // The offset field counts units of 8 bytes: 185 gives a Start of 1480, and 1480 bytes of data
  // then give an End of 2960.
  Info->Start = (INTN)(H->Fragmentation & IP4_HEAD_OFFSET_MASK) * 8;
  Info->Length = (INTN)H->TotalLength - (INTN)HeadLength;
  Info->End = Info->Start + Info->Length;
  Info->Status = EFI_SUCCESS;
  if (Info->CastClass == IP4_CAST_NONE || Info->End > IP4_MAX_PACKET_SIZE) return EFI_INVALID_PARAMETER;
  // Options only once the header length is known to be sound and within the packet.
  UINT8 *Opt = HeadLength > sizeof(EFI_IP4_HEADER) ? reinterpret_cast<UINT8 *>(H + 1) : nullptr;
  UINT32 OptLength = HeadLength - (UINT32)sizeof(EFI_IP4_HEADER);
  if (Opt != nullptr && !Ip4OptionsWellFormed(Opt, OptLength, TRUE)) return EFI_INVALID_PARAMETER;
  PacketBufferTrim(Packet, HeadLength, TRUE);
  BOOLEAN MoreFragments = (H->Fragmentation & IP4_HEAD_MF) != 0;
  if (MoreFragments || Info->Start != 0) {
    // A fragment that forbids fragmentation contradicts itself. One with more to follow must end
    // on a multiple of 8, or the next could not state its offset.
    if ((H->Fragmentation & IP4_HEAD_DF) != 0 || (MoreFragments && Info->Length % 8 != 0))
      return EFI_INVALID_PARAMETER;
    *PacketIo = nullptr;
    // Reassembly owns the fragment from here. The caller's pointer was cleared first, so a caller
    // that frees what is left after an error does not free it twice.
    Packet = Ip4Reassemble(&Service->Reassembly, Packet);
    if (Packet == nullptr) return EFI_NOT_READY;
    *PacketIo = Packet;
    // The header now belongs to the fragment at offset 0, which need not be the one just received,
    // so the options are located afresh.
    H = static_cast<EFI_IP4_HEADER *>(Packet->Ip);
    HeadLength = (UINT32)H->HeaderLength * 4;
    Opt = HeadLength > sizeof(EFI_IP4_HEADER) ? reinterpret_cast<UINT8 *>(H + 1) : nullptr;
    OptLength = HeadLength - (UINT32)sizeof(EFI_IP4_HEADER);
  }
  *Head = H;
  *Options = Opt;
  *OptionsLength = OptLength;
  return EFI_SUCCESS;
}
