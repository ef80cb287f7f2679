// ICMP: echo requests are answered, redirects followed in the children's route caches,
// errors and other queries passed to the children; malformed messages are dropped.
#include <Library/BaseMemoryLib.h>

#include "Ip4Common.h"
#include "Ip4PacketCheck.h"

namespace {

enum : UINT8 { kInvalid = 0, kError = 1, kQuery = 2 };

// The class of each type 0..16.
CONST UINT8 kClass[17] = {kQuery,   kInvalid, kInvalid, kError, kError, kError,   kInvalid, kInvalid, kQuery,
                          kInvalid, kInvalid, kError,   kError, kQuery, kInvalid, kQuery,   kQuery};

constexpr UINT8 kEchoReply = 0;
constexpr UINT8 kRedirect = 5;
constexpr UINT8 kEchoRequest = 8;
constexpr UINT32 kHeadSize = 4;
constexpr UINT32 kQuerySize = 8;
constexpr UINT32 kErrorSize = 28;  // head, fourth word, the offending datagram's header
constexpr UINT8 kEchoTimeToLive = 64;

IP4_ADDR Word(CONST UINT8 *Bytes) {
  return (IP4_ADDR)Bytes[0] << 24 | (IP4_ADDR)Bytes[1] << 16 | (IP4_ADDR)Bytes[2] << 8 | Bytes[3];
}

// A redirect for a datagram we sent: the cache entries of the children on the sending
// interface that still use the redirecting router move to the gateway it names.
VOID FollowRedirect(Ip4ServiceContext *Service, CONST EFI_IP4_HEADER *Head, CONST UINT8 *Message) {
  IP4_ADDR Gateway = Word(Message + 4);
  IP4_ADDR InnerSrc = Word(Message + 8 + 12), InnerDst = Word(Message + 8 + 16);
  IP4_ADDR Router = Ip4HeadSource(Head);
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *If = BASE_CR(L, Ip4LinkInterface, Link);
    if (!If->Configured || If->Ip != InnerSrc) continue;
    if (((Gateway ^ If->Ip) & If->SubnetMask) != 0) return;  // a gateway off the link is no hop
    for (ListLink *C = GetFirstNode(&If->IpInstances); !ListIsHead(&If->IpInstances, C);
         C = ListNext(&If->IpInstances, C)) {
      auto *Child = BASE_CR(C, Ip4ChildContext, InterfaceLink);
      if (Child->Routes == nullptr) continue;
      Ip4CachedRoute *Entry = Ip4CachedRouteFind(Child->Routes, InnerDst, InnerSrc);
      if (Entry == nullptr) continue;
      if (Entry->NextHop == Router) Entry->NextHop = Gateway;
      Ip4CachedRouteRelease(Entry);
    }
    return;
  }
}

VOID Echo(Ip4ServiceContext *Service, CONST EFI_IP4_HEADER *Head, NetBuffer *Request) {
  // A request from no address, a broadcast or a group is not answered: the reply would
  // go to every host on the link.
  IP4_ADDR From = Ip4HeadSource(Head);
  if (From == 0 || From == 0xFFFFFFFFu || Ip4IsMulticast(From)) return;
  NetBuffer *Reply = PacketBufferDuplicate(Request, IP4_HEAD_ROOM);
  if (Reply == nullptr) return;
  UINT8 *Bytes = PacketBufferBytePointer(Reply, 0, nullptr);  // one block: the copy is whole
  Bytes[0] = kEchoReply;
  Bytes[2] = Bytes[3] = 0;
  UINT16 Sum = (UINT16)~NetBytesChecksum(Bytes, Reply->TotalSize);
  MemCopy(Bytes + 2, &Sum, sizeof Sum);
  EFI_IP4_HEADER Out{};
  Out.TimeToLive = kEchoTimeToLive;
  Out.Protocol = 1;
  Out.DestinationAddress = Ip4ToBytes(Ip4HeadSource(Head));
  if (EFI_ERROR(Ip4DatagramSend(Service, nullptr, Reply, Out, nullptr, 0, 0, Ip4OwnPacketDone, nullptr)))
    PacketBufferFree(Reply);
}

}  // namespace

VOID Ip4IcmpHandle(Ip4ServiceContext *Service, EFI_IP4_HEADER *Head, NetBuffer *Packet) {
  UINT8 Message[kErrorSize];
  UINT32 Have = PacketBufferCopyOut(Packet, sizeof(Message), Message);
  UINT16 Checksum = 0;
  if (Have >= kHeadSize) MemCopy(&Checksum, Message + 2, sizeof Checksum);
  if (Have < kHeadSize || Message[0] > 16 || (Checksum != 0 && PacketBufferChecksum(Packet) != 0xFFFF)) {
    PacketBufferFree(Packet);
    return;
  }
  switch (kClass[Message[0]]) {
    case kError:
      if (Have < kErrorSize) break;
      if (Message[0] == kRedirect) {
        FollowRedirect(Service, Head, Message);
        break;
      }
      Ip4InfoOf(Packet)->Status = EFI_ICMP_ERROR;
      Ip4DatagramDemux(Service, Head, Packet, nullptr, 0);
      return;
    case kQuery:
      if (Have < kQuerySize) break;
      if (Message[0] == kEchoRequest) {
        Echo(Service, Head, Packet);
        break;
      }
      Ip4DatagramDemux(Service, Head, Packet, nullptr, 0);
      return;
    default:
      break;
  }
  PacketBufferFree(Packet);
}
