// The network library: finding a controller's simple network interface, media
// detection, IPv4 address classes and masks, and IPv6 address tests.
#pragma once

#include <Library/BaseLib.h>
#include <Protocol/AdapterInformation.h>
#include <Protocol/SimpleNetwork.h>
#include <Uefi.h>

extern "C" {
// The handle that carries the simple network interface for Controller (Controller
// itself, or the nearest handle along its device path), with the interface; null
// when there is none.
EFI_HANDLE EFIAPI LocateSnpForHandle(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);

// Asks the simple network interface whether media is present, bringing it up for the
// question when needed and leaving it in the state it was found in (an initialised
// interface is reset and its receive filters restored). *MediaPresent receives the
// answer on success.
EFI_STATUS EFIAPI DetectMediaThroughSnp(EFI_HANDLE Controller, BOOLEAN *MediaPresent);

// Media state of the controller: the adapter's own report when it gives one, else the
// simple network interface's. *MediaState is EFI_SUCCESS (present) or EFI_NO_MEDIA.
// Timeout is not used: the query never waits.
EFI_STATUS EFIAPI NetMediaPresentQuery(EFI_HANDLE Controller, UINT64 Timeout, EFI_STATUS *MediaState);

// IPv4 addresses in host byte order.
typedef UINT32 IP4_ADDR;

// The 33 prefix masks, index = prefix length (0, 0x80000000, ..., 0xFFFFFFFF).
extern CONST IP4_ADDR gNetPrefixMask[33];

// 1 to 5 for the classes A to E, from the leading bits.
INTN EFIAPI NetIp4AddressClass(IP4_ADDR Address);
// The prefix length of Mask; 33 when it is not a prefix mask.
INTN EFIAPI NetMaskPrefixLength(IP4_ADDR Mask);
// Whether Address is a unicast address under Mask (Mask not 0): never 0 or all ones;
// always under a /31, /32 or non-prefix mask; else its host part is neither all zeros
// nor all ones.
BOOLEAN EFIAPI NetIp4IsUnicastAddress(IP4_ADDR Address, IP4_ADDR Mask);

// A key/value map: items are allocated 64 at a time and recycled, never freed before
// NetMapFreeItems. Keys compare by pointer.
struct NetMap {
  ListLink Used;
  ListLink Recycled;
  UINTN Count;  // items on Used
};
struct NetMapItem {
  ListLink Link;
  VOID *Key;
  VOID *Value;
};
static_assert(sizeof(NetMapItem) == 32);
#define NET_MAP_BATCH 64
typedef EFI_STATUS(EFIAPI *NET_MAP_CALLBACK)(NetMap *Map, NetMapItem *Item, VOID *Argument);

VOID EFIAPI NetMapPrepare(NetMap *Map);
BOOLEAN EFIAPI NetMapHasNoItems(CONST NetMap *Map);
NetMapItem *EFIAPI NetMapLookup(NetMap *Map, VOID *Key);
EFI_STATUS EFIAPI NetMapAppend(NetMap *Map, VOID *Key, VOID *Value);
// The item must be on the map; returns its key.
VOID *EFIAPI NetMapDetachItem(NetMap *Map, NetMapItem *Item);
VOID *EFIAPI NetMapDetachFirst(NetMap *Map);
// Calls Callback for each item from the head (it may detach the current one); the first
// error ends the walk.
EFI_STATUS EFIAPI NetMapForEach(NetMap *Map, NET_MAP_CALLBACK Callback, VOID *Argument);
VOID EFIAPI NetMapFreeItems(NetMap *Map);

// Links NewEntry right before PostEntry (before a head: at the tail).
VOID EFIAPI NetListLinkBefore(ListLink *PostEntry, ListLink *NewEntry);
// The first entry, unlinked with its links cleared; NULL for an empty list.
ListLink *EFIAPI NetListTakeFirst(ListLink *Head);

// The handle with the simple network protocol for Controller (see LocateSnpForHandle).
EFI_HANDLE EFIAPI NicSnpLookup(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);
// The controller's current MAC address: from its simple network protocol, else from the
// mode of a temporary managed-network child (not started is accepted).
EFI_STATUS EFIAPI NicMacAddress(EFI_HANDLE Controller, EFI_MAC_ADDRESS *Mac, UINTN *AddressSize);
// The MAC as upper-case hexadecimal digits, with "\" and the VLAN id in four digits on a
// VLAN device; the caller frees the string.
EFI_STATUS EFIAPI NicMacString(EFI_HANDLE Controller, CHAR16 **MacString);
// The id of the first VLAN node of the handle's device path; 0 without one.
UINT16 EFIAPI NetDeviceVlanId(EFI_HANDLE Handle);
// The controller named by the first BY_DRIVER open of Protocol on Handle; NULL for none.
EFI_HANDLE EFIAPI NicControllerFromDriverOpener(EFI_HANDLE Handle, EFI_GUID *Protocol);
EFI_STATUS EFIAPI ServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                     EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI ServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                      EFI_HANDLE ChildHandle);
// The media state, waiting in 100 ms steps up to Timeout (100 ns units) while the adapter
// reports it changing (EFI_NOT_READY).
EFI_STATUS EFIAPI NetDetectMediaWaitTimeout(EFI_HANDLE Controller, UINT64 Timeout, EFI_STATUS *MediaState);
// A network driver's Unload: disconnects its bindings from every handle and removes them;
// a disconnect that fails is returned, and then the image keeps its bindings.
EFI_STATUS EFIAPI NetDriverDefaultUnload(EFI_HANDLE ImageHandle);

// TRUE for an address in FE80::/64.
BOOLEAN EFIAPI Ip6AddressIsLinkLocal(CONST EFI_IPv6_ADDRESS *Ip6);
// TRUE for the unspecified address (all zero).
BOOLEAN EFIAPI Ip6AddressIsZero(CONST EFI_IPv6_ADDRESS *Ip6);
}
