// IPv4 children: the EFI_IP4_PROTOCOL members, their configuration rules and the
// bookkeeping of transmit and receive tokens.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Ip4Common.h"
#include "Ip4Ipsec.h"
#include "Ip4Option.h"

namespace {

CONST EFI_IP4_ICMP_TYPE kIcmpTypes[] = {{0, 0}, {3, 0}, {3, 1}, {3, 2},  {3, 3},  {3, 4},  {3, 5}, {3, 6},
                                        {3, 7}, {3, 8}, {3, 9}, {3, 10}, {3, 11}, {3, 12}, {4, 0}, {5, 0},
                                        {5, 1}, {5, 2}, {5, 3}, {8, 0},  {11, 0}, {11, 1}, {12, 0}};
static_assert(ARRAY_SIZE(kIcmpTypes) == 23);

// The constructor raises the task priority and the destructor restores it on every return path.
// Callers must run at TPL_CALLBACK or below, because RaiseTPL may not be used to lower the level.
struct TplGuard {
  EFI_TPL Old;
  TplGuard() : Old(gBS->RaiseTPL(TPL_CALLBACK)) {}
  ~TplGuard() { gBS->RestoreTPL(Old); }
};

// Only a child that uses the default address can be unmapped, namely while its interface has no
// address yet. A child with its own station address always passes.
BOOLEAN Unmapped(Ip4ChildContext *Child) {
  return Child->ConfigData.UseDefaultAddress &&
         (Child->Interface == nullptr || !Child->Interface->Configured);
}

// The route list of GetModeData: the child's table then the chained one, /32 first.
EFI_STATUS BuildRouteList(Ip4ChildContext *Child) {
  Ip4Free(Child->RouteList);
  // Cleared before the new allocation, so that a failure leaves an empty list instead of a pointer
  // to freed memory.
  Child->RouteList = nullptr;
  Child->RouteListCount = 0;
  Ip4RoutingTable *Tables[2] = {Child->Routes, Child->Routes != nullptr ? Child->Routes->Next : nullptr};
  UINT32 Count = 0;
  for (Ip4RoutingTable *T : Tables)
    if (T != nullptr) Count += T->RouteCount;
  if (Count == 0) return EFI_SUCCESS;
  auto *List = static_cast<EFI_IP4_ROUTE_TABLE *>(PoolAllocZeroed(Count * sizeof(EFI_IP4_ROUTE_TABLE)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Used = 0;
  // Each prefix length has its own list. Walking from 32 down to 0 puts the most specific routes
  // first, and at equal length the child's own routes come before the chained ones.
  for (INTN Prefix = 32; Prefix >= 0; Prefix--) {
    for (Ip4RoutingTable *T : Tables) {
      if (T == nullptr) continue;
      for (ListLink *L = GetFirstNode(&T->ByPrefix[Prefix]);
           !ListIsHead(&T->ByPrefix[Prefix], L) && Used < Count; L = ListNext(&T->ByPrefix[Prefix], L)) {
        auto *Route = BASE_CR(L, Ip4RouteRecord, Link);
        List[Used++] = {Ip4ToBytes(Route->Dest & Route->Netmask), Ip4ToBytes(Route->Netmask),
                        Ip4ToBytes(Route->NextHop)};
      }
    }
  }
  Child->RouteList = List;
  Child->RouteListCount = Used;
  return EFI_SUCCESS;
}

EFI_STATUS CancelTokens(Ip4ChildContext *Child, EFI_IP4_COMPLETION_TOKEN *Token);

EFI_STATUS LeaveGroups(Ip4ChildContext *Child, IP4_ADDR *Group);

// Mode, MnpConfig and SnpMode may each be null. GroupTable and RouteTable point at memory the
// child owns: a later join replaces the first and a later call here can replace the second, so
// callers must not keep them.
EFI_STATUS EFIAPI GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Mode,
                              EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfig, EFI_SIMPLE_NETWORK_MODE *SnpMode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  Ip4ServiceContext *Service = Child->Service;
  TplGuard Level;
  if (Mode != nullptr) {
    MemClear(Mode, sizeof(*Mode));
    Mode->IsStarted = Child->State == IP4_STATE_CONFIGED;
    Mode->ConfigData = Child->ConfigData;
    Mode->GroupCount = Child->GroupCount;
    Mode->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(Child->Groups);
    Mode->IcmpTypeCount = ARRAY_SIZE(kIcmpTypes);
    Mode->IcmpTypeList = const_cast<EFI_IP4_ICMP_TYPE *>(kIcmpTypes);
    Mode->MaxPacketSize = Service->MaxPacketSize;
    if (Mode->IsStarted && Child->Interface != nullptr) {
      // The interface's values replace the configured ones, so a child on the default address sees
      // the address actually in use.
      Mode->ConfigData.StationAddress = Ip4ToBytes(Child->Interface->Ip);
      Mode->ConfigData.SubnetMask = Ip4ToBytes(Child->Interface->SubnetMask);
      Mode->IsConfigured = Child->Interface->Configured;
      if (BuildRouteList(Child) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
      Mode->RouteCount = Child->RouteListCount;
      Mode->RouteTable = Child->RouteList;
    }
  }
  return Service->MnpProtocol->GetModeData(Service->MnpProtocol, MnpConfig, SnpMode);
}

// Binds a fresh child to an interface (steps 3 and 4 of Configure).
EFI_STATUS ConfigureFresh(Ip4ChildContext *Child, CONST EFI_IP4_CONFIG_DATA &Config, IP4_ADDR Ip,
                          IP4_ADDR Mask) {
  Ip4ServiceContext *Service = Child->Service;
  Child->Routes = Ip4RoutingTableNew();
  if (Child->Routes == nullptr) return EFI_OUT_OF_RESOURCES;
  Ip4LinkInterface *Interface = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Config.UseDefaultAddress) {
    for (ListLink *L = GetFirstNode(&Service->InterfaceList); !ListIsHead(&Service->InterfaceList, L);
         L = ListNext(&Service->InterfaceList, L)) {
      auto *If = BASE_CR(L, Ip4LinkInterface, Link);
      // An interface is shared only when both address and mask match; the same address with
      // another mask gets an interface of its own.
      if (If->Configured && If->Ip == Ip && If->SubnetMask == Mask) {
        Interface = If;
        break;
      }
    }
    if (Interface != nullptr) {
      Interface->RefCnt++;
    } else {
      Interface = Ip4InterfaceNew(Service->MnpProtocol, Service->ControllerHandle, Service->ImageHandle);
      if (Interface == nullptr) Status = EFI_OUT_OF_RESOURCES;
      // The new interface is not on the service list yet, so a failed assignment can free it
      // directly.
      if (!EFI_ERROR(Status) && EFI_ERROR(Ip4InterfaceAssign(Interface, Ip, Mask))) {
        Ip4Free(Interface);
        Interface = nullptr;
        Status = EFI_DEVICE_ERROR;
      }
      if (Interface != nullptr) ListAppend(&Service->InterfaceList, &Interface->Link);
    }
    if (!EFI_ERROR(Status)) Status = Ip4RoutingTableInsert(Child->Routes, Ip & Mask, Mask, 0);
  } else {
    // A child asking for the default address on an unstarted service switches the policy to DHCP.
    // The primary interface is looked at only afterwards, because the policy change may replace
    // it.
    if (Service->State == IP4_SERVICE_UNSTARTED && Service->Config2.Policy != Ip4Config2PolicyDhcp) {
      EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
      Status = Service->Config2.Protocol.SetData(&Service->Config2.Protocol, Ip4Config2DataTypePolicy,
                                                 sizeof(Policy), &Policy);
    }
    if (!EFI_ERROR(Status) && (Service->PrimaryInterface == nullptr || Service->PrimaryRoutes == nullptr))
      Status = EFI_NOT_STARTED;  // the default interface could not be rebuilt
    if (!EFI_ERROR(Status)) {
      Interface = Service->PrimaryInterface;
      Interface->RefCnt++;
      // The chained table is shared, so this child takes its own reference, which Ip4ChildClean or
      // the failure path below gives back.
      Service->PrimaryRoutes->RefCnt++;
      Child->Routes->Next = Service->PrimaryRoutes;
    }
  }
  if (!EFI_ERROR(Status) && Interface->ArpChild != nullptr) {
    VOID *Arp = nullptr;
    // Opening by child controller records that this child uses the ARP instance. Ip4ChildClean
    // closes it with the same handles.
    Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, &Arp,
                               gIp4DriverBinding.DriverBindingHandle, Child->ChildHandle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  // Failure gives back the interface reference and both route tables. Child->Interface, ConfigData
  // and State have not been touched yet, so the child remains unconfigured.
  if (EFI_ERROR(Status)) {
    if (Interface != nullptr) Ip4InterfaceDrop(Interface, Child);
    if (Child->Routes->Next != nullptr) Ip4RoutingTableRelease(Child->Routes->Next);
    Ip4RoutingTableRelease(Child->Routes);
    Child->Routes = nullptr;
    return Status;
  }
  Child->Interface = Interface;
  ListAppend(&Interface->IpInstances, &Child->InterfaceLink);
  Child->ConfigData = Config;
  Child->State = IP4_STATE_CONFIGED;
  // EFI_NO_MAPPING does not undo anything here: the child is bound and configured, and becomes
  // usable once the default interface has its address.
  return Config.UseDefaultAddress && !Interface->Configured ? EFI_NO_MAPPING : EFI_SUCCESS;
}

// A null Config resets the child, and does nothing if it is not configured. A configured child may
// change its other settings, but the address, the mask and the choice of the default address are
// fixed until a reset.
EFI_STATUS EFIAPI Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *Config) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  TplGuard Level;
  if (Config == nullptr) {
    if (Child->State != IP4_STATE_CONFIGED) return EFI_SUCCESS;
    EFI_STATUS Status = Ip4ChildClean(Child);
    Child->State = IP4_STATE_UNCONFIGED;
    Ip4ServiceApplyMnpConfig(Child->Service, FALSE);
    return Status;
  }
  IP4_ADDR Ip = Ip4FromBytes(Config->StationAddress);
  IP4_ADDR Mask = Ip4FromBytes(Config->SubnetMask);
  if (!Config->UseDefaultAddress && !Ip4StationAddressValid(Ip, Mask)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status;
  if (Child->State == IP4_STATE_CONFIGED) {
    CONST EFI_IP4_CONFIG_DATA &Old = Child->ConfigData;
    if (Old.UseDefaultAddress != Config->UseDefaultAddress) return EFI_ALREADY_STARTED;
    if (!Config->UseDefaultAddress &&
        (Ip4FromBytes(Old.StationAddress) != Ip || Ip4FromBytes(Old.SubnetMask) != Mask))
      return EFI_ALREADY_STARTED;
    if (Config->UseDefaultAddress && Unmapped(Child)) return EFI_NO_MAPPING;
    // Outstanding tokens are aborted first, so none of them lives on under the new settings. If
    // some cannot be removed, the old configuration stays.
    Status = CancelTokens(Child, nullptr) == EFI_SUCCESS ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    if (!EFI_ERROR(Status)) {
      // Old refers to Child->ConfigData itself, so both addresses must be copied out before the
      // assignment overwrites them.
      EFI_IPv4_ADDRESS Station = Old.StationAddress, Subnet = Old.SubnetMask;
      Child->ConfigData = *Config;
      Child->ConfigData.StationAddress = Station;
      Child->ConfigData.SubnetMask = Subnet;
    }
  } else {
    Status = ConfigureFresh(Child, *Config, Ip, Mask);
  }
  Ip4ServiceApplyMnpConfig(Child->Service, FALSE);
  return Status;
}

EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (JoinFlag && GroupAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (GroupAddress != nullptr && !Ip4IsMulticast(Ip4FromBytes(*GroupAddress))) return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  TplGuard Level;
  if (Child->State != IP4_STATE_CONFIGED) return EFI_NOT_STARTED;
  if (Unmapped(Child)) return EFI_NO_MAPPING;
  if (!JoinFlag) {
    // The child's table holds groups in network order, the form that Ip4MembershipAdd and
    // Ip4MembershipDrop expect, so the bytes are copied without conversion.
    IP4_ADDR Group = 0;
    if (GroupAddress != nullptr) MemCopy(&Group, GroupAddress, 4);
    return LeaveGroups(Child, GroupAddress != nullptr ? &Group : nullptr);
  }
  IP4_ADDR Group;
  MemCopy(&Group, GroupAddress, 4);
  // A child holds each group at most once, so it adds no more than one to the RefCnt that the
  // service's children share.
  for (UINT32 Index = 0; Index < Child->GroupCount; Index++)
    if (Child->Groups[Index] == Group) return EFI_ALREADY_STARTED;
  // The larger table is allocated before the join. Once the join has succeeded nothing else can
  // fail, and no membership has to be undone.
  auto *List = static_cast<IP4_ADDR *>(PoolAlloc((Child->GroupCount + 1) * sizeof(IP4_ADDR)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Child->GroupCount != 0) MemCopy(List, Child->Groups, Child->GroupCount * sizeof(IP4_ADDR));
  List[Child->GroupCount] = Group;
  if (EFI_ERROR(Ip4MembershipAdd(Child, Group))) {
    Ip4Free(List);
    return EFI_DEVICE_ERROR;
  }
  Ip4Free(Child->Groups);
  Child->Groups = List;
  Child->GroupCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *Subnet,
                         EFI_IPv4_ADDRESS *Mask, EFI_IPv4_ADDRESS *Gateway) {
  if (This == nullptr || Subnet == nullptr || Mask == nullptr || Gateway == nullptr)
    return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  TplGuard Level;
  if (Child->State != IP4_STATE_CONFIGED) return EFI_NOT_STARTED;
  if (Unmapped(Child)) return EFI_NO_MAPPING;
  IP4_ADDR Dest = Ip4FromBytes(*Subnet), Netmask = Ip4FromBytes(*Mask), Hop = Ip4FromBytes(*Gateway);
  if (NetMaskPrefixLength(Netmask) > 32) return EFI_INVALID_PARAMETER;
  Ip4LinkInterface *If = Child->Interface;
  if (Hop != 0) {
    BOOLEAN OffNet = If->SubnetMask != 0xFFFFFFFFu && ((Hop ^ If->Ip) & If->SubnetMask) != 0;
    if (OffNet || Hop == If->SubnetBroadcast || Hop == If->NetBroadcast || Hop == 0xFFFFFFFFu)
      return EFI_INVALID_PARAMETER;
  }
  return DeleteRoute ? Ip4RoutingTableRemove(Child->Routes, Dest, Netmask, Hop)
                     : Ip4RoutingTableInsert(Child->Routes, Dest, Netmask, Hop);
}

// Token bookkeeping.
EFI_STATUS EFIAPI SameToken(NetMap *, NetMapItem *Item, VOID *Argument) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Argument);
  auto *Held = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  // Tokens that share an event clash as well, because a signal could not tell which of them
  // completed. The error ends the walk over the map and tells the caller that there was a match.
  return Held == Token || Held->Event == Token->Event ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

VOID ChildSendDone(Ip4ChildContext *, NetBuffer *Packet, EFI_STATUS Status, UINT32, VOID *Context) {
  auto *Wrap = static_cast<Ip4SendTokenWrap *>(Context);
  // The status must be stored before the packet is freed, because freeing it can run
  // Ip4SendPacketFreed, which signals the event and frees Wrap.
  Wrap->Token->Status = Status;
  PacketBufferFree(Packet);
}

EFI_STATUS EFIAPI Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  if (Child->State != IP4_STATE_CONFIGED) return EFI_NOT_STARTED;
  TplGuard Level;
  if (Unmapped(Child)) return EFI_NO_MAPPING;
  Ip4ServiceContext *Service = Child->Service;
  Ip4LinkInterface *If = Child->Interface;
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_IP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->TotalDataLength == 0 || Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (Tx->TotalDataLength > IP4_MAX_PACKET_SIZE) return EFI_BAD_BUFFER_SIZE;
  // The sum has 64 bits so that large fragment lengths cannot wrap round and match TotalDataLength
  // by accident.
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < Tx->FragmentCount; Index++) {
    if (Tx->FragmentTable[Index].FragmentBuffer == nullptr || Tx->FragmentTable[Index].FragmentLength == 0)
      return EFI_INVALID_PARAMETER;
    Sum += Tx->FragmentTable[Index].FragmentLength;
  }
  if (Sum != Tx->TotalDataLength) return EFI_INVALID_PARAMETER;
  CONST EFI_IP4_CONFIG_DATA &Config = Child->ConfigData;
  if (!Config.RawData) {
    if (Tx->OptionsLength != 0 &&
        (Tx->OptionsLength > 40 || Tx->OptionsBuffer == nullptr ||
         !Ip4OptionsWellFormed(static_cast<CONST UINT8 *>(Tx->OptionsBuffer), Tx->OptionsLength, FALSE)))
      return EFI_INVALID_PARAMETER;
    if (Tx->OverrideData != nullptr) {
      IP4_ADDR Src = Ip4FromBytes(Tx->OverrideData->SourceAddress);
      IP4_ADDR Gw = Ip4FromBytes(Tx->OverrideData->GatewayAddress);
      // Classes above 3 are multicast and reserved addresses, which cannot be the source of a
      // packet.
      if (NetIp4AddressClass(Src) > 3 || Src == 0xFFFFFFFFu || Src == If->SubnetBroadcast)
        return EFI_INVALID_PARAMETER;
      if (Gw != 0 &&
          (NetIp4AddressClass(Gw) > 3 || ((Gw ^ If->Ip) & If->SubnetMask) != 0 || Gw == If->SubnetBroadcast))
        return EFI_INVALID_PARAMETER;
    }
    // Options are padded to a multiple of four: 5 bytes of options take 8, giving a header of 28
    // bytes.
    UINT32 HeadLength = 20 + ((Tx->OptionsLength + 3) & ~3u);
    if (HeadLength > IP4_MAX_HEADLEN || HeadLength + Tx->TotalDataLength > IP4_MAX_PACKET_SIZE)
      return EFI_BAD_BUFFER_SIZE;
  }
  // Both maps are searched, so a token or its event cannot be in use for a send and a receive at
  // once.
  if (NetMapForEach(&Child->SendTokens, SameToken, Token) != EFI_SUCCESS) return EFI_ACCESS_DENIED;
  if (NetMapForEach(&Child->ReceiveTokens, SameToken, Token) != EFI_SUCCESS) return EFI_ACCESS_DENIED;

  EFI_IP4_HEADER Head{};
  IP4_ADDR Gateway = 0;
  CONST UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0, AddedHead = 0;
  BOOLEAN DontFragment;
  // Raw mode changes the first entry of the caller's fragment table for a while. These copies let
  // Restore put it back on every later path.
  UINT8 *SavedBuffer = static_cast<UINT8 *>(Tx->FragmentTable[0].FragmentBuffer);
  UINT32 SavedLength = Tx->FragmentTable[0].FragmentLength;
  if (!Config.RawData) {
    Head.DestinationAddress = Tx->DestinationAddress;
    if (Tx->OverrideData != nullptr) {
      Head.Protocol = Tx->OverrideData->Protocol;
      Head.TypeOfService = Tx->OverrideData->TypeOfService;
      Head.TimeToLive = Tx->OverrideData->TimeToLive;
      DontFragment = Tx->OverrideData->DoNotFragment;
      Head.SourceAddress = Tx->OverrideData->SourceAddress;
      Gateway = Ip4FromBytes(Tx->OverrideData->GatewayAddress);
    } else {
      Head.Protocol = Config.DefaultProtocol;
      Head.TypeOfService = Config.TypeOfService;
      Head.TimeToLive = Config.TimeToLive;
      DontFragment = Config.DoNotFragment;
      Head.SourceAddress = Ip4ToBytes(If->Ip);
    }
    Options = static_cast<CONST UINT8 *>(Tx->OptionsBuffer);
    OptionsLength = Tx->OptionsLength;
    AddedHead = (OptionsLength + 3) & ~3u;
  } else {
    // The consumer's own header leads the first fragment: it must be there in full.
    CONST UINT8 *Raw = SavedBuffer;
    // The low four bits count 32-bit words: a first byte of 0x46 gives 24, that is 20 bytes of
    // fixed header and 4 of options.
    UINT32 RawHead = (UINT32)(Raw[0] & 0x0F) * 4;
    if (SavedLength < 20 || RawHead < 20 || SavedLength < RawHead) return EFI_INVALID_PARAMETER;
    MemCopy(&Head, Raw, sizeof(Head));
    Head.Identification = (UINT16)(Raw[4] << 8 | Raw[5]);  // the consumer's, in host order
    UINT16 Fragmentation = (UINT16)(Raw[6] << 8 | Raw[7]);
    // A raw packet must have the don't-fragment bit (0x4000) set. This check and the one above
    // return before the table is changed, so they need no Restore.
    if ((Fragmentation & 0x4000) == 0) return EFI_INVALID_PARAMETER;
    DontFragment = TRUE;
    Options = Raw + 20;
    OptionsLength = RawHead - 20;
    // The header now travels in Head and Options, so the first fragment is moved past it to the
    // payload.
    Tx->FragmentTable[0].FragmentBuffer = SavedBuffer + RawHead;
    Tx->FragmentTable[0].FragmentLength = SavedLength - RawHead;
  }
  Head.Fragmentation = DontFragment ? 0x4000 : 0;
  auto Restore = [&] {
    Tx->FragmentTable[0].FragmentBuffer = SavedBuffer;
    Tx->FragmentTable[0].FragmentLength = SavedLength;
  };
  if (DontFragment && Tx->TotalDataLength + AddedHead > Service->MaxPacketSize) {
    Restore();
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Wrap = static_cast<Ip4SendTokenWrap *>(PoolAllocZeroed(sizeof(Ip4SendTokenWrap)));
  if (Wrap == nullptr) {
    Restore();
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->IpInstance = Child;
  Wrap->Token = Token;
  // Microseconds are rounded up to whole seconds: 1 gives 1 and 1500000 gives 2. Zero stays zero,
  // which Ip4ChildAgeSent takes as no time limit.
  Wrap->Life = (Config.TransmitTimeout + 999999) / 1000000;
  // The fragment table of the call describes the data after a raw header.
  UINT32 Count = Tx->FragmentCount;
  if (Config.RawData && Tx->FragmentTable[0].FragmentLength == 0) Count = 0;
  // Up to eight fragments are described on the stack; only longer tables need a pool allocation,
  // which is freed as soon as the packet is built.
  NetFragment Stack[8];
  NetFragment *Fragments =
      Tx->FragmentCount <= ARRAY_SIZE(Stack)
          ? Stack
          : static_cast<NetFragment *>(PoolAlloc(Tx->FragmentCount * sizeof(NetFragment)));
  if (Fragments == nullptr) {
    Ip4Free(Wrap);
    Restore();
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Used = 0;
  for (UINT32 Index = 0; Index < Tx->FragmentCount; Index++) {
    // The first fragment is empty here when a raw header filled it completely.
    if (Tx->FragmentTable[Index].FragmentLength == 0) continue;
    Fragments[Used++] = {Tx->FragmentTable[Index].FragmentLength,
                         static_cast<UINT8 *>(Tx->FragmentTable[Index].FragmentBuffer)};
  }
  (void)Count;
  Wrap->Packet =
      Used == 0 ? PacketBufferAlloc(IP4_MAX_HEADLEN)
                : PacketBufferFromFragments(Fragments, Used, IP4_MAX_HEADLEN, 0, Ip4SendPacketFreed, Wrap);
  if (Fragments != Stack) Ip4Free(Fragments);
  Restore();
  if (Wrap->Packet == nullptr) {
    Ip4Free(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  // Marks the token as pending until ChildSendDone stores the result.
  Token->Status = EFI_NOT_READY;
  if (NetMapAppend(&Child->SendTokens, Token, Wrap) != EFI_SUCCESS) {
    PacketBufferFree(Wrap->Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  // Set before the send, because the packet may complete and be freed before Ip4DatagramSend
  // returns, and Ip4SendPacketFreed signals the event only when this is set.
  Wrap->Sent = TRUE;
  EFI_STATUS Status = Ip4DatagramSend(Service, Child, Wrap->Packet, Head, Options, OptionsLength, Gateway,
                                      ChildSendDone, Wrap);
  if (EFI_ERROR(Status)) {
    // With Sent cleared, freeing the packet removes the token without signalling its event; the
    // caller learns of the failure from the return value alone.
    Wrap->Sent = FALSE;
    PacketBufferFree(Wrap->Packet);
  }
  return Status;
}

EFI_STATUS EFIAPI Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  TplGuard Level;
  if (Child->State != IP4_STATE_CONFIGED) return EFI_NOT_STARTED;
  if (NetMapForEach(&Child->ReceiveTokens, SameToken, Token) != EFI_SUCCESS) return EFI_ACCESS_DENIED;
  if (NetMapForEach(&Child->SendTokens, SameToken, Token) != EFI_SUCCESS) return EFI_ACCESS_DENIED;
  EFI_STATUS Status = NetMapAppend(&Child->ReceiveTokens, Token, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // Delivery is tried at once, so that data already waiting need not wait for the next packet. The
  // dispatch after it runs deferred calls queued on the way.
  Ip4ChildDeliver(Child);
  DeferredCallDispatch();
  return EFI_SUCCESS;
}

// A null Token selects every send token. Found tells CancelTokens whether the wanted token was a
// send, in which case the receive tokens need no search.
struct CancelArgs {
  Ip4ChildContext *Child;
  EFI_IP4_COMPLETION_TOKEN *Token;
  BOOLEAN Found;
};

EFI_STATUS EFIAPI CancelSend(NetMap *, NetMapItem *Item, VOID *Argument) {
  auto *Args = static_cast<CancelArgs *>(Argument);
  if (Args->Token != nullptr && Item->Key != Args->Token) return EFI_SUCCESS;
  auto *Wrap = static_cast<Ip4SendTokenWrap *>(Item->Value);
  Args->Found = TRUE;
  // Neither Wrap nor Item may be used after this call, since cancelling can free the packet and
  // with it both of them through Ip4SendPacketFreed.
  if (Args->Child->Interface != nullptr)
    Ip4LinkCancelPending(Args->Child->Interface, EFI_ABORTED, Ip4FrameOfPacket, Wrap);
  // An error stops the walk once the single wanted token has been handled; when cancelling
  // everything the walk must go on.
  return Args->Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Send tokens are searched first, then receive tokens. A null Token cancels all of them and
// succeeds only if both maps end up empty, which Configure and Ip4ChildClean rely on before they
// go on.
EFI_STATUS CancelTokens(Ip4ChildContext *Child, EFI_IP4_COMPLETION_TOKEN *Token) {
  CancelArgs Args{Child, Token, FALSE};
  NetMapForEach(&Child->SendTokens, CancelSend, &Args);
  if (Token != nullptr && Args.Found) return EFI_SUCCESS;
  for (ListLink *L = GetFirstNode(&Child->ReceiveTokens.Used); !ListIsHead(&Child->ReceiveTokens.Used, L);) {
    auto *Item = BASE_CR(L, NetMapItem, Link);
    // The next link is read before the item is detached, because a detached item is no longer part
    // of this list.
    L = ListNext(&Child->ReceiveTokens.Used, L);
    if (Token != nullptr && Item->Key != Token) continue;
    auto *Held = static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetMapDetachItem(&Child->ReceiveTokens, Item));
    Held->Status = EFI_ABORTED;
    // An aborted receive carries no data, and the null pointer keeps the consumer from reading or
    // recycling any.
    Held->Packet.RxData = nullptr;
    gBS->SignalEvent(Held->Event);
    if (Token != nullptr) {
      DeferredCallDispatch();
      return EFI_SUCCESS;
    }
  }
  DeferredCallDispatch();
  if (Token != nullptr) return EFI_NOT_FOUND;
  // A send that the link could not give up is still in SendTokens at this point and turns the
  // result into EFI_DEVICE_ERROR.
  return NetMapHasNoItems(&Child->SendTokens) && NetMapHasNoItems(&Child->ReceiveTokens) ? EFI_SUCCESS
                                                                                         : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  TplGuard Level;
  if (Child->State != IP4_STATE_CONFIGED) return EFI_NOT_STARTED;
  if (Unmapped(Child)) return EFI_NO_MAPPING;
  return CancelTokens(Child, Token);
}

// No TplGuard is taken here, so the poll of the managed network runs at the caller's own task
// priority.
EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4ChildContext *Child = IP4_CHILD_FROM_PROTOCOL(This);
  if (Child->State == IP4_STATE_UNCONFIGED) return EFI_NOT_STARTED;
  return Child->Service->MnpProtocol->Poll(Child->Service->MnpProtocol);
}

// A null Group leaves all groups and succeeds even if there are none; a given group that is not in
// the table yields EFI_NOT_FOUND.
EFI_STATUS LeaveGroups(Ip4ChildContext *Child, IP4_ADDR *Group) {
  BOOLEAN Found = FALSE;
  // Going from the end means that closing a gap moves only entries already visited.
  for (UINT32 Index = Child->GroupCount; Index-- > 0;) {
    if (Group != nullptr && Child->Groups[Index] != *Group) continue;
    Found = TRUE;
    // Each entry is removed only after its drop succeeded. If a drop fails midway, the table still
    // lists exactly the groups that the child holds, and the call can be repeated.
    if (EFI_ERROR(Ip4MembershipDrop(Child, Child->Groups[Index]))) return EFI_DEVICE_ERROR;
    // Closes the gap and keeps the order: leaving B in A, B, C gives A, C.
    for (UINT32 Move = Index; Move + 1 < Child->GroupCount; Move++)
      Child->Groups[Move] = Child->Groups[Move + 1];
    Child->GroupCount--;
    if (Child->GroupCount == 0) {
      Ip4Free(Child->Groups);
      Child->Groups = nullptr;
    }
    if (Group != nullptr) return EFI_SUCCESS;
  }
  return Group != nullptr && !Found ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The members are initialised by position, so their order must follow the declaration of
// EFI_IP4_PROTOCOL. Ip4ChildInit copies this table into each child.
CONST EFI_IP4_PROTOCOL kTemplate = {GetModeData, Configure, Groups, Routes, Transmit, Receive, Cancel, Poll};

}  // namespace

// Last step of a send, run when the packet built in Transmit is released, whether it was sent,
// cancelled or refused. It owns Wrap and frees it, so nobody may use Wrap after the packet is
// gone.
VOID EFIAPI Ip4SendPacketFreed(VOID *Argument) {
  auto *Wrap = static_cast<Ip4SendTokenWrap *>(Argument);
  Ip4ChildContext *Child = Wrap->IpInstance;
  if (Wrap->IpsecRecycleEvent != nullptr) gBS->SignalEvent(Wrap->IpsecRecycleEvent);
  // The token leaves the map before its event is signalled. Otherwise a consumer that reuses the
  // token on the signal could be refused by SameToken.
  NetMapItem *Item = NetMapLookup(&Child->SendTokens, Wrap->Token);
  if (Item != nullptr) NetMapDetachItem(&Child->SendTokens, Item);
  if (Wrap->Sent) {
    gBS->SignalEvent(Wrap->Token->Event);
    DeferredCallDispatch();
  }
  Ip4Free(Wrap);
}

BOOLEAN Ip4StationAddressValid(IP4_ADDR Ip, IP4_ADDR Mask) {
  if (Mask == 0) return Ip == 0;
  if (NetMaskPrefixLength(Mask) > 32) return FALSE;
  if (NetIp4AddressClass(Ip) > 3) return FALSE;
  return NetIp4IsUnicastAddress(Ip, Mask);
}

// Interface, Routes, Groups and their counts are not set here, yet other functions test them for
// null or zero, so the child must come from zeroed memory.
VOID Ip4ChildInit(Ip4ServiceContext *Service, Ip4ChildContext *Child) {
  Child->Signature = IP4_CHILD_SIGNATURE;
  Child->Protocol = kTemplate;
  Child->State = IP4_STATE_UNCONFIGED;
  Child->Service = Service;
  ListInit(&Child->ServiceLink);
  NetMapPrepare(&Child->ReceiveTokens);
  NetMapPrepare(&Child->SendTokens);
  ListInit(&Child->ReadyQueue);
  ListInit(&Child->HandedOut);
  // TPL_NOTIFY lies above the TPL_CALLBACK of TplGuard, so this lock also holds off code that can
  // interrupt the protocol members.
  Child->HandedOutLock = TplLockInit(TPL_NOTIFY);
  ListInit(&Child->InterfaceLink);
}

// Tokens and groups go first, while the interface and the service state they depend on are still
// in place. If either step fails, nothing after it is released and the child keeps its interface
// and routes.
EFI_STATUS Ip4ChildClean(Ip4ChildContext *Child) {
  if (CancelTokens(Child, nullptr) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  if (LeaveGroups(Child, nullptr) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  Ip4ChildFlushReady(Child);
  Ip4ChildDetachHandedOut(Child);
  if (Child->Interface != nullptr) {
    ListUnlink(&Child->InterfaceLink);
    // Makes the link an empty list again, so that it no longer points into the interface's list.
    ListInit(&Child->InterfaceLink);
    // The ARP instance has to be closed before the interface is dropped, because this may be the
    // last reference and ArpChild is read from the interface.
    if (Child->Interface->ArpChild != nullptr)
      gBS->CloseProtocol(Child->Interface->ArpChild, &gEfiArpProtocolGuid,
                         gIp4DriverBinding.DriverBindingHandle, Child->ChildHandle);
    Ip4InterfaceDrop(Child->Interface, Child);
    Child->Interface = nullptr;
  }
  if (Child->Routes != nullptr) {
    // The chained table is reached through the child's own one, so its reference must be given
    // back first.
    if (Child->Routes->Next != nullptr) Ip4RoutingTableRelease(Child->Routes->Next);
    Ip4RoutingTableRelease(Child->Routes);
    Child->Routes = nullptr;
  }
  Ip4Free(Child->RouteList);
  Child->RouteList = nullptr;
  Child->RouteListCount = 0;
  NetMapFreeItems(&Child->ReceiveTokens);
  NetMapFreeItems(&Child->SendTokens);
  return EFI_SUCCESS;
}

struct AgeArgs {
  Ip4ChildContext *Child;
};

// Each call takes one second off the remaining life of every send that has a limit, so it has to
// run once a second for TransmitTimeout to hold.
VOID Ip4ChildAgeSent(Ip4ChildContext *Child) {
  for (ListLink *L = GetFirstNode(&Child->SendTokens.Used); !ListIsHead(&Child->SendTokens.Used, L);) {
    auto *Wrap = static_cast<Ip4SendTokenWrap *>(BASE_CR(L, NetMapItem, Link)->Value);
    // Moved on before the cancel below, which can remove the current item from the list and free
    // Wrap.
    L = ListNext(&Child->SendTokens.Used, L);
    // A Life of 0 has no limit and is passed over. A Life of 2 survives the first call and is
    // cancelled with EFI_ABORTED on the second.
    if (Wrap->Life > 0 && --Wrap->Life == 0 && Child->Interface != nullptr)
      Ip4LinkCancelPending(Child->Interface, EFI_ABORTED, Ip4FrameOfPacket, Wrap);
  }
}
