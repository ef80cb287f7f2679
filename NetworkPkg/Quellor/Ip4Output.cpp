// The output path: interface and source, identification, the IPsec hook, the next hop,
// and fragments when the datagram exceeds the link. Fragments share the datagram's data
// and leave last first; the one at offset 0 goes last with the caller's completion.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "Ip4Common.h"
#include "Ip4Ipsec.h"
#include "Ip4Option.h"
#include "Ip4PacketCheck.h"

namespace {

// The address fields are byte arrays, so the words are copied in as bytes instead of through a
// cast pointer.
VOID SetHeadAddresses(EFI_IP4_HEADER *Head, IP4_ADDR Src, IP4_ADDR Dst) {
  MemCopy(&Head->SourceAddress, &Src, sizeof Src);
  MemCopy(&Head->DestinationAddress, &Dst, sizeof Dst);
}

// The interface for the driver's own datagrams: the one whose subnet holds Dst, else
// the one holding Src, else the first configured (the default one heads the list).
Ip4LinkInterface *SelectInterface(Ip4ServiceContext *Service, IP4_ADDR Dst, IP4_ADDR Src) {
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *If = BASE_CR(L, Ip4LinkInterface, Link);
    if (If->Configured && If->Ip != 0 && ((Dst ^ If->Ip) & If->SubnetMask) == 0) return If;
  }
  if (Src != 0)
    for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
         L = ListNext(&Service->InterfaceList, L)) {
      auto *If = BASE_CR(L, Ip4LinkInterface, Link);
      if (If->Configured && If->Ip == Src) return If;
    }
  Ip4LinkInterface *Found = nullptr;
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *If = BASE_CR(L, Ip4LinkInterface, Link);
    if (!If->Configured) continue;
    if (Found == nullptr || Found->Ip == 0) Found = If;
  }
  return Found;
}

// The next hop of a datagram; 0 when no route leads to Dst.
IP4_ADDR NextHopOf(Ip4ServiceContext *Service, Ip4ChildContext *Child, Ip4LinkInterface *If, IP4_ADDR Dst,
                   IP4_ADDR Src, IP4_ADDR Gateway) {
  if (Dst == 0xFFFFFFFFu || Dst == If->SubnetBroadcast || Dst == If->NetBroadcast) return 0xFFFFFFFFu;
  if (Ip4IsMulticast(Dst)) return Dst;
  // A gateway given by the caller overrides both route tables, but not the broadcast and multicast
  // cases above, which need no router.
  if (Gateway != 0) return Gateway;
  Ip4CachedRoute *Route = nullptr;
  if (Child != nullptr && Child->Routes != nullptr)
    Route = Ip4RouteLookup(Child->Routes, Dst, Src, If->SubnetMask, FALSE);
  // The service's own table is consulted only when the child has no table or no route in it.
  if (Route == nullptr && Service->PrimaryRoutes != nullptr)
    Route = Ip4RouteLookup(Service->PrimaryRoutes, Dst, Src, If->SubnetMask, TRUE);
  if (Route == nullptr) return 0;
  // The hop is read before the release, because the entry may not be touched once its reference is
  // given up.
  IP4_ADDR Hop = Route->NextHop;
  Ip4CachedRouteRelease(Route);
  return Hop;
}

}  // namespace

// Swapping twice restores the header, so one routine serves both directions. The checksum is left
// alone, as it is computed over the network-order bytes and stored as it comes out.
VOID Ip4HeaderSwap(EFI_IP4_HEADER *Head) {
  Head->TotalLength = __builtin_bswap16(Head->TotalLength);
  Head->Identification = __builtin_bswap16(Head->Identification);
  Head->Fragmentation = __builtin_bswap16(Head->Fragmentation);
  UINT32 A;
  MemCopy(&A, &Head->SourceAddress, sizeof A);
  A = __builtin_bswap32(A);
  MemCopy(&Head->SourceAddress, &A, sizeof A);
  MemCopy(&A, &Head->DestinationAddress, sizeof A);
  A = __builtin_bswap32(A);
  MemCopy(&Head->DestinationAddress, &A, sizeof A);
}

EFI_STATUS Ip4HeaderBuild(NetBuffer *Packet, CONST EFI_IP4_HEADER &Head, CONST UINT8 *Options,
                          UINT32 OptionsLength) {
  UINT8 Copied[IP4_MAX_HEADLEN - sizeof(EFI_IP4_HEADER)];
  UINT32 CopiedLength = sizeof(Copied);
  // Offset 0 marks the piece that carries all options; later pieces keep only those with the copy
  // flag, so their headers may be shorter.
  BOOLEAN First = (Head.Fragmentation & IP4_HEAD_OFFSET_MASK) == 0;
  EFI_STATUS Status = Ip4OptionsForFragment(Options, OptionsLength, First, Copied, &CopiedLength);
  if (EFI_ERROR(Status)) return Status == EFI_BUFFER_TOO_SMALL ? EFI_BAD_BUFFER_SIZE : Status;
  UINT32 HeadLength = (UINT32)sizeof(EFI_IP4_HEADER) + CopiedLength;
  if (Packet->TotalSize + HeadLength > IP4_MAX_PACKET_SIZE) return EFI_BAD_BUFFER_SIZE;
  UINT8 *Bytes = PacketBufferReserveSpace(Packet, HeadLength, TRUE);
  if (Bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  EFI_IP4_HEADER Net = Head;
  Net.HeaderLength = (UINT8)(HeadLength / 4);
  Net.Version = 4;
  // TotalSize is read after the header space was reserved, so it already counts the header.
  Net.TotalLength = (UINT16)Packet->TotalSize;
  Net.Checksum = 0;
  Ip4HeaderSwap(&Net);
  MemCopy(Bytes, &Net, sizeof Net);
  if (CopiedLength != 0) MemCopy(Bytes + sizeof Net, Copied, CopiedLength);
  // The sum covers the options too and needs the checksum field at 0, as set above; the result
  // goes to byte 10 of the header.
  UINT16 Sum = (UINT16)~NetBytesChecksum(Bytes, HeadLength);
  MemCopy(Bytes + 10, &Sum, sizeof Sum);
  Packet->Ip = Bytes;
  return EFI_SUCCESS;
}

// Completion for packets nobody else waits for, such as the later fragments: whatever the status,
// the packet is freed.
VOID Ip4OwnPacketDone(Ip4ChildContext *, NetBuffer *Packet, EFI_STATUS, UINT32, VOID *) {
  PacketBufferFree(Packet);
}

EFI_STATUS Ip4DatagramSend(Ip4ServiceContext *Service, Ip4ChildContext *Child, NetBuffer *Packet,
                           CONST EFI_IP4_HEADER &Given, CONST UINT8 *Options, UINT32 OptionsLength,
                           IP4_ADDR Gateway, Ip4FrameDone Done, VOID *Context) {
  IP4_ADDR Dst = Ip4FromBytes(Given.DestinationAddress);
  IP4_ADDR Src = Ip4FromBytes(Given.SourceAddress);
  Ip4LinkInterface *If = Child != nullptr ? Child->Interface : SelectInterface(Service, Dst, Src);
  if (If == nullptr || !If->Configured) return EFI_NO_MAPPING;
  if (Child == nullptr && Src == 0) Src = If->Ip;
  if (OptionsLength > IP4_MAX_HEADLEN - sizeof(EFI_IP4_HEADER) || (OptionsLength != 0 && Options == nullptr))
    return EFI_INVALID_PARAMETER;
  // An upper bound for every piece: 6 option bytes count as 8, giving 28, and a fragment that
  // drops options only gets smaller.
  UINT32 HeaderLength = (UINT32)sizeof(EFI_IP4_HEADER) + ((OptionsLength + 3) & ~3u);
  BOOLEAN Raw = Child != nullptr && Child->ConfigData.RawData;
  EFI_IP4_HEADER Head = Given;  // host order from here, addresses as host-order words
  SetHeadAddresses(&Head, Src, Dst);
  // Drawn once per datagram, before the split, so that all its fragments share the number
  // reassembly matches on. A raw child keeps its own.
  if (!Raw) Head.Identification = Ip4IdentificationCounter++;

  BOOLEAN Replaced = FALSE;
  NetBuffer *Original = Packet;
  EFI_STATUS Status = Ip4IpsecOutbound(Service, Child, &Packet, Head, HeaderLength, Options, OptionsLength,
                                       Context, &Replaced);
  if (EFI_ERROR(Status)) return Status;
  // The caller frees the packet it gave on failure; a replacement is undone for it.
  // (A child's transmit wrap follows the replacement, and its caller frees that.)
  auto Fail = [&](EFI_STATUS Failure) {
    if (EFI_ERROR(Failure) && Replaced && Child == nullptr) {
      // With a count of 1, this makes it 2 and the replacement's free callback brings it back to
      // 1, leaving the caller a live packet to free.
      Original->RefCnt++;  // the replacement's release drops the reference it held
      PacketBufferFree(Packet);
    }
    return Failure;
  };

  IP4_ADDR NextHop = NextHopOf(Service, Child, If, Dst, Src, Gateway);
  if (NextHop == 0) return Fail(EFI_NOT_FOUND);

  // Read after the IPsec hook, which sets MaxPacketSize according to whether IPsec is enabled and
  // may have changed the packet's size. MaxPacketSize leaves out the fixed header, so 1480 means a
  // limit of 1500.
  UINT32 Limit = Service->MaxPacketSize + (UINT32)sizeof(EFI_IP4_HEADER);
  UINT32 Total = Packet->TotalSize;
  // The fragments need a tag by which the cancel at the end can find them; without a caller's
  // context the packet itself serves.
  VOID *FragmentContext = Context != nullptr ? Context : Packet;
  BOOLEAN FragmentsSent = FALSE;
  if (Total + HeaderLength > Limit) {
    if (Raw || (Head.Fragmentation & IP4_HEAD_DF) != 0) return Fail(EFI_BAD_BUFFER_SIZE);
    // Offsets are counted in units of 8 bytes, so the size is rounded down to a multiple of 8.
    // With a limit of 1500, a 20-byte header and 4000 bytes of data, it is 1480, Count is 3, and
    // the last piece has 1040 bytes at offset 2960.
    UINT32 FragmentSize = (Limit - HeaderLength) & ~7u;
    UINT32 Count = (Total + FragmentSize - 1) / FragmentSize;
    UINT32 Offset = (Count - 1) * FragmentSize;
    UINT32 Length = Total - Offset;
    // Runs Count - 1 times and leaves offset 0 to the packet itself. Count is at least 2 here,
    // because the data exceeds one fragment.
    for (UINT32 Index = 0; Index + 1 < Count; Index++) {
      NetBuffer *Fragment = PacketBufferGetFragment(Packet, Offset, Length, IP4_HEAD_ROOM);
      if (Fragment == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      EFI_IP4_HEADER Piece = Head;
      // The first pass builds the tail, the one piece without the more-fragments flag. In the
      // example the fields are 370, then 185 with the flag.
      Piece.Fragmentation = (UINT16)((Index == 0 ? 0 : IP4_HEAD_MF) | (Offset / 8));
      Status = Ip4HeaderBuild(Fragment, Piece, Options, OptionsLength);
      if (!EFI_ERROR(Status))
        Status = Ip4LinkTransmit(If, Child, Fragment, NextHop, Ip4OwnPacketDone, FragmentContext, Service);
      if (EFI_ERROR(Status)) {
        // A fragment that was not queued has no completion to free it.
        PacketBufferFree(Fragment);
        break;
      }
      FragmentsSent = TRUE;
      Offset -= FragmentSize;
      Length = FragmentSize;
    }
    if (!EFI_ERROR(Status)) {
      // The tail is cut only now, since the fragments were taken from the full data. In the
      // example 2520 bytes go and 1480 stay.
      PacketBufferTrim(Packet, Total - FragmentSize, FALSE);
      Head.Fragmentation = IP4_HEAD_MF;
    }
  }
  if (!EFI_ERROR(Status)) Status = Ip4HeaderBuild(Packet, Head, Options, OptionsLength);
  if (!EFI_ERROR(Status)) Status = Ip4LinkTransmit(If, Child, Packet, NextHop, Done, Context, Service);
  // The fragments are useless without the piece at offset 0, so they are cancelled before Fail can
  // release the packet whose data they share.
  if (EFI_ERROR(Status) && FragmentsSent) Ip4LinkCancelPending(If, Status, Ip4FrameOfPacket, FragmentContext);
  return Fail(Status);
}
