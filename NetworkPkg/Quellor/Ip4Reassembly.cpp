// Reassembly of fragments: entries hashed by (Dst, Src, Id, Protocol) over 31 buckets,
// fragments kept ordered and without overlap, the datagram built over their blocks.
#include "Ip4Reassembly.h"

namespace {

UINT32 BucketOf(IP4_ADDR Dst, IP4_ADDR Src, UINT16 Id, UINT8 Protocol) {
  return (UINT32)(Dst + Src + ((UINT32)Id << 16) + Protocol) % IP4_REASSEMBLY_BUCKETS;
}

// Pool a held fragment pins: its records and the whole buffer under its windows.
UINT32 ChargeOf(NetBuffer *Fragment) {
  return (UINT32)NET_BUF_SIZE(Fragment->BlockOpNum) + Fragment->Vector->Len;
}

VOID FreeFragments(Ip4ReassemblyEntry *Entry) {
  PacketBufferFreeList(&Entry->FragmentList);
}

// Takes the entry out of its bucket and out of the table's counts.
VOID Detach(Ip4ReassemblyEntry *Entry) {
  ListUnlink(&Entry->Link);
  Entry->Table->EntryCount--;
  Entry->Table->HeldBytes -= Entry->ChargedBytes;
  Entry->ChargedBytes = 0;
}

VOID EntryFree(Ip4ReassemblyEntry *Entry) {
  FreeFragments(Entry);
  PoolFree(Entry);
}

VOID EFIAPI WholeDatagramFree(VOID *Argument) {
  EntryFree(static_cast<Ip4ReassemblyEntry *>(Argument));
}

// The entry with the least life left, other than Keep.
Ip4ReassemblyEntry *Oldest(Ip4ReassemblyTable *Table, Ip4ReassemblyEntry *Keep) {
  Ip4ReassemblyEntry *Found = nullptr;
  for (ListLink &Bucket : Table->Bucket)
    for (ListLink *L = GetFirstNode(&Bucket); !ListIsHead(&Bucket, L); L = ListNext(&Bucket, L)) {
      auto *Entry = BASE_CR(L, Ip4ReassemblyEntry, Link);
      if (Entry != Keep && (Found == nullptr || Entry->Life < Found->Life)) Found = Entry;
    }
  return Found;
}

VOID DropOldest(Ip4ReassemblyTable *Table, Ip4ReassemblyEntry *Keep) {
  Ip4ReassemblyEntry *Entry = Oldest(Table, Keep);
  if (Entry == nullptr) return;
  Detach(Entry);
  EntryFree(Entry);
}

// Cuts a fragment down to [S, E) of the datagram.
VOID Trim(NetBuffer *Fragment, INTN S, INTN E) {
  Ip4PacketInfo *Info = Ip4InfoOf(Fragment);
  if (S > Info->Start) {
    PacketBufferTrim(Fragment, (UINT32)(S - Info->Start), TRUE);
    Info->Length -= S - Info->Start;
    Info->Start = S;
  }
  if (E < Info->End) {
    PacketBufferTrim(Fragment, (UINT32)(Info->End - E), FALSE);
    Info->Length -= Info->End - E;
    Info->End = E;
  }
}

NetBuffer *FragmentOf(ListLink *L) {
  return BASE_CR(L, NetBuffer, List);
}

Ip4ReassemblyEntry *FindOrCreate(Ip4ReassemblyTable *Table, CONST EFI_IP4_HEADER *Head) {
  IP4_ADDR Dst = Ip4HeadDestination(Head), Src = Ip4HeadSource(Head);
  ListLink &Bucket = Table->Bucket[BucketOf(Dst, Src, Head->Identification, Head->Protocol)];
  for (ListLink *L = GetFirstNode(&Bucket); !ListIsHead(&Bucket, L); L = ListNext(&Bucket, L)) {
    auto *Entry = BASE_CR(L, Ip4ReassemblyEntry, Link);
    if (Entry->Dst == Dst && Entry->Src == Src && Entry->Id == Head->Identification &&
        Entry->Protocol == Head->Protocol)
      return Entry;
  }
  if (Table->EntryCount >= IP4_REASSEMBLY_MAX_ENTRIES) DropOldest(Table, nullptr);
  auto *Entry = static_cast<Ip4ReassemblyEntry *>(PoolAllocZeroed(sizeof(Ip4ReassemblyEntry)));
  if (Entry == nullptr) return nullptr;
  Entry->Dst = Dst;
  Entry->Src = Src;
  Entry->Id = Head->Identification;
  Entry->Protocol = Head->Protocol;
  Entry->Life = IP4_REASSEMBLY_LIFE;
  Entry->Table = Table;
  ListInit(&Entry->FragmentList);
  ListPrepend(&Bucket, &Entry->Link);
  Table->EntryCount++;
  return Entry;
}

// Removes a held fragment from the entry.
VOID RemoveHeld(Ip4ReassemblyEntry *Entry, NetBuffer *Fragment) {
  ListUnlink(&Fragment->List);
  Entry->HeldLength -= Ip4InfoOf(Fragment)->Length;
  Entry->FragmentCount--;
  UINT32 Charge = ChargeOf(Fragment);
  Entry->ChargedBytes -= Charge;
  Entry->Table->HeldBytes -= Charge;
  PacketBufferFree(Fragment);
}

}  // namespace

VOID Ip4ReassemblyInit(Ip4ReassemblyTable *Table) {
  for (ListLink &Bucket : Table->Bucket) ListInit(&Bucket);
  Table->EntryCount = 0;
  Table->HeldBytes = 0;
}

NetBuffer *Ip4Reassemble(Ip4ReassemblyTable *Table, NetBuffer *Fragment) {
  auto *Head = static_cast<EFI_IP4_HEADER *>(Fragment->Ip);
  Ip4PacketInfo *Info = Ip4InfoOf(Fragment);
  Ip4ReassemblyEntry *Entry = FindOrCreate(Table, Head);
  if (Entry == nullptr || Entry->FragmentCount >= IP4_REASSEMBLY_MAX_FRAGMENTS) {
    PacketBufferFree(Fragment);
    return nullptr;
  }
  // Room for its buffer: older datagrams give way; one datagram alone over the bound
  // is refused the fragment.
  UINT32 Charge = ChargeOf(Fragment);
  while (Table->HeldBytes + Charge > IP4_REASSEMBLY_MAX_BYTES && Oldest(Table, Entry) != nullptr)
    DropOldest(Table, Entry);
  if (Table->HeldBytes + Charge > IP4_REASSEMBLY_MAX_BYTES) {
    PacketBufferFree(Fragment);
    return nullptr;
  }
  ListLink *Fragments = &Entry->FragmentList;
  ListLink *Point = GetFirstNode(Fragments);
  while (!ListIsHead(Fragments, Point) && Ip4InfoOf(FragmentOf(Point))->Start <= Info->Start)
    Point = ListNext(Fragments, Point);
  // The fragment before covers its head: trim that away, or drop it when covered whole.
  ListLink *Before = ListPrevious(Fragments, Point);
  if (!ListIsHead(Fragments, Before)) {
    Ip4PacketInfo *Prior = Ip4InfoOf(FragmentOf(Before));
    if (Prior->End > Info->Start) {
      if (Prior->End >= Info->End) {
        PacketBufferFree(Fragment);
        return nullptr;
      }
      Trim(Fragment, Prior->End, Info->End);
    }
  }
  ListAppend(Point, &Fragment->List);
  // Fragments after it that it covers go; the first that reaches beyond trims its tail.
  for (ListLink *L = ListNext(Fragments, &Fragment->List); !ListIsHead(Fragments, L);) {
    NetBuffer *Next = FragmentOf(L);
    Ip4PacketInfo *NextInfo = Ip4InfoOf(Next);
    L = ListNext(Fragments, L);
    if (NextInfo->End <= Info->End) {
      RemoveHeld(Entry, Next);
      continue;
    }
    if (NextInfo->Start < Info->End) {
      if (NextInfo->Start == Info->Start) {
        ListUnlink(&Fragment->List);
        PacketBufferFree(Fragment);
        return nullptr;
      }
      Trim(Fragment, Info->Start, NextInfo->Start);
    }
    break;
  }
  Entry->HeldLength += Info->Length;
  Entry->FragmentCount++;
  Entry->ChargedBytes += Charge;
  Table->HeldBytes += Charge;
  if (Info->Start == 0) {
    Entry->Head = Head;
    Entry->Info = *Info;
  }
  if ((Head->Fragmentation & IP4_HEAD_MF) == 0 && Entry->ExpectedLength == 0)
    Entry->ExpectedLength = Info->End;
  if (Entry->ExpectedLength == 0 || Entry->HeldLength < Entry->ExpectedLength) return nullptr;

  Detach(Entry);
  INTN LastEnd = Ip4InfoOf(FragmentOf(ListPrevious(Fragments, Fragments)))->End;
  NetBuffer *Whole = nullptr;
  if (LastEnd == Entry->ExpectedLength && Entry->Head != nullptr)
    Whole = PacketBufferFromList(Fragments, WholeDatagramFree, Entry);
  if (Whole == nullptr) {
    EntryFree(Entry);
    return nullptr;
  }
  Whole->Ip = Entry->Head;
  // The datagram's own extent, not that of its first fragment.
  Ip4PacketInfo *WholeInfo = Ip4InfoOf(Whole);
  *WholeInfo = Entry->Info;
  WholeInfo->Start = 0;
  WholeInfo->Length = WholeInfo->End = Entry->ExpectedLength;
  return Whole;
}

VOID Ip4ReassemblyAge(Ip4ReassemblyTable *Table) {
  for (ListLink &Bucket : Table->Bucket)
    for (ListLink *L = GetFirstNode(&Bucket); !ListIsHead(&Bucket, L);) {
      auto *Entry = BASE_CR(L, Ip4ReassemblyEntry, Link);
      L = ListNext(&Bucket, L);
      if (Entry->Life > 0 && --Entry->Life == 0) {
        Detach(Entry);
        EntryFree(Entry);
      }
    }
}

VOID Ip4ReassemblyFlush(Ip4ReassemblyTable *Table) {
  for (ListLink &Bucket : Table->Bucket)
    while (!IsListEmpty(&Bucket)) {
      auto *Entry = BASE_CR(GetFirstNode(&Bucket), Ip4ReassemblyEntry, Link);
      Detach(Entry);
      EntryFree(Entry);
    }
}
