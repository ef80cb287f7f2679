// IPsec hooks: the datagram is offered to the IPsec protocol as its header and a table
// of fragments; an answer with other fragments becomes a new packet over them.
#include "Ip4Ipsec.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/IpSec.h>

#include "Ip4PacketCheck.h"

static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == sizeof(NetFragment) &&
              offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == offsetof(NetFragment, Bulk));

namespace {

// What keeps the packet IPsec was given (and its buffers) until the new one goes.
struct IpsecPacketWrap {
  EFI_EVENT Recycle;
  NetBuffer *Packet;
};

VOID EFIAPI IpsecPacketFreed(VOID *Argument) {
  auto *Wrap = static_cast<IpsecPacketWrap *>(Argument);
  if (Wrap->Recycle != nullptr) gBS->SignalEvent(Wrap->Recycle);
  if (Wrap->Packet != nullptr) PacketBufferFree(Wrap->Packet);
  Ip4Free(Wrap);
}

EFI_IPSEC2_PROTOCOL *ActiveIpsec(Ip4ServiceContext *Service) {
  if (!Ip4IpsecInstalled || mIpSec == nullptr) return nullptr;
  auto *IpSec = static_cast<EFI_IPSEC2_PROTOCOL *>(mIpSec);
  if (IpSec->DisabledFlag) {
    Service->MaxPacketSize = Service->BaseMaxPacketSize;
    return nullptr;
  }
  Service->MaxPacketSize = Service->BaseMaxPacketSize - IP4_IPSEC_OVERHEAD;
  return IpSec;
}

// The packet's blocks as an IPsec fragment table (the caller frees it).
EFI_IPSEC_FRAGMENT_DATA *TableOf(NetBuffer *Packet, UINT32 *Count) {
  *Count = Packet->BlockOpNum;
  auto *Table = static_cast<EFI_IPSEC_FRAGMENT_DATA *>(
      PoolAlloc((Packet->BlockOpNum == 0 ? 1 : Packet->BlockOpNum) * sizeof(EFI_IPSEC_FRAGMENT_DATA)));
  if (Table == nullptr) return nullptr;
  PacketBufferToFragments(Packet, reinterpret_cast<NetFragment *>(Table), Count);
  return Table;
}

BOOLEAN AllZero(CONST VOID *Bytes, UINT32 Length) {
  for (UINT32 Index = 0; Index < Length; Index++)
    if (static_cast<CONST UINT8 *>(Bytes)[Index] != 0) return FALSE;
  return TRUE;
}

// A new packet over what IPsec answered; NULL (with the recycle event signalled) when
// it cannot be made or holds no data.
NetBuffer *WrapAnswer(EFI_IPSEC_FRAGMENT_DATA *Table, UINT32 Count, EFI_EVENT Recycle,
                      NET_VECTOR_EXT_FREE Free, VOID *Argument) {
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < Count && Table != nullptr; Index++) Total += Table[Index].FragmentLength;
  NetBuffer *New = nullptr;
  if (Table != nullptr && Count != 0 && Total != 0 && Total <= IP4_MAX_PACKET_SIZE)
    New = PacketBufferFromFragments(reinterpret_cast<NetFragment *>(Table), Count, IP4_HEAD_ROOM, 0, Free,
                                    Argument);
  if (New == nullptr && Recycle != nullptr) gBS->SignalEvent(Recycle);
  return New;
}

}  // namespace

EFI_STATUS Ip4IpsecInbound(Ip4ServiceContext *Service, NetBuffer **Packet, EFI_IP4_HEADER **Head,
                           CONST UINT8 *Options, UINT32 OptionsLength) {
  EFI_IPSEC2_PROTOCOL *IpSec = ActiveIpsec(Service);
  if (IpSec == nullptr) return EFI_SUCCESS;
  NetBuffer *Old = *Packet;
  EFI_IP4_HEADER *H = *Head;
  UINT32 Count = 0;
  EFI_IPSEC_FRAGMENT_DATA *Given = TableOf(Old, &Count);
  if (Given == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_IPSEC_FRAGMENT_DATA *Table = Given;
  UINT32 GivenCount = Count;
  VOID *Opt = const_cast<UINT8 *>(Options);
  UINT32 OptLength = OptionsLength;
  EFI_EVENT Recycle = nullptr;
  Ip4HeaderSwap(H);
  EFI_STATUS Status = IpSec->ProcessExt(IpSec, Service->ControllerHandle, 4, H, &H->Protocol, &Opt,
                                        &OptLength, &Table, &Count, EfiIPsecInBound, &Recycle);
  Ip4HeaderSwap(H);
  Ip4Free(Given);
  if (EFI_ERROR(Status)) return Status;
  if (Table == Given && Count == GivenCount) return EFI_SUCCESS;
  auto *Wrap = static_cast<IpsecPacketWrap *>(PoolAllocZeroed(sizeof(IpsecPacketWrap)));
  if (Wrap == nullptr) {
    if (Recycle != nullptr) gBS->SignalEvent(Recycle);
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Recycle = Recycle;
  NetBuffer *New = WrapAnswer(Table, Count, Recycle, IpsecPacketFreed, Wrap);
  if (New == nullptr) {
    Ip4Free(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Packet = Old;
  MemCopy(New->ProtoData, Old->ProtoData, NET_PROTO_DATA);
  *Packet = New;
  if (AllZero(H, sizeof(EFI_IP4_HEADER))) {
    *Head = nullptr;  // a tunnel unwrapped: the inner datagram leads the new packet
    return EFI_SUCCESS;
  }
  // The header (with its options) goes into the new packet's head room.
  UINT32 HeadLength = (UINT32)H->HeaderLength * 4;
  UINT8 *Bytes = PacketBufferReserveSpace(New, HeadLength, TRUE);
  if (Bytes == nullptr) {
    PacketBufferFree(New);
    *Packet = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(Bytes, H, HeadLength);
  PacketBufferTrim(New, HeadLength, TRUE);
  New->Ip = Bytes;
  *Head = reinterpret_cast<EFI_IP4_HEADER *>(Bytes);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IpsecOutbound(Ip4ServiceContext *Service, Ip4ChildContext *Child, NetBuffer **Packet,
                            CONST EFI_IP4_HEADER &Head, UINT32 HeaderLength, CONST UINT8 *Options,
                            UINT32 OptionsLength, VOID *Context, BOOLEAN *Replaced) {
  *Replaced = FALSE;
  EFI_IPSEC2_PROTOCOL *IpSec = ActiveIpsec(Service);
  if (IpSec == nullptr) return EFI_SUCCESS;
  NetBuffer *Old = *Packet;
  UINT32 Count = 0;
  EFI_IPSEC_FRAGMENT_DATA *Given = TableOf(Old, &Count);
  if (Given == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_IPSEC_FRAGMENT_DATA *Table = Given;
  UINT32 GivenCount = Count;
  // IPsec sees the fixed header in network order; the options follow apart.
  EFI_IP4_HEADER Net = Head;
  Net.HeaderLength = (UINT8)(HeaderLength / 4);
  Net.Version = 4;
  Net.TotalLength = (UINT16)(HeaderLength + Old->TotalSize);
  Ip4HeaderSwap(&Net);
  VOID *Opt = const_cast<UINT8 *>(Options);
  UINT32 OptLength = OptionsLength;
  EFI_EVENT Recycle = nullptr;
  EFI_STATUS Status = IpSec->ProcessExt(IpSec, Service->ControllerHandle, 4, &Net, &Net.Protocol, &Opt,
                                        &OptLength, &Table, &Count, EfiIPsecOutBound, &Recycle);
  Ip4Free(Given);
  if (EFI_ERROR(Status)) return Status;
  if (Table == Given && Count == GivenCount) return EFI_SUCCESS;
  if (Child != nullptr) {
    // The token completes when the new packet goes; IPsec's buffers are recycled then.
    auto *Wrap = static_cast<Ip4SendTokenWrap *>(Context);
    Wrap->IpsecRecycleEvent = Recycle;
    NetBuffer *New = WrapAnswer(Table, Count, nullptr, Ip4SendPacketFreed, Wrap);
    if (New == nullptr) return EFI_OUT_OF_RESOURCES;  // the old packet still recycles them
    PacketBufferIpSecFree(Old);
    Wrap->Packet = New;
    *Packet = New;
    *Replaced = TRUE;
    return EFI_SUCCESS;
  }
  auto *Wrap = static_cast<IpsecPacketWrap *>(PoolAllocZeroed(sizeof(IpsecPacketWrap)));
  if (Wrap == nullptr) {
    if (Recycle != nullptr) gBS->SignalEvent(Recycle);
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Recycle = Recycle;
  NetBuffer *New = WrapAnswer(Table, Count, Recycle, IpsecPacketFreed, Wrap);
  if (New == nullptr) {
    Ip4Free(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Packet = Old;
  *Packet = New;
  *Replaced = TRUE;
  return EFI_SUCCESS;
}
