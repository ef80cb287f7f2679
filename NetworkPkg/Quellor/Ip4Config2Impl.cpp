// The IPv4 configuration protocol of a controller: five data items with notification
// events, the static policy's address, gateway and DNS setters, the default address
// on the default interface, and the settings kept in one non-volatile variable.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Ip4Common.h"

namespace {

// Holds the IPv4 settings of a controller as a table of items, applies a change to the running
// service and then saves the result. A set call is checked, runs at raised task priority, goes to
// the item's setter, signals the item's events and rewrites the variable; EFI_ABORTED from a
// setter means "nothing new", so events are signalled but nothing is written. The static setters
// and the DHCP completion share Ip4DefaultAddressSet for the interface and Ip4Config2DnsListSet
// for the servers. Ip4Config2Init must come first: it fills the table and links the context into
// the shared list before loading stored values, and Ip4Config2Clean undoes that.
ListLink gConfig2Contexts = INITIALIZE_LIST_HEAD_VARIABLE(gConfig2Contexts);

// Bytes per record in the variable: a 16-bit data offset, two zero bytes, a 32-bit data size and a
// 32-bit item type. Changing this breaks the reading of variables already stored.
constexpr UINT32 kRecordSize = 12;
// Without the runtime attribute the variable is out of reach once boot services have ended.
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Holds TPL_CALLBACK for the scope it is declared in, so early returns restore the old level too.
// Notifications at TPL_CALLBACK, such as the DHCP completion, wait until the guard is gone and do
// not see a half-made change.
struct TplGuard {
  EFI_TPL Old;
  TplGuard() : Old(gBS->RaiseTPL(TPL_CALLBACK)) {}
  ~TplGuard() { gBS->RestoreTPL(Old); }
};

// Forgets a value, so that reading the item answers EFI_NOT_FOUND. Fixed-size items point into the
// context itself, so their data must not go to the pool; the callers pass just the address,
// gateway and DNS items.
VOID ItemClear(Ip4Config2Item &Item) {
  if ((Item.Attribute & IP4_CONFIG2_ATTR_SIZE_FIXED) == 0) Ip4Free(Item.Data);
  Item.Data = nullptr;
  Item.DataSize = 0;
  Item.Status = EFI_NOT_FOUND;
}

// The map's key is the caller's event itself; no value is stored with it.
EFI_STATUS EFIAPI SignalOne(NetMap *, NetMapItem *Item, VOID *) {
  gBS->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

VOID SignalItem(Ip4Config2Item &Item) {
  NetMapForEach(&Item.EventMap, SignalOne, nullptr);
}

// Replaces the item's value with a copy of Data (a new buffer when the size changed).
EFI_STATUS ItemStore(Ip4Config2Item &Item, CONST VOID *Data, UINTN Size) {
  // The copy is made before the old buffer goes, so a failed allocation leaves the old value in
  // place. With an equal size the buffer is reused and nothing can fail.
  if (Item.DataSize != Size) {
    VOID *Copy = PoolAllocateCopy(Size, Data);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    Ip4Free(Item.Data);
    Item.Data = Copy;
    Item.DataSize = Size;
  } else {
    MemCopy(Item.Data, Data, Size);
  }
  Item.Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

// Rebuilds the default interface and, on request, starts a DHCP exchange on it. The rebuild's
// status is returned even when DHCP is started; the outcome of Ip4DhcpBegin is not reported.
EFI_STATUS ServiceRebuild(Ip4ServiceContext *Service, BOOLEAN StartDhcp) {
  EFI_STATUS Status = Ip4ServiceRebuildDefault(Service);
  // Ip4DhcpBegin returns at once while the state is above IP4_SERVICE_UNSTARTED, so without this
  // step no new exchange would start.
  if (Service->State == IP4_SERVICE_STARTED || Service->State == IP4_SERVICE_CONFIGED)
    Service->State = IP4_SERVICE_UNSTARTED;
  if (StartDhcp) Ip4DhcpBegin(&Service->Config2);
  return Status;
}

// Switches between static and DHCP. Choosing DHCP again while no exchange has succeeded is not a
// no-op: it skips the clearing below but rebuilds the interface and tries once more.
EFI_STATUS SetPolicy(Ip4Config2Context *Context, UINTN DataSize, VOID *Data) {
  if (DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) return EFI_BAD_BUFFER_SIZE;
  UINT32 Value;
  // Read as a plain integer first, so the range is checked before the value becomes an enumerator.
  MemCopy(&Value, Data, sizeof(Value));
  if (Value >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  auto NewPolicy = (EFI_IP4_CONFIG2_POLICY)Value;
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  if (NewPolicy == Context->Policy) {
    if (NewPolicy == Ip4Config2PolicyStatic || Context->DhcpSuccess) return EFI_ABORTED;
  } else {
    // Address, gateway and DNS belong to the policy being left. Their events are signalled here
    // because SetData signals just the policy item.
    for (UINT32 Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
      Ip4Config2Item &Item = Context->DataItem[Type];
      ItemClear(Item);
      SignalItem(Item);
    }
    // The routes of the old gateways go with the old interface's table.
    if (NewPolicy == Ip4Config2PolicyDhcp) {
      // Servers learnt by DHCP stay out of the variable; SetDns takes the mark away again when a
      // static list is set.
      Context->DataItem[Ip4Config2DataTypeDnsServer].Attribute |= IP4_CONFIG2_ATTR_VOLATILE;
    } else {
      // The release closes the completion event before it stops the exchange, so a late completion
      // cannot put a DHCP address on an interface that is now static.
      if (Context->Dhcp4Child != nullptr) Ip4DhcpChildRelease(Context);
      if (Context->Dhcp4Event != nullptr) gBS->CloseEvent(Context->Dhcp4Event);
      Context->Dhcp4Event = nullptr;
    }
  }
  ServiceRebuild(Service, NewPolicy == Ip4Config2PolicyDhcp);
  // Ip4DhcpBindingAppeared reads the policy, but it runs at TPL_CALLBACK and SetData holds that
  // level, so it sees the new value even though DHCP was started one step earlier.
  Context->Policy = NewPolicy;
  return EFI_SUCCESS;
}

// Sets or clears the static address. The whole array is stored, yet just its first entry is put on
// the interface. An empty value drops the address and rebuilds the default interface.
EFI_STATUS SetManualAddress(Ip4Config2Context *Context, UINTN DataSize, VOID *Data) {
  Ip4Config2Item &Item = Context->DataItem[Ip4Config2DataTypeManualAddress];
  ASSERT(Item.Status != EFI_NOT_READY);
  if (DataSize != 0 && DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (Context->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  if (Data == nullptr || DataSize == 0) {
    ItemClear(Item);
    if (ServiceRebuild(Service, FALSE) == EFI_OUT_OF_RESOURCES) return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
  }
  auto *First = static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(Data);
  IP4_ADDR Ip = Ip4FromBytes(First->Address), Mask = Ip4FromBytes(First->SubnetMask);
  if (!Ip4StationAddressValid(Ip, Mask) || Ip == 0) return EFI_INVALID_PARAMETER;
  // Allocated before the old value is freed, so running out of memory here changes nothing.
  VOID *Copy = PoolAllocateCopy(DataSize, Data);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  Ip4Free(Item.Data);
  Item.Data = Copy;
  Item.DataSize = DataSize;
  // While the address is being applied the item counts as busy: SetData answers EFI_ACCESS_DENIED
  // and GetData returns EFI_NOT_READY.
  Item.Status = EFI_NOT_READY;
  // Makes Ip4DefaultAddressSet rebuild the interface instead of reassigning the present one,
  // unless that one already has this address and mask.
  Service->RestartPending = TRUE;
  EFI_STATUS Status = Ip4DefaultAddressSet(Service, Ip, Mask);
  Item.Status = Status;
  // A value that could not be applied is not kept, so the item reads as unset and not as an
  // address the interface lacks.
  if (EFI_ERROR(Status)) {
    Ip4Free(Item.Data);
    Item.Data = nullptr;
    Item.DataSize = 0;
    Item.Status = EFI_NOT_FOUND;
  }
  return Status;
}

// Replaces the default routes and the stored gateway list together. The order is check, allocate,
// remove old routes, insert new ones, store; the steps that can refuse the call come before the
// first change.
EFI_STATUS SetGateway(Ip4Config2Context *Context, UINTN DataSize, VOID *Data) {
  if (DataSize != 0 && DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (Context->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  Ip4Config2Item &Item = Context->DataItem[Ip4Config2DataTypeGateway];
  auto *New = static_cast<EFI_IPv4_ADDRESS *>(Data);
  UINTN Count = Data == nullptr ? 0 : DataSize / sizeof(EFI_IPv4_ADDRESS);
  // Every new gateway is checked before anything changes: a refused value leaves the old
  // routes and the old value as they were.
  Ip4LinkInterface *If = Service->PrimaryInterface;
  for (UINTN Index = 0; Index < Count; Index++) {
    IP4_ADDR Gw = Ip4FromBytes(New[Index]);
    if (If != nullptr && If->SubnetMask != 0 && !NetIp4IsUnicastAddress(Gw, If->SubnetMask))
      return EFI_INVALID_PARAMETER;
    // The gateway must share the station's subnet. With mask FFFFFF00, a station ending in 01.05
    // and a gateway ending in 02.01 differ by 03.04, the mask leaves 03.00, and the value is
    // refused. An all-ones mask is exempt because no other host could pass.
    if (If != nullptr && If->SubnetMask != 0 && If->SubnetMask != 0xFFFFFFFFu &&
        ((Gw ^ If->Ip) & If->SubnetMask) != 0)
      return EFI_INVALID_PARAMETER;
    for (UINTN Other = 0; Other < Index; Other++)
      if (Ip4FromBytes(New[Other]) == Gw) return EFI_INVALID_PARAMETER;
  }
  // Room for the new value before the old routes go.
  VOID *Copy = nullptr;
  // A list of the old size is copied into the existing buffer later, so it needs no allocation.
  if (Count != 0 && Item.DataSize != DataSize) {
    Copy = PoolAllocateCopy(DataSize, Data);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  auto *Old = static_cast<EFI_IPv4_ADDRESS *>(Item.Data);
  // The old routes are found through the stored list, so this must run before that buffer is freed
  // or overwritten. With no stored gateways the size is 0 and the loop does nothing.
  if (Service->PrimaryRoutes != nullptr) {
    for (UINTN Index = 0; Index < Item.DataSize / sizeof(EFI_IPv4_ADDRESS); Index++)
      Ip4RoutingTableRemove(Service->PrimaryRoutes, 0, 0, Ip4FromBytes(Old[Index]));
  }
  if (Count == 0) {
    ItemClear(Item);
    return EFI_SUCCESS;
  }
  if (Service->PrimaryRoutes != nullptr) {
    for (UINTN Index = 0; Index < Count; Index++)
      Ip4RoutingTableInsert(Service->PrimaryRoutes, 0, 0, Ip4FromBytes(New[Index]));
  }
  if (Copy != nullptr) {
    Ip4Free(Item.Data);
    Item.Data = Copy;
    Item.DataSize = DataSize;
  } else {
    MemCopy(Item.Data, Data, DataSize);
  }
  Item.Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS SetDns(Ip4Config2Context *Context, UINTN DataSize, VOID *Data) {
  if (Context->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  Ip4Config2Item &Item = Context->DataItem[Ip4Config2DataTypeDnsServer];
  // A list set by hand is to be saved, so the mark left by the DHCP policy goes before the value
  // is stored.
  Item.Attribute &= (UINT8)~IP4_CONFIG2_ATTR_VOLATILE;
  if (Data == nullptr || DataSize == 0) {
    ItemClear(Item);
    return EFI_SUCCESS;
  }
  if (DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  return Ip4Config2DnsListSet(Context, DataSize, Data);
}

// Builds the answer on request from the template in the context plus the live interface and
// routes, so address and routes are not taken from stored copies. Without a default interface the
// template's address fields are returned.
EFI_STATUS GetInterfaceInfo(Ip4Config2Context *Context, UINTN *DataSize, VOID *Data) {
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  UINT32 Routes = Service->PrimaryRoutes != nullptr ? Service->PrimaryRoutes->RouteCount : 0;
  // The route table follows the structure in the same buffer, so the size asked of the caller
  // grows with the route count. With 2 routes it is the structure plus two table entries.
  UINTN Need = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + Routes * sizeof(EFI_IP4_ROUTE_TABLE);
  if (*DataSize < Need) {
    *DataSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  *Info = Context->InterfaceInfo;
  if (Service->PrimaryInterface != nullptr) {
    Info->StationAddress = Ip4ToBytes(Service->PrimaryInterface->Ip);
    Info->SubnetMask = Ip4ToBytes(Service->PrimaryInterface->SubnetMask);
  }
  Info->RouteTableSize = Routes;
  // Points into the caller's own buffer, so the table lives as long as that buffer and the pointer
  // is wrong in a byte copy of it.
  Info->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Info + 1);
  UINT32 Used = 0;
  // Walks from prefix length 32 down to 0, which puts the most specific routes first and default
  // routes last. The check on Used keeps the writes within the size computed above.
  for (INTN Prefix = 32; Prefix >= 0 && Service->PrimaryRoutes != nullptr; Prefix--) {
    ListLink &Head = Service->PrimaryRoutes->ByPrefix[Prefix];
    for (ListLink *L = GetFirstNode(&Head); !ListIsHead(&Head, L) && Used < Routes; L = ListNext(&Head, L)) {
      auto *Route = BASE_CR(L, Ip4RouteRecord, Link);
      Info->RouteTable[Used++] = {Ip4ToBytes(Route->Dest & Route->Netmask), Ip4ToBytes(Route->Netmask),
                                  Ip4ToBytes(Route->NextHop)};
    }
  }
  return EFI_SUCCESS;
}

// Decides what goes into the variable. Ip4Config2VariableBuild asks this in both of its passes, so
// the answer must not change between them.
BOOLEAN ItemStored(CONST Ip4Config2Item &Item) {
  return (Item.Attribute & IP4_CONFIG2_ATTR_VOLATILE) == 0 && !EFI_ERROR(Item.Status) && Item.Data != nullptr;
}

EFI_STATUS EFIAPI SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN DataSize,
                          VOID *Data) {
  // Data and size must be given together or both left out; leaving both out clears the address,
  // gateway or DNS item.
  if (This == nullptr || (Data == nullptr && DataSize != 0) || (Data != nullptr && DataSize == 0))
    return EFI_INVALID_PARAMETER;
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  Ip4Config2Context *Context = IP4_CONFIG2_FROM_PROTOCOL(This);
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  TplGuard Level;
  Ip4Config2Item &Item = Context->DataItem[Type];
  if (Item.Status == EFI_NOT_READY) return EFI_ACCESS_DENIED;
  // The interface information has no setter and ends here.
  if (Item.SetData == nullptr) return EFI_WRITE_PROTECTED;
  EFI_STATUS Status = Item.SetData(Context, DataSize, Data);
  if (Status == EFI_ABORTED) {
    SignalItem(Item);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  SignalItem(Item);
  // The setting is already in effect at this point, so an error from here means it was not saved,
  // not that it was refused.
  return Ip4Config2VariableWrite(Service->MacText, Context);
}

EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *DataSize,
                          VOID *Data) {
  if (This == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0))
    return EFI_INVALID_PARAMETER;
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  Ip4Config2Context *Context = IP4_CONFIG2_FROM_PROTOCOL(This);
  TplGuard Level;
  Ip4Config2Item &Item = Context->DataItem[Type];
  // An unset item returns its own status, EFI_NOT_FOUND, and leaves the caller's size alone.
  if (EFI_ERROR(Item.Status)) return Item.Status;
  if (Item.GetData != nullptr) return Item.GetData(Context, DataSize, Data);
  // The real size is reported before the comparison, so a call with size 0 and no buffer learns
  // how much room is needed.
  UINTN Given = *DataSize;
  *DataSize = Item.DataSize;
  if (Given < Item.DataSize) return EFI_BUFFER_TOO_SMALL;
  MemCopy(Data, Item.Data, Item.DataSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type,
                                 EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  Ip4Config2Context *Context = IP4_CONFIG2_FROM_PROTOCOL(This);
  TplGuard Level;
  NetMap &Map = Context->DataItem[Type].EventMap;
  // An event can be registered once per item, though the same event may wait on several items.
  if (NetMapLookup(&Map, Event) != nullptr) return EFI_ACCESS_DENIED;
  return NetMapAppend(&Map, Event, nullptr) == EFI_SUCCESS ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI UnregisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type,
                                   EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  Ip4Config2Context *Context = IP4_CONFIG2_FROM_PROTOCOL(This);
  TplGuard Level;
  NetMap &Map = Context->DataItem[Type].EventMap;
  NetMapItem *Item = NetMapLookup(&Map, Event);
  if (Item == nullptr) return EFI_NOT_FOUND;
  // Removes the registration but does not close the event, which stays with the caller.
  NetMapDetachItem(&Map, Item);
  return EFI_SUCCESS;
}

}  // namespace

// Stores a server list for both the static setter and the DHCP reply. A list of the same size
// whose servers are all known already gives EFI_ABORTED, so no variable write follows; the order
// of the servers is not compared. Callers pass a non-zero multiple of 4 as size.
EFI_STATUS Ip4Config2DnsListSet(Ip4Config2Context *Context, UINTN DataSize, CONST VOID *Data) {
  Ip4Config2Item &Item = Context->DataItem[Ip4Config2DataTypeDnsServer];
  auto *New = static_cast<CONST EFI_IPv4_ADDRESS *>(Data);
  UINTN Count = DataSize / sizeof(EFI_IPv4_ADDRESS);
  BOOLEAN AllKnown = Item.DataSize == DataSize;
  for (UINTN Index = 0; Index < Count; Index++) {
    IP4_ADDR Ip = Ip4FromBytes(New[Index]);
    // Zero and the all-ones broadcast address cannot be servers. One such entry refuses the whole
    // list, and the old one stays.
    if (Ip == 0 || Ip == 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;
    BOOLEAN Known = FALSE;
    for (UINTN Old = 0; Old < Item.DataSize / sizeof(EFI_IPv4_ADDRESS); Old++)
      if (MemCompare(&static_cast<EFI_IPv4_ADDRESS *>(Item.Data)[Old], &New[Index], 4) == 0) Known = TRUE;
    if (!Known) AllKnown = FALSE;
  }
  if (AllKnown) {
    Item.Status = EFI_SUCCESS;
    return EFI_ABORTED;
  }
  return ItemStore(Item, Data, DataSize);
}

// Puts an address on the default interface, opens ARP for the IP children on it and adds the route
// to the local subnet. The service is marked configured once these steps have succeeded.
EFI_STATUS Ip4DefaultAddressSet(Ip4ServiceContext *Service, IP4_ADDR Address, IP4_ADDR Mask) {
  Ip4LinkInterface *If = Service->PrimaryInterface;
  if (If != nullptr && If->Configured && If->Ip == Address && If->SubnetMask == Mask) {
    Service->State = IP4_SERVICE_CONFIGED;
    return EFI_SUCCESS;
  }
  if (Service->RestartPending || If == nullptr || Service->PrimaryRoutes == nullptr) {
    if (Ip4ServiceRebuildDefault(Service) == EFI_OUT_OF_RESOURCES) return EFI_OUT_OF_RESOURCES;
    // The rebuild replaces the default interface, so the pointer taken at the start must be read
    // again.
    If = Service->PrimaryInterface;
    if (If == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // Lowered during the change, so a failure further down does not leave the service marked as
  // configured.
  if (Service->State == IP4_SERVICE_CONFIGED) Service->State = IP4_SERVICE_UNSTARTED;
  EFI_STATUS Status = Ip4InterfaceAssign(If, Address, Mask);
  if (EFI_ERROR(Status)) return Status;
  if (If->ArpChild != nullptr) {
    for (ListLink *L = GetFirstNode(&If->IpInstances); !ListIsHead(&If->IpInstances, L);
         L = ListNext(&If->IpInstances, L)) {
      auto *Child = BASE_CR(L, Ip4ChildContext, InterfaceLink);
      VOID *Arp = nullptr;
      // Opened in the name of the IP child, which records that child as a user of the ARP child.
      Status =
          gBS->OpenProtocol(If->ArpChild, &gEfiArpProtocolGuid, &Arp, gIp4DriverBinding.DriverBindingHandle,
                            Child->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  // The directly connected subnet, with next hop 0 because no router is involved.
  // EFI_ACCESS_DENIED from the insert is tolerated and does not fail the call.
  Status = Ip4RoutingTableInsert(Service->PrimaryRoutes, Address & Mask, Mask, 0);
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) return Status;
  Service->State = IP4_SERVICE_CONFIGED;
  Service->RestartPending = FALSE;
  return EFI_SUCCESS;
}

// Packs the storable items into one buffer: checksum, count, then records growing upwards while
// the data fills in from the end. With a 4-byte policy and one 8-byte manual address the total is
// 4 + 2 * 12 + 12 = 40; the policy lies at 36, the address at 28, and the records at 4 and 16. The
// caller frees the buffer.
EFI_STATUS Ip4Config2VariableBuild(Ip4Config2Context *Context, UINT8 **Buffer, UINTN *Size) {
  UINTN Total = 4;
  UINT16 Count = 0;
  for (Ip4Config2Item &Item : Context->DataItem) {
    if (!ItemStored(Item)) continue;
    Total += kRecordSize + Item.DataSize;
    Count++;
  }
  auto *Bytes = static_cast<UINT8 *>(PoolAllocZeroed(Total));
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  Bytes[2] = (UINT8)Count;
  Bytes[3] = (UINT8)(Count >> 8);
  UINTN Record = 4, End = Total;
  for (UINT32 Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    Ip4Config2Item &Item = Context->DataItem[Type];
    if (!ItemStored(Item)) continue;
    End -= Item.DataSize;
    MemCopy(Bytes + End, Item.Data, Item.DataSize);
    UINT16 Offset = (UINT16)End;
    UINT32 DataSize = (UINT32)Item.DataSize;
    MemCopy(Bytes + Record, &Offset, 2);
    MemCopy(Bytes + Record + 4, &DataSize, 4);
    MemCopy(Bytes + Record + 8, &Type, 4);
    Record += kRecordSize;
  }
  // Computed while the checksum field is still zero. Storing the complement makes the sum over the
  // whole buffer 0xFFFF, which is what the parser tests.
  UINT16 Sum = (UINT16)~NetBytesChecksum(Bytes, (UINT32)Total);
  MemCopy(Bytes, &Sum, 2);
  *Buffer = Bytes;
  *Size = Total;
  return EFI_SUCCESS;
}

// Loads the records into the item table. A wrong size or checksum rejects everything, while a
// single unusable record is skipped and the rest still load.
EFI_STATUS Ip4Config2VariableParse(Ip4Config2Context *Context, CONST UINT8 *Bytes, UINTN Size) {
  if (Size < 4 || Size > MAX_UINT32 || NetBytesChecksum(Bytes, (UINT32)Size) != 0xFFFF) return EFI_NOT_FOUND;
  UINT16 Count;
  MemCopy(&Count, Bytes + 2, 2);
  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN Record = 4 + Index * kRecordSize;
    if (Record + kRecordSize > Size) break;
    UINT16 Offset;
    UINT32 DataSize, Type;
    MemCopy(&Offset, Bytes + Record, 2);
    MemCopy(&DataSize, Bytes + Record + 4, 4);
    MemCopy(&Type, Bytes + Record + 8, 4);
    // The sum is taken in 64 bits because it could wrap in 32: offset 0x10 with size 0xFFFFFFF0
    // would give 0 and pass.
    if (Type >= Ip4Config2DataTypeMaximum || (UINT64)Offset + DataSize > Size) continue;
    Ip4Config2Item &Item = Context->DataItem[Type];
    if ((Item.Attribute & IP4_CONFIG2_ATTR_SIZE_FIXED) != 0) {
      // A fixed-size item is overwritten in place, so a record of another length cannot be taken.
      // This is how the stored policy lands directly in Context->Policy.
      if (Item.DataSize != DataSize) continue;
    } else {
      if (DataSize == 0) continue;
      VOID *Value = PoolAlloc(DataSize);
      if (Value == nullptr) continue;
      Ip4Free(Item.Data);
      Item.Data = Value;
      Item.DataSize = DataSize;
    }
    MemCopy(Item.Data, Bytes + Offset, DataSize);
    Item.Status = EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4Config2VariableRead(CONST CHAR16 *Name, Ip4Config2Context *Context) {
  EFI_GUID Guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
  UINTN Size = 0;
  // Asking with size 0 yields EFI_BUFFER_TOO_SMALL and the needed size when the variable exists;
  // another status, such as EFI_NOT_FOUND, goes to the caller.
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &Guid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  zorn::PoolPtr<UINT8[]> Bytes(static_cast<UINT8 *>(PoolAlloc(Size)));
  if (Bytes.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &Guid, nullptr, &Size, Bytes.get());
  if (EFI_ERROR(Status) || Ip4Config2VariableParse(Context, Bytes.get(), Size) != EFI_SUCCESS) {
    // Writing size 0 deletes the unusable variable. The EFI_NOT_FOUND that follows makes
    // Ip4Config2Init write a new one.
    gRT->SetVariable(const_cast<CHAR16 *>(Name), &Guid, kVariableAttributes, 0, nullptr);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4Config2VariableWrite(CONST CHAR16 *Name, Ip4Config2Context *Context) {
  UINT8 *Raw = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = Ip4Config2VariableBuild(Context, &Raw, &Size);
  if (EFI_ERROR(Status)) return Status;
  // Takes ownership of the built buffer, so it is freed whether or not the write succeeds.
  zorn::PoolPtr<UINT8[]> Bytes(Raw);
  EFI_GUID Guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
  return gRT->SetVariable(const_cast<CHAR16 *>(Name), &Guid, kVariableAttributes, Size, Bytes.get());
}

// Prepares the context, loads or creates its variable and publishes the form. An error after the
// context is linked is returned without undoing anything; Initialized is set by then, so
// Ip4Config2Clean can take it apart.
EFI_STATUS Ip4Config2Init(Ip4ServiceContext *Service, Ip4Config2Context *Context) {
  MemClear(Context, sizeof(*Context));
  Context->Signature = IP4_CONFIG2_SIGNATURE;
  // The smallest index no other context uses; the list stays in index order.
  UINT16 Index = 0;
  ListLink *Before = &gConfig2Contexts;
  for (ListLink *L = GetFirstNode(&gConfig2Contexts); !ListIsHead(&gConfig2Contexts, L);
       L = ListNext(&gConfig2Contexts, L)) {
    auto *Other = BASE_CR(L, Ip4Config2Context, Link);
    // The first gap ends the search. With 0, 1 and 3 in use, Index has reached 2 when 3 is met, so
    // the new context becomes 2 and is linked before 3. Without a gap Before stays the list head
    // and the context goes to the end.
    if (Other->IfIndex > Index) {
      Before = L;
      break;
    }
    Index = (UINT16)(Other->IfIndex + 1);
  }
  Context->IfIndex = Index;
  NetListLinkBefore(Before, &Context->Link);
  EFI_IP4_CONFIG2_INTERFACE_INFO &Info = Context->InterfaceInfo;
  WideFormat(Info.Name, 16 * sizeof(CHAR16), u"eth%d", (UINTN)Index);
  Info.IfType = Service->LinkMode.IfType;
  Info.HwAddressSize = Service->LinkMode.HwAddressSize;
  Info.HwAddress = Service->LinkMode.CurrentAddress;
  Context->Policy = Ip4Config2PolicyStatic;
  struct Row {
    Ip4Config2SetFn Set;
    Ip4Config2GetFn Get;
    VOID *Data;
    UINTN Size;
    UINT8 Attribute;
    EFI_STATUS Status;
  };
  // Rows stand in the order of the data type values, since the type is the index. The first two
  // point at storage inside the context, so changing Context->Policy also changes what GetData
  // returns.
  CONST Row Rows[Ip4Config2DataTypeMaximum] = {
      {nullptr, GetInterfaceInfo, &Context->InterfaceInfo, sizeof(Context->InterfaceInfo),
       IP4_CONFIG2_ATTR_SIZE_FIXED | IP4_CONFIG2_ATTR_VOLATILE, EFI_SUCCESS},
      {SetPolicy, nullptr, &Context->Policy, sizeof(Context->Policy), IP4_CONFIG2_ATTR_SIZE_FIXED,
       EFI_SUCCESS},
      {SetManualAddress, nullptr, nullptr, 0, 0, EFI_NOT_FOUND},
      {SetGateway, nullptr, nullptr, 0, 0, EFI_NOT_FOUND},
      {SetDns, nullptr, nullptr, 0, 0, EFI_NOT_FOUND},
  };
  for (UINT32 Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    Ip4Config2Item &Item = Context->DataItem[Type];
    Item = {Rows[Type].Set,  Rows[Type].Get, Rows[Type].Status, Rows[Type].Attribute, {},
            Rows[Type].Data, Rows[Type].Size};
    // Must follow the assignment above, which overwrites the map.
    NetMapPrepare(&Item.EventMap);
  }
  Context->Initialized = TRUE;
  Context->Protocol = {SetData, GetData, RegisterNotify, UnregisterNotify};
  // Needs the finished table, because the parser writes through each item's data pointer and
  // attributes.
  EFI_STATUS Status = Ip4Config2VariableRead(Service->MacText, Context);
  if (Status == EFI_NOT_FOUND) Status = Ip4Config2VariableWrite(Service->MacText, Context);
  if (EFI_ERROR(Status)) return Status;
  return Ip4FormPublish(Context);
}

// Takes down what Ip4Config2Init and later DHCP activity left behind. The decline address is freed
// even for a context that was not initialised; the rest would unlink a node that is in no list.
VOID Ip4Config2Clean(Ip4Config2Context *Context) {
  Ip4Free(Context->DeclineAddress);
  Context->DeclineAddress = nullptr;
  if (!Context->Initialized) return;
  // Closed before the DHCP child is released; otherwise a service binding appearing later could
  // start a new exchange on a context being torn down.
  if (Context->Dhcp4SbNotifyEvent != nullptr) gBS->CloseEvent(Context->Dhcp4SbNotifyEvent);
  Context->Dhcp4SbNotifyEvent = nullptr;
  if (Context->Dhcp4Child != nullptr) Ip4DhcpChildRelease(Context);
  if (Context->Dhcp4Event != nullptr) gBS->CloseEvent(Context->Dhcp4Event);
  Context->Dhcp4Event = nullptr;
  for (Ip4Config2Item &Item : Context->DataItem) {
    if ((Item.Attribute & IP4_CONFIG2_ATTR_SIZE_FIXED) == 0) {
      Ip4Free(Item.Data);
      Item.Data = nullptr;
      Item.DataSize = 0;
    }
    NetMapFreeItems(&Item.EventMap);
  }
  Ip4FormWithdraw(Context);
  ListUnlink(&Context->Link);
  // A second call then stops at the check above.
  Context->Initialized = FALSE;
}
