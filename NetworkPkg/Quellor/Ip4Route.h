// IPv4 routing tables: routes by prefix length, an optional chained table behind them,
// and a per-table cache of lookups keyed by destination and source.
#pragma once

#include <Library/BaseLib.h>
#include <Library/NetLib.h>

#define IP4_ROUTE_CACHE_HASH_VALUE 31
#define IP4_ROUTE_CACHE_MAX 63

// Route flags: a direct route was added with next hop 0.0.0.0.
#define IP4_DIRECT_ROUTE 0x00000001
// Set when the route left its table: cache entries that still name it are stale.
#define IP4_ROUTE_REMOVED 0x80000000

struct Ip4RouteRecord {
  ListLink Link;
  INTN RefCnt;
  IP4_ADDR Dest;  // as given, not masked
  IP4_ADDR Netmask;
  IP4_ADDR NextHop;
  UINT32 Flags;
};

struct Ip4CachedRoute {
  ListLink Link;
  INTN RefCnt;
  IP4_ADDR Dest;
  IP4_ADDR Src;
  IP4_ADDR NextHop;
  UINTN Origin;  // the Ip4RouteRecord that produced the entry (holding a reference), or 0
};

struct Ip4RoutingTable {
  INTN RefCnt;
  UINT32 RouteCount;
  ListLink ByPrefix[33];
  Ip4RoutingTable *Next;
  ListLink Cache[IP4_ROUTE_CACHE_HASH_VALUE];
};

extern "C" {
Ip4RoutingTable *EFIAPI Ip4RoutingTableNew();
// Drops one reference; at zero frees the routes, the cache and the table (not Next).
VOID EFIAPI Ip4RoutingTableRelease(Ip4RoutingTable *Table);
// EFI_ACCESS_DENIED for a route of the same network and next hop; EFI_INVALID_PARAMETER
// for a mask that is not a prefix mask.
EFI_STATUS EFIAPI Ip4RoutingTableInsert(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Netmask,
                                        IP4_ADDR Gateway);
// Removes the route and every cache entry it produced; EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI Ip4RoutingTableRemove(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Netmask,
                                        IP4_ADDR Gateway);
// The cached route to Dest from Src, with a reference for the caller; NULL when no route
// leads there (or memory ran out).
Ip4CachedRoute *EFIAPI Ip4RouteLookup(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Src,
                                      IP4_ADDR InterfaceMask, BOOLEAN TryDestination);
// This table's cache entry for (Dest, Src) with a reference raised, or NULL.
Ip4CachedRoute *EFIAPI Ip4CachedRouteFind(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Src);
VOID EFIAPI Ip4CachedRouteRelease(Ip4CachedRoute *Entry);
}
