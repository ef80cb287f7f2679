// The key/value map with a recycled item pool, and two list routines.
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>

namespace {

// Matches by link address, not by key, so an item of another map or one already recycled is told
// apart.
BOOLEAN NetItemInMap(NetMap *Map, NetMapItem *Item) {
  for (ListLink *L = Map->Used.ForwardLink; L != &Map->Used; L = L->ForwardLink) {
    if (L == &Item->Link) return TRUE;
  }
  return FALSE;
}

}  // namespace

extern "C" {

VOID EFIAPI NetMapPrepare(NetMap *Map) {
  ASSERT(Map != nullptr);
  ListInit(&Map->Used);
  ListInit(&Map->Recycled);
  Map->Count = 0;
}

BOOLEAN EFIAPI NetMapHasNoItems(CONST NetMap *Map) {
  ASSERT(Map != nullptr);
  return Map->Count == 0;
}

// Keys are compared as pointers, not by what they point to. The walk starts at the oldest item, so
// with duplicate keys the earliest appended wins.
NetMapItem *EFIAPI NetMapLookup(NetMap *Map, VOID *Key) {
  ASSERT(Map != nullptr && Key != nullptr);
  for (ListLink *L = Map->Used.ForwardLink; L != &Map->Used; L = L->ForwardLink) {
    NetMapItem *Item = BASE_CR(L, NetMapItem, Link);
    if (Item->Key == Key) return Item;
  }
  return nullptr;
}

// Does not look for an existing Key: appending one twice gives two items, and Count rises by two.
EFI_STATUS EFIAPI NetMapAppend(NetMap *Map, VOID *Key, VOID *Value) {
  ASSERT(Map != nullptr && Key != nullptr);
  if (IsListEmpty(&Map->Recycled)) {
    // A batch; what could be allocated of it is kept.
    for (UINTN Index = 0; Index < NET_MAP_BATCH; Index++) {
      auto *Item = static_cast<NetMapItem *>(PoolAllocZeroed(sizeof(NetMapItem)));
      if (Item == nullptr) break;
      ListPrepend(&Map->Recycled, &Item->Link);
    }
    // Fails only if not even one item could be allocated; Used and Count are still untouched then.
    if (IsListEmpty(&Map->Recycled)) return EFI_OUT_OF_RESOURCES;
  }
  NetMapItem *Item = BASE_CR(GetFirstNode(&Map->Recycled), NetMapItem, Link);
  ListUnlink(&Item->Link);
  Item->Key = Key;
  Item->Value = Value;
  ListAppend(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

// The item is recycled, not freed, so Key can still be read for the return. A later append may
// take the item again and overwrite both fields.
VOID *EFIAPI NetMapDetachItem(NetMap *Map, NetMapItem *Item) {
  ASSERT(Map != nullptr && Item != nullptr && NetItemInMap(Map, Item));
  ListUnlink(&Item->Link);
  Map->Count--;
  ListPrepend(&Map->Recycled, &Item->Link);
  return Item->Key;
}

VOID *EFIAPI NetMapDetachFirst(NetMap *Map) {
  ASSERT(Map != nullptr && !IsListEmpty(&Map->Used));
  return NetMapDetachItem(Map, BASE_CR(GetFirstNode(&Map->Used), NetMapItem, Link));
}

EFI_STATUS EFIAPI NetMapForEach(NetMap *Map, NET_MAP_CALLBACK Callback, VOID *Argument) {
  ASSERT(Map != nullptr && Callback != nullptr);
  for (ListLink *L = Map->Used.ForwardLink; L != &Map->Used;) {
    // Taken before the call because the callback may detach the current item, whose link then runs
    // through Recycled. The callback must leave the next item in place.
    ListLink *Next = L->ForwardLink;
    EFI_STATUS Status = Callback(Map, BASE_CR(L, NetMapItem, Link), Argument);
    if (EFI_ERROR(Status)) return Status;
    L = Next;
  }
  return EFI_SUCCESS;
}

// Frees the items but not what their keys and values point to. Count drops for used items alone,
// since detaching has already subtracted the recycled ones.
VOID EFIAPI NetMapFreeItems(NetMap *Map) {
  ASSERT(Map != nullptr);
  ListLink *Heads[2] = {&Map->Used, &Map->Recycled};
  for (ListLink *Head : Heads) {
    while (!IsListEmpty(Head)) {
      NetMapItem *Item = BASE_CR(GetFirstNode(Head), NetMapItem, Link);
      ListUnlink(&Item->Link);
      if (Head == &Map->Used) Map->Count--;
      PoolFree(Item);
    }
  }
  ASSERT(Map->Count == 0 && IsListEmpty(&Map->Used));
  ASSERT(IsListEmpty(&Map->Recycled));
}

VOID EFIAPI NetListLinkBefore(ListLink *PostEntry, ListLink *NewEntry) {
  ASSERT(PostEntry != nullptr && NewEntry != nullptr);
  NewEntry->ForwardLink = PostEntry;
  NewEntry->BackLink = PostEntry->BackLink;
  // PostEntry->BackLink must still be the old predecessor here, so it is overwritten last. With a
  // list head as PostEntry, the new entry becomes the last one.
  PostEntry->BackLink->ForwardLink = NewEntry;
  PostEntry->BackLink = NewEntry;
}

ListLink *EFIAPI NetListTakeFirst(ListLink *Head) {
  ASSERT(Head != nullptr);
  if (IsListEmpty(Head)) return nullptr;
  ListLink *First = Head->ForwardLink;
  ListUnlink(First);
  // The links are cleared so that the entry taken no longer points into the list.
  First->ForwardLink = nullptr;
  First->BackLink = nullptr;
  return First;
}
}
