// Delivery of received datagrams to children: each child whose filters accept one gets
// a clone sharing its data on its ReadyQueue (a RawData child its own copy with the
// header in front), and its receive tokens take them; a packet still shared when it is
// handed out is copied, so each consumer owns what it got until it recycles it.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Ip4Common.h"
#include "Ip4PacketCheck.h"

namespace {

constexpr UINT8 kIcmp = 1;

// HandedOut is shared with the recycle notification (TPL_NOTIFY): its lock raises there.
struct HandedOutGuard {
  TplLock *Lock;
  explicit HandedOutGuard(TplLock *L) : Lock(L) {
    Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
    Lock->Lock = EfiLockAcquired;
  }
  ~HandedOutGuard() {
    Lock->Lock = EfiLockReleased;
    gBS->RestoreTPL(Lock->OwnerTpl);
  }
};

// ICMP types 0..16 that are errors: unreachable, source quench, redirect, time
// exceeded, parameter problem.
BOOLEAN IcmpIsError(UINT8 Type) {
  return Type == 3 || Type == 4 || Type == 5 || Type == 11 || Type == 12;
}

BOOLEAN ChildHasGroup(CONST Ip4ChildContext *Child, IP4_ADDR Group) {
  for (UINT32 Index = 0; Index < Child->GroupCount; Index++)
    if (Child->Groups[Index] == Group) return TRUE;
  return FALSE;
}

// The accept tests of a child, in order.
BOOLEAN ChildAccepts(Ip4ChildContext *Child, CONST EFI_IP4_HEADER *Head, NetBuffer *Packet, INTN Cast) {
  CONST EFI_IP4_CONFIG_DATA &Config = Child->ConfigData;
  if (Child->State != IP4_STATE_CONFIGED || Config.ReceiveTimeout == 0xFFFFFFFFu) return FALSE;
  if (Config.AcceptPromiscuous) return TRUE;
  UINT8 Protocol = Head->Protocol;
  if (!Config.AcceptAnyProtocol && Protocol == kIcmp && Config.DefaultProtocol != kIcmp) {
    // Only an error may reach such a child, matched on the datagram it is about.
    UINT8 Error[28];
    if (!Config.AcceptIcmpErrors || PacketBufferCopyOut(Packet, sizeof(Error), Error) < sizeof(Error) ||
        Error[0] > 16 || !IcmpIsError(Error[0]))
      return FALSE;
    Protocol = Error[8 + 9];
  }
  if (!Config.AcceptAnyProtocol && Protocol != Config.DefaultProtocol) return FALSE;
  if (Cast >= IP4_CAST_LOCAL_BROADCAST) return Config.AcceptBroadcast;
  if (Cast == IP4_CAST_MULTICAST) {
    IP4_ADDR Group = __builtin_bswap32(Ip4HeadDestination(Head));
    return ChildHasGroup(Child, Group) ||
           (!Config.UseDefaultAddress && Child->Interface != nullptr && Child->Interface->Ip == 0);
  }
  return TRUE;
}

VOID ReadyUnlink(Ip4ChildContext *Child, NetBuffer *Packet) {
  ListUnlink(&Packet->List);
  Child->ReadyCount--;
  Child->ReadyBytes -= Packet->TotalSize;
}

// Appends to the ReadyQueue within its bounds, the oldest packets going first.
VOID ReadyAppend(Ip4ChildContext *Child, NetBuffer *Packet) {
  while (!IsListEmpty(&Child->ReadyQueue) &&
         (Child->ReadyCount >= IP4_READY_QUEUE_MAX_PACKETS ||
          Child->ReadyBytes + Packet->TotalSize > IP4_READY_QUEUE_MAX_BYTES)) {
    NetBuffer *Oldest = BASE_CR(GetFirstNode(&Child->ReadyQueue), NetBuffer, List);
    ReadyUnlink(Child, Oldest);
    PacketBufferFree(Oldest);
  }
  ListAppend(&Child->ReadyQueue, &Packet->List);
  Child->ReadyCount++;
  Child->ReadyBytes += Packet->TotalSize;
}

UINT32 LifeOf(CONST Ip4ChildContext *Child) {
  UINT32 Timeout = Child->ConfigData.ReceiveTimeout;
  return (UINT32)(((UINT64)Timeout + 999999) / 1000000);
}

// A RawData child's own packet: the header with its options in front of the data.
NetBuffer *RawCopy(CONST EFI_IP4_HEADER *Head, NetBuffer *Packet, CONST UINT8 *Options,
                   UINT32 OptionsLength) {
  NetBuffer *Copy = PacketBufferDuplicate(Packet, IP4_HEAD_ROOM);
  if (Copy == nullptr) return nullptr;
  EFI_IP4_HEADER Whole = *Head;
  // Delivered whole: the header of a reassembled datagram no longer names a fragment.
  Whole.Fragmentation = (UINT16)(Head->Fragmentation & IP4_HEAD_DF);
  // The received options stand as they came: the first fragment's, all of them.
  if (EFI_ERROR(Ip4HeaderBuild(Copy, Whole, Options, OptionsLength))) {
    PacketBufferFree(Copy);
    return nullptr;
  }
  return Copy;
}

// Queues a packet for the child: a clone sharing the data, or a RawData copy.
BOOLEAN ChildQueue(Ip4ChildContext *Child, CONST EFI_IP4_HEADER *Head, NetBuffer *Packet,
                   CONST UINT8 *Options, UINT32 OptionsLength) {
  NetBuffer *Queued =
      Child->ConfigData.RawData ? RawCopy(Head, Packet, Options, OptionsLength) : PacketBufferClone(Packet);
  if (Queued == nullptr) return FALSE;
  Ip4InfoOf(Queued)->Life = LifeOf(Child);
  ReadyAppend(Child, Queued);
  return TRUE;
}

VOID EFIAPI ReceiveRecycle(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<Ip4ReceiveDataWrap *>(Context);
  Ip4ChildContext *Child = Wrap->IpInstance;
  // A child cleaned since let its wraps go (it may be freed); they are unlinked then.
  if (Child != nullptr) {
    HandedOutGuard Guard(&Child->HandedOutLock);
    ListUnlink(&Wrap->HandedOutLink);
  }
  PacketBufferFree(Wrap->Packet);
  gBS->CloseEvent(Event);
  Ip4Free(Wrap);
}

Ip4ReceiveDataWrap *Wrap(Ip4ChildContext *Child, NetBuffer *Packet) {
  UINT32 Blocks = Packet->BlockOpNum;
  UINTN Size = sizeof(Ip4ReceiveDataWrap) + (Blocks > 1 ? Blocks - 1 : 0) * sizeof(EFI_IP4_FRAGMENT_DATA);
  auto *W = static_cast<Ip4ReceiveDataWrap *>(PoolAllocZeroed(Size));
  if (W == nullptr) return nullptr;
  ListInit(&W->HandedOutLink);
  W->IpInstance = Child;
  W->Packet = Packet;
  EFI_IP4_RECEIVE_DATA &Rx = W->ReceiveData;
  if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReceiveRecycle, W, &Rx.RecycleSignal) != EFI_SUCCESS) {
    Ip4Free(W);
    return nullptr;
  }
  if (!Child->ConfigData.RawData) {
    auto *Head = static_cast<EFI_IP4_HEADER *>(Packet->Ip);
    Rx.HeaderLength = (UINT32)Head->HeaderLength * 4;
    Ip4HeaderSwap(Head);  // this packet is the consumer's alone now
    Rx.Header = Head;
    Rx.OptionsLength = Rx.HeaderLength - (UINT32)sizeof(EFI_IP4_HEADER);
    Rx.Options = Rx.OptionsLength != 0 ? reinterpret_cast<UINT8 *>(Head) + sizeof(EFI_IP4_HEADER) : nullptr;
  }
  Rx.DataLength = Packet->TotalSize;
  UINT32 Count = 0;
  for (UINT32 Index = 0; Index < Blocks; Index++) {
    if (Packet->BlockOp[Index].Size == 0) continue;
    Rx.FragmentTable[Count++] = {Packet->BlockOp[Index].Size, Packet->BlockOp[Index].Head};
  }
  Rx.FragmentCount = Count;
  return W;
}

// The packet the consumer gets: the queued one when no one else shares it, else a copy
// (with the header copied into its head room unless RawData put it in the data).
NetBuffer *Exclusive(Ip4ChildContext *Child, NetBuffer *Packet) {
  if (Packet->RefCnt == 1 && Packet->Vector->RefCnt == 1) return Packet;
  BOOLEAN Raw = Child->ConfigData.RawData;
  NetBuffer *Copy = PacketBufferDuplicate(Packet, Raw ? 0 : IP4_HEAD_ROOM);
  if (Copy == nullptr) return nullptr;
  if (!Raw) {
    auto *Head = static_cast<EFI_IP4_HEADER *>(Packet->Ip);
    UINT32 HeadLength = (UINT32)Head->HeaderLength * 4;
    UINT8 *Bytes = PacketBufferReserveSpace(Copy, HeadLength, TRUE);
    if (Bytes == nullptr) {
      PacketBufferFree(Copy);
      return nullptr;
    }
    MemCopy(Bytes, Head, HeadLength);
    PacketBufferTrim(Copy, HeadLength, TRUE);
    Copy->Ip = Bytes;
  }
  PacketBufferFree(Packet);
  return Copy;
}

}  // namespace

EFI_STATUS Ip4ChildDeliver(Ip4ChildContext *Child) {
  while (!IsListEmpty(&Child->ReadyQueue) && !NetMapHasNoItems(&Child->ReceiveTokens)) {
    NetBuffer *Packet = BASE_CR(GetFirstNode(&Child->ReadyQueue), NetBuffer, List);
    // Taken off first: the copy replaces it, and a failure leaves it queued.
    ReadyUnlink(Child, Packet);
    NetBuffer *Mine = Exclusive(Child, Packet);
    if (Mine == nullptr) {
      ListPrepend(&Child->ReadyQueue, &Packet->List);
      Child->ReadyCount++;
      Child->ReadyBytes += Packet->TotalSize;
      return EFI_OUT_OF_RESOURCES;
    }
    Ip4ReceiveDataWrap *W = Wrap(Child, Mine);
    if (W == nullptr) {
      ListPrepend(&Child->ReadyQueue, &Mine->List);
      Child->ReadyCount++;
      Child->ReadyBytes += Mine->TotalSize;
      return EFI_OUT_OF_RESOURCES;
    }
    {
      HandedOutGuard Guard(&Child->HandedOutLock);
      ListPrepend(&Child->HandedOut, &W->HandedOutLink);
    }
    auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetMapDetachFirst(&Child->ReceiveTokens));
    Token->Status = Ip4InfoOf(Mine)->Status;
    Token->Packet.RxData = &W->ReceiveData;
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4DatagramDemux(Ip4ServiceContext *Service, EFI_IP4_HEADER *Head, NetBuffer *Packet,
                            CONST UINT8 *Options, UINT32 OptionsLength) {
  Ip4PacketInfo *Info = Ip4InfoOf(Packet);
  INTN Saved = Info->CastClass;
  UINT32 Queued = 0;
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *If = BASE_CR(L, Ip4LinkInterface, Link);
    if (!If->Configured) continue;
    INTN Cast;
    if (Saved == IP4_CAST_MULTICAST || Saved == IP4_CAST_LOCAL_BROADCAST) {
      Cast = Saved;
    } else if (If->Ip == 0) {
      Cast = IP4_CAST_LOCAL;
    } else {
      Cast = Ip4InterfaceCast(If, Ip4HeadDestination(Head));
      if (Cast == IP4_CAST_NONE && If->PromiscuousChild) Cast = IP4_CAST_PROMISC;
    }
    if (Cast == IP4_CAST_NONE) continue;
    Info->CastClass = Cast;
    for (ListLink *C = GetFirstNode(&If->IpInstances); !ListIsHead(&If->IpInstances, C);
         C = ListNext(&If->IpInstances, C)) {
      auto *Child = BASE_CR(C, Ip4ChildContext, InterfaceLink);
      if (ChildAccepts(Child, Head, Packet, Cast) && ChildQueue(Child, Head, Packet, Options, OptionsLength))
        Queued++;
    }
    Info->CastClass = Saved;
  }
  PacketBufferFree(Packet);
  if (Queued == 0) return EFI_NOT_FOUND;
  for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
       L = ListNext(&Service->InterfaceList, L)) {
    auto *If = BASE_CR(L, Ip4LinkInterface, Link);
    if (!If->Configured) continue;
    for (ListLink *C = GetFirstNode(&If->IpInstances); !ListIsHead(&If->IpInstances, C);
         C = ListNext(&If->IpInstances, C))
      Ip4ChildDeliver(BASE_CR(C, Ip4ChildContext, InterfaceLink));
  }
  return EFI_SUCCESS;
}

VOID Ip4ChildAgeReady(Ip4ChildContext *Child) {
  for (ListLink *L = GetFirstNode(&Child->ReadyQueue); !ListIsHead(&Child->ReadyQueue, L);) {
    NetBuffer *Packet = BASE_CR(L, NetBuffer, List);
    L = ListNext(&Child->ReadyQueue, L);
    Ip4PacketInfo *Info = Ip4InfoOf(Packet);
    if (Info->Life != 0 && --Info->Life == 0) {
      ReadyUnlink(Child, Packet);
      PacketBufferFree(Packet);
    }
  }
}

VOID Ip4ChildFlushReady(Ip4ChildContext *Child) {
  PacketBufferFreeList(&Child->ReadyQueue);
  Child->ReadyCount = 0;
  Child->ReadyBytes = 0;
}

VOID Ip4ChildDetachHandedOut(Ip4ChildContext *Child) {
  HandedOutGuard Guard(&Child->HandedOutLock);
  while (!IsListEmpty(&Child->HandedOut)) {
    auto *W = BASE_CR(GetFirstNode(&Child->HandedOut), Ip4ReceiveDataWrap, HandedOutLink);
    ListUnlink(&W->HandedOutLink);
    ListInit(&W->HandedOutLink);
    W->IpInstance = nullptr;
  }
}
