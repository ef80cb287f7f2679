// IGMP: the service's group memberships with version 1 and 2 reports and version 2
// leave messages; queries schedule reports, others' reports suppress ours.
#include <Library/BaseMemoryLib.h>

#include "Ip4Common.h"
#include "Ip4PacketCheck.h"

namespace {

constexpr UINT8 kQuery = 0x11;
constexpr UINT8 kV1Report = 0x12;
constexpr UINT8 kV2Report = 0x16;
constexpr UINT8 kLeave = 0x17;
constexpr UINT32 kMessageSize = 8;
// Ip4IgmpTick counts these units down, one per call. Each version 1 query starts the count again,
// and reports fall back to version 2 once it reaches zero.
constexpr INTN kV1QuerierSeconds = 400;
constexpr UINT8 kV1ResponseTenths = 100;
// The first report goes out during the join itself. This delay makes Ip4IgmpTick send a second one
// ten ticks later, unless another host's report cancels it.
constexpr INTN kJoinDelaySeconds = 10;
constexpr IP4_ADDR kAllRouters = 0xE0000002u;  // host order
// Router alert (type 148, length 4, value 0), carried by every IGMP message.
CONST UINT8 kRouterAlert[4] = {0x94, 0x04, 0x00, 0x00};

EFI_STATUS MacOf(Ip4ServiceContext *Service, IP4_ADDR Group, EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Ip{};
  Ip.Addr[0] = Group;  // network order
  return Service->MnpProtocol->McastIpToMac(Service->MnpProtocol, FALSE, &Ip, Mac);
}

// The report goes to the group's own address. Group->Address is kept in network order, so only the
// destination is converted to host order.
EFI_STATUS Announce(Ip4ServiceContext *Service, Ip4MulticastGroup *Group) {
  UINT8 Type = Service->Igmp.V1QuerierTimer != 0 ? kV1Report : kV2Report;
  return Ip4IgmpTransmit(Service, Ip4Ntohl(Group->Address), Type, Group->Address);
}

}  // namespace

// Dst is in host order, while Group is in network order and is copied into the message as it
// stands.
EFI_STATUS Ip4IgmpTransmit(Ip4ServiceContext *Service, IP4_ADDR Dst, UINT8 Type, IP4_ADDR Group) {
  NetBuffer *Packet = PacketBufferAlloc(IP4_HEAD_ROOM + kMessageSize);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  PacketBufferReserveHead(Packet, IP4_HEAD_ROOM);
  UINT8 *Bytes = PacketBufferReserveSpace(Packet, kMessageSize, FALSE);
  Bytes[0] = Type;
  Bytes[1] = 0;
  Bytes[2] = Bytes[3] = 0;
  MemCopy(Bytes + 4, &Group, sizeof Group);
  UINT16 Sum = (UINT16)~NetBytesChecksum(Bytes, kMessageSize);
  MemCopy(Bytes + 2, &Sum, sizeof Sum);
  EFI_IP4_HEADER Head{};
  Head.Protocol = 2;
  // With a time to live of 1 the message stays on the local link.
  Head.TimeToLive = 1;
  Head.DestinationAddress = Ip4ToBytes(Dst);
  EFI_STATUS Status = Ip4DatagramSend(Service, nullptr, Packet, Head, kRouterAlert, sizeof(kRouterAlert), 0,
                                      Ip4OwnPacketDone, nullptr);
  if (EFI_ERROR(Status)) PacketBufferFree(Packet);
  return Status;
}

Ip4MulticastGroup *Ip4MembershipLookup(Ip4IgmpState *State, IP4_ADDR Address) {
  for (ListLink *L = GetFirstNode(&State->GroupList); !ListIsHead(&State->GroupList, L);
       L = ListNext(&State->GroupList, L)) {
    auto *Group = BASE_CR(L, Ip4MulticastGroup, Link);
    if (Group->Address == Address) return Group;
  }
  return nullptr;
}

// The group is joined at the link only. No report is sent and DelayTime stays zero. Existing
// records are not searched, so call this once per group list.
EFI_STATUS Ip4JoinAllSystems(Ip4ServiceContext *Service) {
  auto *Group = static_cast<Ip4MulticastGroup *>(PoolAllocZeroed(sizeof(Ip4MulticastGroup)));
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  Group->RefCnt = 1;
  Group->Address = Ip4Ntohl(IP4_ALLSYSTEMS);
  EFI_STATUS Status = MacOf(Service, Group->Address, &Group->Mac);
  if (!EFI_ERROR(Status)) Status = Service->MnpProtocol->Groups(Service->MnpProtocol, TRUE, &Group->Mac);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    Ip4Free(Group);
    return Status;
  }
  ListPrepend(&Service->Igmp.GroupList, &Group->Link);
  return EFI_SUCCESS;
}

// Address is in network order. Only the first join of a group reports it and opens the link
// filter; later ones just raise RefCnt, and each needs its own Ip4MembershipDrop.
EFI_STATUS Ip4MembershipAdd(Ip4ChildContext *Child, IP4_ADDR Address) {
  Ip4ServiceContext *Service = Child->Service;
  Ip4MulticastGroup *Group = Ip4MembershipLookup(&Service->Igmp, Address);
  if (Group != nullptr) {
    Group->RefCnt++;
    return EFI_SUCCESS;
  }
  Group = static_cast<Ip4MulticastGroup *>(PoolAllocZeroed(sizeof(Ip4MulticastGroup)));
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  Group->Address = Address;
  Group->RefCnt = 1;
  Group->DelayTime = kJoinDelaySeconds;
  Group->ReportedByUs = TRUE;
  EFI_STATUS Status = MacOf(Service, Address, &Group->Mac);
  if (!EFI_ERROR(Status)) Status = Announce(Service, Group);
  if (!EFI_ERROR(Status)) {
    Status = Service->MnpProtocol->Groups(Service->MnpProtocol, TRUE, &Group->Mac);
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    Ip4Free(Group);
    return Status;
  }
  ListPrepend(&Service->Igmp.GroupList, &Group->Link);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4MembershipDrop(Ip4ChildContext *Child, IP4_ADDR Address) {
  Ip4ServiceContext *Service = Child->Service;
  Ip4MulticastGroup *Group = Ip4MembershipLookup(&Service->Igmp, Address);
  if (Group == nullptr) return EFI_NOT_FOUND;
  if (--Group->RefCnt > 0) return EFI_SUCCESS;
  // The filter must stay open while another listed group uses the same MAC address, or that group
  // would stop receiving.
  BOOLEAN MacShared = FALSE;
  for (ListLink *L = GetFirstNode(&Service->Igmp.GroupList); !ListIsHead(&Service->Igmp.GroupList, L);
       L = ListNext(&Service->Igmp.GroupList, L)) {
    auto *Other = BASE_CR(L, Ip4MulticastGroup, Link);
    if (Other != Group && MemCompare(&Other->Mac, &Group->Mac, sizeof(EFI_MAC_ADDRESS)) == 0)
      MacShared = TRUE;
  }
  if (!MacShared) {
    EFI_STATUS Status = Service->MnpProtocol->Groups(Service->MnpProtocol, FALSE, &Group->Mac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      // Restoring the count keeps the record valid and listed, so the caller can try the drop
      // again.
      Group->RefCnt++;
      return Status;
    }
  }
  // A leave is sent only if we were the last to report the group, and not while a version 1
  // querier is about, since version 1 has no leave message.
  if (Group->ReportedByUs && Service->Igmp.V1QuerierTimer == 0)
    Ip4IgmpTransmit(Service, kAllRouters, kLeave, Group->Address);  // not retried when it fails
  ListUnlink(&Group->Link);
  Ip4Free(Group);
  return EFI_SUCCESS;
}

VOID Ip4IgmpHandle(Ip4ServiceContext *Service, EFI_IP4_HEADER *, NetBuffer *Packet) {
  UINT8 Message[kMessageSize];
  // Summing an intact message together with its stored checksum gives 0xFFFF.
  if (PacketBufferCopyOut(Packet, kMessageSize, Message) < kMessageSize ||
      PacketBufferChecksum(Packet) != 0xFFFF) {
    PacketBufferFree(Packet);
    return;
  }
  PacketBufferFree(Packet);
  IP4_ADDR Address;
  MemCopy(&Address, Message + 4, sizeof Address);
  Ip4IgmpState &State = Service->Igmp;
  IP4_ADDR AllSystems = Ip4Ntohl(IP4_ALLSYSTEMS);
  switch (Message[0]) {
    case kQuery: {
      UINT8 Tenths = Message[1];
      // Version 1 queries carry zero here. They count as 100 tenths, which gives a delay of 10.
      if (Tenths == 0) {
        State.V1QuerierTimer = kV1QuerierSeconds;
        Tenths = kV1ResponseTenths;
      }
      if (Address == AllSystems) return;
      INTN Delay = Tenths / 10;
      // Zero would mean that no report is pending, so 5 tenths become 1 rather than 0, while 25
      // tenths become 2.
      if (Delay < 1) Delay = 1;
      for (ListLink *L = GetFirstNode(&State.GroupList); !ListIsHead(&State.GroupList, L);
           L = ListNext(&State.GroupList, L)) {
        auto *Group = BASE_CR(L, Ip4MulticastGroup, Link);
        // The all-systems group is never reported.
        if (Group->Address == AllSystems || (Address != 0 && Address != Group->Address)) continue;
        // A query can only bring a pending report forward: with a Delay of 2, a DelayTime of 8
        // becomes 2 and a DelayTime of 1 stays.
        if (Group->DelayTime == 0 || Group->DelayTime > Delay) Group->DelayTime = Delay;
      }
      return;
    }
    case kV1Report:
    case kV2Report: {
      Ip4MulticastGroup *Group = Ip4MembershipLookup(&State, Address);
      // Another host's report matters only while ours is pending. Clearing ReportedByUs also
      // leaves the leave message to that host.
      if (Group != nullptr && Group->DelayTime > 0) {
        Group->DelayTime = 0;
        Group->ReportedByUs = FALSE;
      }
      return;
    }
    default:
      return;
  }
}

VOID Ip4IgmpTick(Ip4ServiceContext *Service) {
  Ip4IgmpState &State = Service->Igmp;
  if (State.V1QuerierTimer > 0) State.V1QuerierTimer--;
  for (ListLink *L = GetFirstNode(&State.GroupList); !ListIsHead(&State.GroupList, L);
       L = ListNext(&State.GroupList, L)) {
    auto *Group = BASE_CR(L, Ip4MulticastGroup, Link);
    // Zero means idle, so a report goes out only on the step from 1 to 0.
    if (Group->DelayTime > 0 && --Group->DelayTime == 0) {
      Announce(Service, Group);
      Group->ReportedByUs = TRUE;
    }
  }
}
