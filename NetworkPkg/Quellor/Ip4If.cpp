// Link interfaces: one IPv4 address on the link with its ARP child, the frames waiting
// for ARP answers and those handed to the managed network, and the service's receive.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Ip4Common.h"

namespace {

// Frees the record once its last reference went and no completion still refers to it.
VOID InterfaceFreeIfDone(Ip4LinkInterface *Interface) {
  // PendingCompletions counts the frame records, ARP wait entries and receive requests that still
  // point here. The last reference and the last completion can go in either order, so both ends
  // come through this test.
  if (Interface->Released && Interface->PendingCompletions == 0) {
    ListUnlink(&Interface->Link);
    Ip4Free(Interface);
  }
}

// May free the interface, so a caller must not touch it afterwards unless it holds another count.
VOID CompletionDone(Ip4LinkInterface *Interface) {
  ASSERT(Interface->PendingCompletions > 0);
  Interface->PendingCompletions--;
  InterfaceFreeIfDone(Interface);
}

// Expects a frame that is on no list. Packet is not freed: it was completed before, or it stays
// with the caller. Interface is read first because the frame is gone when the count drops.
VOID FrameFree(Ip4FrameSendRequest *Frame) {
  Ip4LinkInterface *Interface = Frame->Interface;
  if (Frame->MnpToken.Event != nullptr) gBS->CloseEvent(Frame->MnpToken.Event);
  Ip4Free(Frame);
  CompletionDone(Interface);
}

// The end of a frame the managed network accepted, whether sent, failed or cancelled; the token's
// status tells which. It leaves SentFrames before Completion, so a cancel walk started from there
// no longer finds it.
VOID EFIAPI FrameSentDeferred(VOID *Context) {
  auto *Frame = static_cast<Ip4FrameSendRequest *>(Context);
  ListUnlink(&Frame->Link);
  Frame->Completion(Frame->IpInstance, Frame->Packet, Frame->MnpToken.Status, 0, Frame->Context);
  FrameFree(Frame);
}

// Runs at TPL_NOTIFY, so it just queues; the list and the completion are left to the deferred
// call.
VOID EFIAPI FrameSentNotify(EFI_EVENT, VOID *Context) {
  DeferredCallQueue(FrameSentDeferred, Context);
}

// Counts the record in PendingCompletions as its last step, so the failure paths before that free
// it without CompletionDone. The fragments point into Packet's blocks, so Packet must live until
// the transmission ends.
Ip4FrameSendRequest *FrameNew(Ip4LinkInterface *Interface, Ip4ChildContext *Child, NetBuffer *Packet,
                              Ip4FrameDone Completion, VOID *Context, Ip4ServiceContext *Service) {
  UINT32 Blocks = Packet->BlockOpNum;
  // The record already contains one fragment entry: a packet of 3 blocks needs room for 2 more.
  UINTN Size =
      sizeof(Ip4FrameSendRequest) + (Blocks > 0 ? Blocks - 1 : 0) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  auto *Frame = static_cast<Ip4FrameSendRequest *>(PoolAllocZeroed(Size));
  if (Frame == nullptr) return nullptr;
  if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FrameSentNotify, Frame, &Frame->MnpToken.Event) !=
      EFI_SUCCESS) {
    Ip4Free(Frame);
    return nullptr;
  }
  Frame->Signature = IP4_FRAME_TX_SIGNATURE;
  ListInit(&Frame->Link);
  Frame->Interface = Interface;
  Frame->Service = Service;
  Frame->IpInstance = Child;
  Frame->Completion = Completion;
  Frame->Packet = Packet;
  Frame->Context = Context;
  Frame->SourceMac = Interface->Mac;
  Frame->MnpToken.Status = EFI_NOT_READY;
  Frame->MnpToken.Packet.TxData = &Frame->TransmitData;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA &Tx = Frame->TransmitData;
  Tx.DestinationAddress = &Frame->DestinationMac;
  Tx.SourceAddress = &Frame->SourceMac;
  Tx.ProtocolType = IP4_ETHER_PROTO;
  Tx.DataLength = Packet->TotalSize;
  // A header length of 0 makes the managed network build the media header from the addresses and
  // protocol type set here.
  Tx.HeaderLength = 0;
  UINT16 Count = 0;
  for (UINT32 Index = 0; Index < Blocks; Index++) {
    // Empty blocks take no entry: sizes 20, 0 and 100 give a FragmentCount of 2.
    if (Packet->BlockOp[Index].Size == 0) continue;
    Tx.FragmentTable[Count].FragmentLength = Packet->BlockOp[Index].Size;
    Tx.FragmentTable[Count].FragmentBuffer = Packet->BlockOp[Index].Head;
    Count++;
  }
  Tx.FragmentCount = Count;
  Interface->PendingCompletions++;
  return Frame;
}

// Linked before Transmit, since the completion unlinks the frame and may run before Transmit
// returns. On an error the frame is off the list and still the caller's; after success it may
// already be freed.
EFI_STATUS FrameSendNow(Ip4LinkInterface *Interface, Ip4FrameSendRequest *Frame) {
  ListAppend(&Interface->SentFrames, &Frame->Link);
  EFI_STATUS Status = Interface->Mnp->Transmit(Interface->Mnp, &Frame->MnpToken);
  if (EFI_ERROR(Status)) ListUnlink(&Frame->Link);
  return Status;
}

BOOLEAN MacIsZero(CONST EFI_MAC_ADDRESS &Mac, UINT32 Length) {
  for (UINT32 Index = 0; Index < Length && Index < sizeof(Mac.Addr); Index++)
    if (Mac.Addr[Index] != 0) return FALSE;
  return TRUE;
}

// Fails the frames still waiting and frees the entry, which must be off ArpQues by now. The
// entry's own count in PendingCompletions keeps the interface alive while FrameFree gives back
// those of the frames.
VOID ArpEntryFree(Ip4ArpWaitEntry *Entry) {
  Ip4LinkInterface *Interface = Entry->Interface;
  while (!IsListEmpty(&Entry->Frames)) {
    auto *Frame = BASE_CR(GetFirstNode(&Entry->Frames), Ip4FrameSendRequest, Link);
    ListUnlink(&Frame->Link);
    Interface->ArpWaitingFrames--;
    Frame->Completion(Frame->IpInstance, Frame->Packet, EFI_NO_MAPPING, 0, Frame->Context);
    FrameFree(Frame);
  }
  if (Entry->OnResolved != nullptr) gBS->CloseEvent(Entry->OnResolved);
  Ip4Free(Entry);
  CompletionDone(Interface);
}

// The /32 retry: a destination that gave no ARP answer is sent through the route that
// matched it when the cache entry was made.
BOOLEAN RetryThroughOrigin(Ip4ArpWaitEntry *Entry, Ip4FrameSendRequest *Frame) {
  Ip4LinkInterface *Interface = Entry->Interface;
  IP4_ADDR Unanswered = Ip4Ntohl(Entry->Ip);
  Ip4CachedRoute *Cached = nullptr;
  // The sending child's cache is asked first, then the service's primary one, which also covers
  // frames without a child.
  if (Frame->IpInstance != nullptr && Frame->IpInstance->Routes != nullptr)
    Cached = Ip4CachedRouteFind(Frame->IpInstance->Routes, Unanswered, Interface->Ip);
  if (Cached == nullptr && Frame->Service->PrimaryRoutes != nullptr)
    Cached = Ip4CachedRouteFind(Frame->Service->PrimaryRoutes, Unanswered, Interface->Ip);
  if (Cached == nullptr) return FALSE;
  auto *Origin = reinterpret_cast<Ip4RouteRecord *>(Cached->Origin);
  BOOLEAN Sent = FALSE;
  // A route whose next hop is the silent address itself would only repeat the failed request.
  if (Origin != nullptr && Origin->NextHop != Unanswered) {
    Cached->NextHop = Origin->NextHop;
    Sent = Ip4LinkTransmit(Interface, Frame->IpInstance, Frame->Packet, Origin->NextHop, Frame->Completion,
                           Frame->Context, Frame->Service) == EFI_SUCCESS;
  }
  Ip4CachedRouteRelease(Cached);
  return Sent;
}

// Ends an ARP wait in one of three ways: a resolved address sends the frames, a zero one on a /32
// interface tries the origin route, and a zero one elsewhere leaves them to ArpEntryFree. The
// entry leaves ArpQues first, so a transmit started from a completion cannot join it.
VOID EFIAPI ArpResolvedDeferred(VOID *Context) {
  auto *Entry = static_cast<Ip4ArpWaitEntry *>(Context);
  Ip4LinkInterface *Interface = Entry->Interface;
  ListUnlink(&Entry->Link);
  if (!MacIsZero(Entry->Mac, Interface->MacLength)) {
    while (!IsListEmpty(&Entry->Frames)) {
      auto *Frame = BASE_CR(GetFirstNode(&Entry->Frames), Ip4FrameSendRequest, Link);
      ListUnlink(&Frame->Link);
      Interface->ArpWaitingFrames--;
      Frame->DestinationMac = Entry->Mac;
      EFI_STATUS Status = FrameSendNow(Interface, Frame);
      // FrameSendNow has unlinked the frame again, so the failure is reported here and the loop
      // goes on with the next frame.
      if (EFI_ERROR(Status)) {
        Frame->Completion(Frame->IpInstance, Frame->Packet, Status, 0, Frame->Context);
        FrameFree(Frame);
      }
    }
  } else if (Interface->SubnetMask == 0xFFFFFFFFu) {
    while (!IsListEmpty(&Entry->Frames)) {
      auto *Frame = BASE_CR(GetFirstNode(&Entry->Frames), Ip4FrameSendRequest, Link);
      ListUnlink(&Frame->Link);
      Interface->ArpWaitingFrames--;
      BOOLEAN Sent = RetryThroughOrigin(Entry, Frame);
      // When Sent is true, the new frame carries the packet and its completion; completing here as
      // well would finish the packet twice.
      if (!Sent) Frame->Completion(Frame->IpInstance, Frame->Packet, EFI_NO_MAPPING, 0, Frame->Context);
      FrameFree(Frame);
      // The remaining frames wait for the same silent address; ArpEntryFree fails them without
      // another retry.
      if (!Sent) break;
    }
  }
  ArpEntryFree(Entry);
}

VOID EFIAPI ArpResolvedNotify(EFI_EVENT, VOID *Context) {
  // Set before queueing, to tell Ip4LinkCancelPending that a deferred call still refers to the
  // entry.
  static_cast<Ip4ArpWaitEntry *>(Context)->AnswerQueued = TRUE;
  DeferredCallQueue(ArpResolvedDeferred, Context);
}

// Undoes the open and the creation of Ip4InterfaceAssign in reverse order. Clearing the fields
// makes a second call do nothing.
VOID ArpChildClose(Ip4LinkInterface *Interface) {
  if (Interface->ArpChild == nullptr) return;
  gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, Interface->ImageHandle,
                     Interface->ControllerHandle);
  ServiceChildDestroy(Interface->ControllerHandle, Interface->ImageHandle, &gEfiArpServiceBindingProtocolGuid,
                      Interface->ArpChild);
  Interface->Arp = nullptr;
  Interface->ArpChild = nullptr;
}

// Receiving.
VOID EFIAPI ReceiveRecycle(VOID *Context) {
  auto *Request = static_cast<Ip4FrameReceiveRequest *>(Context);
  // Reached when the packet built over this frame is freed. The event gives the buffer back to the
  // managed network, and RxData is found through Request, so the signal comes before the request
  // is freed.
  gBS->SignalEvent(Request->MnpToken.Packet.RxData->RecycleEvent);
  Ip4LinkInterface *Interface = Request->Interface;
  gBS->CloseEvent(Request->MnpToken.Event);
  Ip4Free(Request);
  CompletionDone(Interface);
}

// For a request that no packet has taken over; unlike ReceiveRecycle it signals no RecycleEvent.
VOID ReceiveRequestFree(Ip4FrameReceiveRequest *Request) {
  Ip4LinkInterface *Interface = Request->Interface;
  gBS->CloseEvent(Request->MnpToken.Event);
  Ip4Free(Request);
  CompletionDone(Interface);
}

VOID EFIAPI ReceivedDeferred(VOID *Context) {
  auto *Request = static_cast<Ip4FrameReceiveRequest *>(Context);
  Ip4LinkInterface *Interface = Request->Interface;
  // Cleared before the callback, so a new Ip4LinkListen is not refused from there. After
  // Ip4LinkStopListening the field is null or names a newer request, which must stay.
  if (Interface->ReceiveRequest == Request) Interface->ReceiveRequest = nullptr;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Request->MnpToken.Packet.RxData;
  // Copied out because the failure paths free Request before calling back.
  Ip4FrameDone Callback = Request->Callback;
  VOID *CallbackContext = Request->Context;
  if (EFI_ERROR(Request->MnpToken.Status) || Rx == nullptr) {
    EFI_STATUS Status = EFI_ERROR(Request->MnpToken.Status) ? Request->MnpToken.Status : EFI_DEVICE_ERROR;
    ReceiveRequestFree(Request);
    Callback(nullptr, nullptr, Status, 0, CallbackContext);
    return;
  }
  UINT32 Flag = (Rx->BroadcastFlag ? IP4_LINK_BROADCAST : 0) | (Rx->MulticastFlag ? IP4_LINK_MULTICAST : 0) |
                (Rx->PromiscuousFlag ? IP4_LINK_PROMISC : 0);
  NetFragment Fragment{Rx->DataLength, static_cast<UINT8 *>(Rx->PacketData)};
  // The head block never takes more than the frame holds.
  UINT32 HeadLength = Rx->DataLength < IP4_MAX_HEADLEN ? Rx->DataLength : IP4_MAX_HEADLEN;
  // On success the request belongs to the packet: ReceiveRecycle frees it with the packet, and
  // until then it keeps the interface alive. A frame of length 0 gives no packet and is reported
  // as EFI_OUT_OF_RESOURCES.
  NetBuffer *Packet = Rx->DataLength == 0
                          ? nullptr
                          : PacketBufferFromFragments(&Fragment, 1, 0, HeadLength, ReceiveRecycle, Request);
  if (Packet == nullptr) {
    gBS->SignalEvent(Rx->RecycleEvent);
    ReceiveRequestFree(Request);
    Callback(nullptr, nullptr, EFI_OUT_OF_RESOURCES, 0, CallbackContext);
    return;
  }
  Callback(nullptr, Packet, EFI_SUCCESS, Flag, CallbackContext);
}

VOID EFIAPI ReceivedNotify(EFI_EVENT, VOID *Context) {
  DeferredCallQueue(ReceivedDeferred, Context);
}

}  // namespace

// Returns an interface with one reference, the caller's, and no address. Ip4InterfaceAssign has to
// follow before Ip4LinkTransmit, which asserts Configured.
Ip4LinkInterface *Ip4InterfaceNew(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller,
                                  EFI_HANDLE Image) {
  if (Mnp == nullptr) return nullptr;
  auto *Interface = static_cast<Ip4LinkInterface *>(PoolAllocZeroed(sizeof(Ip4LinkInterface)));
  if (Interface == nullptr) return nullptr;
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &Mode);
  // EFI_NOT_STARTED means an instance not configured yet, which is no obstacle here: Mode is used
  // all the same.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    Ip4Free(Interface);
    return nullptr;
  }
  Interface->Signature = IP4_INTERFACE_SIGNATURE;
  ListInit(&Interface->Link);
  Interface->RefCnt = 1;
  Interface->ControllerHandle = Controller;
  Interface->ImageHandle = Image;
  Interface->Mnp = Mnp;
  ListInit(&Interface->ArpQues);
  ListInit(&Interface->SentFrames);
  ListInit(&Interface->IpInstances);
  Interface->Mac = Mode.CurrentAddress;
  Interface->LinkBroadcastMac = Mode.BroadcastAddress;
  Interface->MacLength = Mode.HwAddressSize;
  return Interface;
}

// With Ip 0 the interface is configured without ARP: broadcasts and multicasts can go out, while a
// unicast next hop gets EFI_NO_MAPPING.
EFI_STATUS Ip4InterfaceAssign(Ip4LinkInterface *Interface, IP4_ADDR Ip, IP4_ADDR Mask) {
  Interface->Ip = Ip;
  Interface->SubnetMask = Mask;
  Interface->SubnetBroadcast = Ip | ~Mask;
  Interface->NetBroadcast = Ip | ~Mask;
  // An ARP child is configured for one station address, so a new address needs a new child.
  ArpChildClose(Interface);
  if (Ip != 0) {
    EFI_HANDLE Child = nullptr;
    EFI_STATUS Status = ServiceChildCreate(Interface->ControllerHandle, Interface->ImageHandle,
                                           &gEfiArpServiceBindingProtocolGuid, &Child);
    if (EFI_ERROR(Status)) return Status;
    EFI_ARP_PROTOCOL *Arp = nullptr;
    Status = gBS->OpenProtocol(Child, &gEfiArpProtocolGuid, (VOID **)&Arp, Interface->ImageHandle,
                               Interface->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (!EFI_ERROR(Status)) {
      // ARP takes the station address in network byte order, while Ip is in host order. The three
      // zeros in Config select ARP's default timeouts and retry count.
      IP4_ADDR Station = Ip4Ntohl(Ip);
      EFI_ARP_CONFIG_DATA Config{IP4_ETHER_PROTO, 4, &Station, 0, 0, 0};
      Status = Arp->Configure(Arp, &Config);
      // A failed Configure leaves the protocol open, and it is closed before the child is
      // destroyed; a failed open has nothing to close.
      if (EFI_ERROR(Status))
        gBS->CloseProtocol(Child, &gEfiArpProtocolGuid, Interface->ImageHandle, Interface->ControllerHandle);
    }
    if (EFI_ERROR(Status)) {
      ServiceChildDestroy(Interface->ControllerHandle, Interface->ImageHandle,
                          &gEfiArpServiceBindingProtocolGuid, Child);
      return Status;
    }
    Interface->Arp = Arp;
    Interface->ArpChild = Child;
  }
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN Ip4FrameOfChild(Ip4FrameSendRequest *Frame, VOID *Context) {
  return Frame->IpInstance == static_cast<Ip4ChildContext *>(Context);
}

// Context may name the packet or the value given as the frame's own Context; either one matches.
BOOLEAN Ip4FrameOfPacket(Ip4FrameSendRequest *Frame, VOID *Context) {
  return Frame->Packet == static_cast<NetBuffer *>(Context) || Frame->Context == Context;
}

// Gives back one reference. The child's frames are cancelled even when others still use the
// interface, since their completions refer to that child. After the last reference the caller must
// not use Interface again.
EFI_STATUS Ip4InterfaceDrop(Ip4LinkInterface *Interface, Ip4ChildContext *Child) {
  ASSERT(Interface->RefCnt > 0);
  Ip4LinkCancelPending(Interface, EFI_ABORTED, Ip4FrameOfChild, Child);
  if (--Interface->RefCnt > 0) return EFI_SUCCESS;
  // Frames sent without a child belong to no one's drop, so they go with the last reference.
  Ip4LinkCancelPending(Interface, EFI_ABORTED, Ip4FrameOfChild, nullptr);
  Ip4LinkStopListening(Interface);
  ArpChildClose(Interface);
  // Set after the cancelling above: completions that run during it may bring PendingCompletions to
  // 0 and would otherwise free the interface in the middle of this function.
  Interface->Released = TRUE;
  InterfaceFreeIfDone(Interface);
  return EFI_SUCCESS;
}

// NextHop, in host order, selects the destination MAC: broadcast, mapped group or ARP. On an error
// Completion is not called and Packet stays with the caller; on success Completion runs later,
// exactly once, with the outcome.
EFI_STATUS Ip4LinkTransmit(Ip4LinkInterface *Interface, Ip4ChildContext *Child, NetBuffer *Packet,
                           IP4_ADDR NextHop, Ip4FrameDone Completion, VOID *Context,
                           Ip4ServiceContext *Service) {
  ASSERT(Interface->Configured);
  Ip4FrameSendRequest *Frame = FrameNew(Interface, Child, Packet, Completion, Context, Service);
  if (Frame == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status;
  if (NextHop == 0xFFFFFFFFu) {
    Frame->DestinationMac = Interface->LinkBroadcastMac;
  } else if (Ip4IsMulticast(NextHop)) {
    EFI_IP_ADDRESS Group{};
    Group.Addr[0] = Ip4Ntohl(NextHop);
    Status = Interface->Mnp->McastIpToMac(Interface->Mnp, FALSE, &Group, &Frame->DestinationMac);
    if (EFI_ERROR(Status)) {
      FrameFree(Frame);
      return Status;
    }
  } else {
    if (Interface->Arp == nullptr) {
      FrameFree(Frame);
      return EFI_NO_MAPPING;
    }
    IP4_ADDR Target = Ip4Ntohl(NextHop);
    // Without an event this serves as a lookup: a known address goes straight into the frame, and
    // EFI_NOT_READY leads to the waiting below.
    Status = Interface->Arp->Request(Interface->Arp, &Target, nullptr, &Frame->DestinationMac);
    if (Status != EFI_SUCCESS) {
      if (Status != EFI_NOT_READY) {
        FrameFree(Frame);
        return Status;
      }
      // Waiting for ARP: bounded per next hop and per interface.
      if (Interface->ArpWaitingFrames >= IP4_ARP_WAIT_TOTAL) {
        FrameFree(Frame);
        return EFI_NO_MAPPING;
      }
      for (ListLink *L = GetFirstNode(&Interface->ArpQues); !ListIsHead(&Interface->ArpQues, L);
           L = ListNext(&Interface->ArpQues, L)) {
        auto *Entry = BASE_CR(L, Ip4ArpWaitEntry, Link);
        // Frames for one next hop share an entry and so one ARP answer; both addresses are in
        // network order.
        if (Entry->Ip != Target) continue;
        if (Entry->FrameCount >= IP4_ARP_WAIT_PER_HOP) {
          FrameFree(Frame);
          return EFI_NO_MAPPING;
        }
        ListAppend(&Entry->Frames, &Frame->Link);
        Entry->FrameCount++;
        Interface->ArpWaitingFrames++;
        return EFI_SUCCESS;
      }
      auto *Entry = static_cast<Ip4ArpWaitEntry *>(PoolAllocZeroed(sizeof(Ip4ArpWaitEntry)));
      if (Entry == nullptr || gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ArpResolvedNotify, Entry,
                                               &Entry->OnResolved) != EFI_SUCCESS) {
        Ip4Free(Entry);
        FrameFree(Frame);
        return EFI_OUT_OF_RESOURCES;
      }
      Entry->Signature = IP4_FRAME_ARP_SIGNATURE;
      ListInit(&Entry->Link);
      ListInit(&Entry->Frames);
      Entry->Interface = Interface;
      Entry->Ip = Target;
      // This request carries the event, and the answer lands in Entry->Mac, which starts zeroed
      // and so still reads as unresolved if none comes.
      Status = Interface->Arp->Request(Interface->Arp, &Target, Entry->OnResolved, &Entry->Mac);
      if (Status != EFI_SUCCESS && Status != EFI_NOT_READY) {
        gBS->CloseEvent(Entry->OnResolved);
        Ip4Free(Entry);
        FrameFree(Frame);
        return Status;
      }
      // The entry counts on its own, besides its frames; ArpEntryFree gives this count back.
      Interface->PendingCompletions++;
      ListAppend(&Entry->Frames, &Frame->Link);
      Entry->FrameCount = 1;
      Interface->ArpWaitingFrames++;
      ListPrepend(&Interface->ArpQues, &Entry->Link);
      return EFI_SUCCESS;
    }
  }
  Status = FrameSendNow(Interface, Frame);
  if (EFI_ERROR(Status)) FrameFree(Frame);
  return Status;
}

// Asks for one frame. ReceivedDeferred clears ReceiveRequest, so each further frame needs a new
// call; a second call while one is outstanding gets EFI_ALREADY_STARTED.
EFI_STATUS Ip4LinkListen(Ip4LinkInterface *Interface, Ip4ServiceContext *Service) {
  if (Interface->ReceiveRequest != nullptr) return EFI_ALREADY_STARTED;
  auto *Request = static_cast<Ip4FrameReceiveRequest *>(PoolAllocZeroed(sizeof(Ip4FrameReceiveRequest)));
  if (Request == nullptr) return EFI_OUT_OF_RESOURCES;
  if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReceivedNotify, Request, &Request->MnpToken.Event) !=
      EFI_SUCCESS) {
    Ip4Free(Request);
    return EFI_OUT_OF_RESOURCES;
  }
  Request->Signature = IP4_FRAME_RX_SIGNATURE;
  Request->Interface = Interface;
  Request->Callback = Ip4FrameAccept;
  Request->Context = Service;
  Request->MnpToken.Status = EFI_NOT_READY;
  // Counted and recorded before Receive, whose completion relies on both. The failures above come
  // earlier and free the request without CompletionDone.
  Interface->PendingCompletions++;
  Interface->ReceiveRequest = Request;
  EFI_STATUS Status = Interface->Mnp->Receive(Interface->Mnp, &Request->MnpToken);
  if (EFI_ERROR(Status)) {
    Interface->ReceiveRequest = nullptr;
    ReceiveRequestFree(Request);
  }
  return Status;
}

VOID Ip4LinkStopListening(Ip4LinkInterface *Interface) {
  Ip4FrameReceiveRequest *Request = Interface->ReceiveRequest;
  if (Request == nullptr) return;
  // Keeps other TPL_CALLBACK code from running between clearing the field and cancelling the
  // token.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  Interface->ReceiveRequest = nullptr;
  // The cancelled token completes through the deferred handling, which frees it.
  Interface->Mnp->Cancel(Interface->Mnp, &Request->MnpToken);
  gBS->RestoreTPL(Old);
}

// A null Filter selects every frame. Status goes to the frames waiting for ARP; those already
// handed over complete with the status the managed network puts in their token.
VOID Ip4LinkCancelPending(Ip4LinkInterface *Interface, EFI_STATUS Status, Ip4FrameFilter Filter,
                          VOID *Context) {
  // Completions may dispatch the deferred-call queue, which changes these lists: the
  // waiting frames are taken off first and completed after the walk.
  ListLink Done;
  ListInit(&Done);
  for (ListLink *L = GetFirstNode(&Interface->ArpQues); !ListIsHead(&Interface->ArpQues, L);) {
    auto *Entry = BASE_CR(L, Ip4ArpWaitEntry, Link);
    L = ListNext(&Interface->ArpQues, L);
    for (ListLink *F = GetFirstNode(&Entry->Frames); !ListIsHead(&Entry->Frames, F);) {
      auto *Frame = BASE_CR(F, Ip4FrameSendRequest, Link);
      // Moves on before the frame is unlinked, as its link is then reused for Done.
      F = ListNext(&Entry->Frames, F);
      if (Filter != nullptr && !Filter(Frame, Context)) continue;
      ListUnlink(&Frame->Link);
      Entry->FrameCount--;
      Interface->ArpWaitingFrames--;
      ListAppend(&Done, &Frame->Link);
    }
    if (IsListEmpty(&Entry->Frames)) {
      // The ARP request goes; an answer already queued still runs and frees the entry.
      ListUnlink(&Entry->Link);
      ListInit(&Entry->Link);
      if (Interface->Arp != nullptr) Interface->Arp->Cancel(Interface->Arp, &Entry->Ip, Entry->OnResolved);
      if (!Entry->AnswerQueued) ArpEntryFree(Entry);
    }
  }
  // A cancelled frame leaves the list when its deferred completion runs, which the
  // managed network may dispatch from Cancel: the walk starts over after each one.
  BOOLEAN Again = TRUE;
  while (Again) {
    Again = FALSE;
    for (ListLink *L = GetFirstNode(&Interface->SentFrames); !ListIsHead(&Interface->SentFrames, L);
         L = ListNext(&Interface->SentFrames, L)) {
      auto *Frame = BASE_CR(L, Ip4FrameSendRequest, Link);
      // CancelAsked lets the repeated walk end, since a cancelled frame may stay listed for a
      // while. Two matching frames take three walks: one for each cancel and a last one that finds
      // nothing.
      if (Frame->CancelAsked || (Filter != nullptr && !Filter(Frame, Context))) continue;
      Frame->CancelAsked = TRUE;
      Interface->Mnp->Cancel(Interface->Mnp, &Frame->MnpToken);
      Again = TRUE;
      break;
    }
  }
  // The frames here still hold their counts in PendingCompletions, so the interface outlives the
  // completions before them.
  while (!IsListEmpty(&Done)) {
    auto *Frame = BASE_CR(GetFirstNode(&Done), Ip4FrameSendRequest, Link);
    ListUnlink(&Frame->Link);
    Frame->Completion(Frame->IpInstance, Frame->Packet, Status, 0, Frame->Context);
    FrameFree(Frame);
  }
}
