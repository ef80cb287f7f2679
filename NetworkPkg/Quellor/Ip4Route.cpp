/*
 * Keeps routes in one list per prefix length and answers lookups by longest match, remembering
 * each answer in a cache hashed by destination and source. A lookup tries the cache first, then
 * walks the table and its Next chain from /32 down to /0, and stores the result in the table it
 * was asked on. Lifetimes are reference counts: a table holds its routes, a cache entry holds the
 * route it came from, and a caller holds the entry until Ip4CachedRouteRelease. Removing a route
 * purges this table's cache and marks the record, which is how caches of other tables notice.
 */
#include "Ip4Route.h"

#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

UINTN Bucket(IP4_ADDR Dest, IP4_ADDR Src) {
  return (UINTN)((Dest ^ Src) % IP4_ROUTE_CACHE_HASH_VALUE);
}

VOID ReleaseRoute(Ip4RouteRecord *Route) {
  ASSERT(Route->RefCnt > 0);
  if (--Route->RefCnt == 0) PoolFree(Route);
}

Ip4RouteRecord *OriginOf(CONST Ip4CachedRoute *Entry) {
  return reinterpret_cast<Ip4RouteRecord *>(Entry->Origin);
}

BOOLEAN SameRoute(CONST Ip4RouteRecord *Route, IP4_ADDR Dest, IP4_ADDR Netmask, IP4_ADDR Gateway) {
  return (Route->Dest & Route->Netmask) == (Dest & Netmask) && Route->NextHop == Gateway;
}

// Unlinks Entry from its bucket and drops the cache's reference.
VOID DropCached(Ip4CachedRoute *Entry) {
  ListUnlink(&Entry->Link);
  Ip4CachedRouteRelease(Entry);
}

}  // namespace

extern "C" {

Ip4RoutingTable *EFIAPI Ip4RoutingTableNew() {
  auto *Table = static_cast<Ip4RoutingTable *>(PoolAllocZeroed(sizeof(Ip4RoutingTable)));
  if (Table == nullptr) return nullptr;
  // The first reference is the creator's. The zeroed allocation leaves Next null, so a new table
  // chains nothing.
  Table->RefCnt = 1;
  for (ListLink &Head : Table->ByPrefix) ListInit(&Head);
  for (ListLink &Head : Table->Cache) ListInit(&Head);
  return Table;
}

VOID EFIAPI Ip4CachedRouteRelease(Ip4CachedRoute *Entry) {
  ASSERT(Entry != nullptr && Entry->RefCnt > 0);
  if (--Entry->RefCnt != 0) return;
  // A cache entry keeps its origin alive, so Origin never dangles.
  if (Entry->Origin != 0) ReleaseRoute(OriginOf(Entry));
  PoolFree(Entry);
}

VOID EFIAPI Ip4RoutingTableRelease(Ip4RoutingTable *Table) {
  ASSERT(Table != nullptr && Table->RefCnt > 0);
  if (--Table->RefCnt != 0) return;
  // Dropping the cache first returns its references to the routes. An entry a caller still holds
  // outlives the table, together with its origin.
  for (ListLink &Head : Table->Cache) {
    while (!IsListEmpty(&Head)) DropCached(BASE_CR(GetFirstNode(&Head), Ip4CachedRoute, Link));
  }
  for (ListLink &Head : Table->ByPrefix) {
    while (!IsListEmpty(&Head)) {
      Ip4RouteRecord *Route = BASE_CR(GetFirstNode(&Head), Ip4RouteRecord, Link);
      ListUnlink(&Route->Link);
      // The record may survive through a cache entry elsewhere, and the mark tells that entry it
      // is stale.
      Route->Flags |= IP4_ROUTE_REMOVED;
      ReleaseRoute(Route);
    }
  }
  PoolFree(Table);
}

EFI_STATUS EFIAPI Ip4RoutingTableInsert(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Netmask,
                                        IP4_ADDR Gateway) {
  INTN Length = NetMaskPrefixLength(Netmask);
  // A mask that is no prefix mask gives a length above 32, which would index past the 33 lists.
  if (Table == nullptr || Length > 32) return EFI_INVALID_PARAMETER;
  ListLink *Head = &Table->ByPrefix[Length];
  for (ListLink *L = GetFirstNode(Head); L != Head; L = L->ForwardLink) {
    if (SameRoute(BASE_CR(L, Ip4RouteRecord, Link), Dest, Netmask, Gateway)) return EFI_ACCESS_DENIED;
  }
  auto *Route = static_cast<Ip4RouteRecord *>(PoolAllocZeroed(sizeof(Ip4RouteRecord)));
  if (Route == nullptr) return EFI_OUT_OF_RESOURCES;
  Route->RefCnt = 1;
  Route->Dest = Dest;
  Route->Netmask = Netmask;
  Route->NextHop = Gateway;
  Route->Flags = Gateway == 0 ? IP4_DIRECT_ROUTE : 0;
  // Put in front, so among matching routes of equal length in one table the newest is found first.
  ListPrepend(Head, &Route->Link);
  Table->RouteCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4RoutingTableRemove(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Netmask,
                                        IP4_ADDR Gateway) {
  INTN Length = NetMaskPrefixLength(Netmask);
  if (Table == nullptr || Length > 32) return EFI_NOT_FOUND;
  ListLink *Head = &Table->ByPrefix[Length];
  for (ListLink *L = GetFirstNode(Head); L != Head; L = L->ForwardLink) {
    Ip4RouteRecord *Route = BASE_CR(L, Ip4RouteRecord, Link);
    if (!SameRoute(Route, Dest, Netmask, Gateway)) continue;
    // The cache is keyed by address pair, not by route, so one route may have entries in several
    // buckets and they are all searched.
    for (ListLink &Bucket : Table->Cache) {
      for (ListLink *C = GetFirstNode(&Bucket); C != &Bucket;) {
        Ip4CachedRoute *Entry = BASE_CR(C, Ip4CachedRoute, Link);
        // Steps on first, because DropCached may free the entry.
        C = C->ForwardLink;
        if (OriginOf(Entry) == Route) DropCached(Entry);
      }
    }
    // Tables that chain this one find their entries stale by this mark.
    Route->Flags |= IP4_ROUTE_REMOVED;
    // The mark above and this unlinking come before the release, which may free the record.
    ListUnlink(&Route->Link);
    ReleaseRoute(Route);
    Table->RouteCount--;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

Ip4CachedRoute *EFIAPI Ip4CachedRouteFind(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Src) {
  if (Table == nullptr) return nullptr;
  ListLink *Head = &Table->Cache[Bucket(Dest, Src)];
  for (ListLink *L = GetFirstNode(Head); L != Head; L = L->ForwardLink) {
    Ip4CachedRoute *Entry = BASE_CR(L, Ip4CachedRoute, Link);
    if (Entry->Dest == Dest && Entry->Src == Src) {
      Entry->RefCnt++;
      return Entry;
    }
  }
  return nullptr;
}

Ip4CachedRoute *EFIAPI Ip4RouteLookup(Ip4RoutingTable *Table, IP4_ADDR Dest, IP4_ADDR Src,
                                      IP4_ADDR InterfaceMask, BOOLEAN TryDestination) {
  if (Table == nullptr) return nullptr;
  ListLink *Head = &Table->Cache[Bucket(Dest, Src)];
  for (ListLink *L = GetFirstNode(Head); L != Head; L = L->ForwardLink) {
    Ip4CachedRoute *Entry = BASE_CR(L, Ip4CachedRoute, Link);
    if (Entry->Dest != Dest || Entry->Src != Src) continue;
    // An entry made from a route of a chained table that has since been removed there
    // is stale: look again.
    if (Entry->Origin != 0 && (OriginOf(Entry)->Flags & IP4_ROUTE_REMOVED) != 0) {
      DropCached(Entry);
      break;
    }
    // Moving a hit to the front keeps the bucket in order of use, so the trimming at the end drops
    // the entries unused for longest.
    ListUnlink(&Entry->Link);
    ListPrepend(Head, &Entry->Link);
    Entry->RefCnt++;
    return Entry;
  }

  Ip4RouteRecord *Found = nullptr;
  // Length is the outer loop: a /24 in a chained table beats a /16 in this one, while at equal
  // length the nearer table wins.
  for (INTN Length = 32; Length >= 0 && Found == nullptr; Length--) {
    for (Ip4RoutingTable *T = Table; T != nullptr && Found == nullptr; T = T->Next) {
      ListLink *Routes = &T->ByPrefix[Length];
      for (ListLink *L = GetFirstNode(Routes); L != Routes; L = L->ForwardLink) {
        Ip4RouteRecord *Route = BASE_CR(L, Ip4RouteRecord, Link);
        if (((Route->Dest ^ Dest) & Route->Netmask) == 0) {
          Found = Route;
          break;
        }
      }
    }
  }
  IP4_ADDR NextHop;
  if (Found == nullptr) {
    // With no route at all, only an interface with a /32 mask may try the destination itself, and
    // only if the caller asked for that.
    if (InterfaceMask != 0xFFFFFFFF || !TryDestination) return nullptr;
    NextHop = Dest;
  } else {
    // On a /32 link every destination is first tried directly.
    NextHop = ((Found->Flags & IP4_DIRECT_ROUTE) != 0 || InterfaceMask == 0xFFFFFFFF) ? Dest : Found->NextHop;
  }
  // No reference has been taken on Found yet, so a failed allocation has nothing to undo.
  auto *Entry = static_cast<Ip4CachedRoute *>(PoolAllocZeroed(sizeof(Ip4CachedRoute)));
  if (Entry == nullptr) return nullptr;
  Entry->RefCnt = 2;  // the cache's and the caller's
  Entry->Dest = Dest;
  Entry->Src = Src;
  Entry->NextHop = NextHop;
  if (Found != nullptr) {
    Found->RefCnt++;
    Entry->Origin = reinterpret_cast<UINTN>(Found);
  }
  ListPrepend(Head, &Entry->Link);
  // The new entry is counted first and so is never the one dropped. Entries past the 63rd lose the
  // cache's reference, but stay valid for callers that hold them.
  UINTN Kept = 0;
  for (ListLink *L = GetFirstNode(Head); L != Head;) {
    Ip4CachedRoute *Item = BASE_CR(L, Ip4CachedRoute, Link);
    L = L->ForwardLink;
    if (++Kept > IP4_ROUTE_CACHE_MAX) DropCached(Item);
  }
  return Entry;
}
}
