// The output path: a datagram that fits the link goes out in one frame with its header
// and options in the packet's head room, to the next hop the routes give.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "Ip4Common.h"

EFI_STATUS Ip4DatagramSend(Ip4ServiceContext *Service, Ip4ChildContext *Child, NetBuffer *Packet,
                           CONST EFI_IP4_HEADER &Head, CONST UINT8 *Options, UINT32 OptionsLength,
                           IP4_ADDR Gateway, Ip4FrameDone Done, VOID *Context) {
  Ip4LinkInterface *Interface = Child != nullptr ? Child->Interface : Service->PrimaryInterface;
  if (Interface == nullptr || !Interface->Configured) return EFI_NO_MAPPING;
  UINT32 OptionsSpace = (OptionsLength + 3) & ~3u;
  UINT32 HeadLength = 20 + OptionsSpace;
  if (HeadLength > IP4_MAX_HEADLEN) return EFI_INVALID_PARAMETER;
  if (Packet->TotalSize + HeadLength > Service->MaxPacketSize + 20)
    return EFI_BAD_BUFFER_SIZE;  // fragmentation comes with the datagram path
  IP4_ADDR Dest = Ip4FromBytes(Head.DestinationAddress);
  IP4_ADDR Src = Ip4FromBytes(Head.SourceAddress);
  if (Src == 0) Src = Interface->Ip;
  IP4_ADDR NextHop = Gateway;
  if (NextHop == 0) {
    if (Dest == 0xFFFFFFFFu || Ip4IsMulticast(Dest) || Dest == Interface->SubnetBroadcast) {
      NextHop = Ip4IsMulticast(Dest) ? Dest : 0xFFFFFFFFu;
    } else {
      Ip4RoutingTable *Table =
          Child != nullptr && Child->Routes != nullptr ? Child->Routes : Service->PrimaryRoutes;
      if (Table == nullptr) return EFI_NOT_FOUND;
      Ip4CachedRoute *Route =
          Ip4RouteLookup(Table, Dest, Src, Interface->SubnetMask, Table == Service->PrimaryRoutes);
      if (Route == nullptr) return EFI_NOT_FOUND;
      NextHop = Route->NextHop;
      Ip4CachedRouteRelease(Route);
    }
  }
  UINT8 *Bytes = PacketBufferReserveSpace(Packet, HeadLength, TRUE);
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16 Total = (UINT16)(Packet->TotalSize);
  UINT16 Id = Ip4IdentificationCounter++;
  Bytes[0] = (UINT8)(0x40 | (HeadLength / 4));
  Bytes[1] = Head.TypeOfService;
  Bytes[2] = (UINT8)(Total >> 8);
  Bytes[3] = (UINT8)Total;
  Bytes[4] = (UINT8)(Id >> 8);
  Bytes[5] = (UINT8)Id;
  Bytes[6] = (UINT8)(Head.Fragmentation >> 8);
  Bytes[7] = (UINT8)Head.Fragmentation;
  Bytes[8] = Head.TimeToLive;
  Bytes[9] = Head.Protocol;
  Bytes[10] = Bytes[11] = 0;
  EFI_IPv4_ADDRESS S = Ip4ToBytes(Src), D = Ip4ToBytes(Dest);
  MemCopy(Bytes + 12, S.Addr, 4);
  MemCopy(Bytes + 16, D.Addr, 4);
  if (OptionsLength != 0) MemCopy(Bytes + 20, Options, OptionsLength);
  if (OptionsSpace > OptionsLength) MemClear(Bytes + 20 + OptionsLength, OptionsSpace - OptionsLength);
  UINT16 Sum = (UINT16)~NetBytesChecksum(Bytes, HeadLength);
  Bytes[10] = (UINT8)Sum;
  Bytes[11] = (UINT8)(Sum >> 8);
  EFI_STATUS Status = Ip4LinkTransmit(Interface, Child, Packet, NextHop, Done, Context, Service);
  if (EFI_ERROR(Status)) PacketBufferTrim(Packet, HeadLength, TRUE);
  return Status;
}
