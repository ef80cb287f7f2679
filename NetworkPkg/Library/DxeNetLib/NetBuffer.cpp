// Network buffers: allocation, building, reading, trimming, checksums and the queue.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetBuffer.h>

namespace {

// Guards the public calls by assertion, not by an error return: a null, foreign or already
// released buffer is a caller's mistake.
VOID CheckBuffer(CONST NetBuffer *Nbuf) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  ASSERT(Nbuf->RefCnt > 0);
}

VOID CheckVector(CONST NetBufferVector *Vector) {
  ASSERT(Vector != nullptr && Vector->Signature == NET_VECTOR_SIGNATURE);
  ASSERT(Vector->RefCnt > 0);
}

// The window holding byte Offset (empty windows skipped) and the bytes before it, or
// BlockOpNum when Offset is past the data.
UINT32 WindowAt(CONST NetBuffer *Nbuf, UINT32 Offset, UINT32 *Before) {
  UINT32 Total = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    UINT32 Size = Nbuf->BlockOp[Index].Size;
    // Subtracting only after Offset >= Total avoids a sum that could wrap. With window sizes 10, 0
    // and 30, offset 10 skips the empty window and gives index 2 with 10 bytes before it. When
    // nothing matches, *Before is left untouched.
    if (Size != 0 && Offset >= Total && Offset - Total < Size) {
      *Before = Total;
      return Index;
    }
    Total += Size;
  }
  return Nbuf->BlockOpNum;
}

// Adds the carries back until 16 bits remain. One pass may not do: 0x1FFFF becomes 0x10000, then
// 1.
UINT32 Fold(UINT32 Sum) {
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return Sum;
}

}  // namespace

extern "C" {

// Allocates the record with its windows in one piece and, for a nonzero BlockNum, a vector with
// one reference. With BlockNum 0 the caller must attach a vector before the buffer is released,
// because PacketBufferFree hands it to NetVectorFree unconditionally. Blocks and windows start
// zeroed, and TotalSize stays 0 until the caller sets it.
NetBuffer *EFIAPI PacketBufferAllocHeaders(UINT32 BlockNum, UINT32 BlockOpNum) {
  ASSERT(BlockOpNum >= 1);
  auto *Nbuf = static_cast<NetBuffer *>(PoolAllocZeroed(NET_BUF_SIZE(BlockOpNum)));
  if (Nbuf == nullptr) return nullptr;
  Nbuf->Signature = NET_BUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  Nbuf->BlockOpNum = BlockOpNum;
  ListInit(&Nbuf->List);
  if (BlockNum != 0) {
    auto *Vector = static_cast<NetBufferVector *>(PoolAllocZeroed(NET_VECTOR_SIZE(BlockNum)));
    if (Vector == nullptr) {
      PoolFree(Nbuf);
      return nullptr;
    }
    Vector->Signature = NET_VECTOR_SIGNATURE;
    Vector->RefCnt = 1;
    Vector->BlockNum = BlockNum;
    Nbuf->Vector = Vector;
  }
  return Nbuf;
}

// Makes a buffer of one block and one window that holds no data yet. PacketBufferReserveHead can
// then set head room aside, and PacketBufferReserveSpace opens room for data.
NetBuffer *EFIAPI PacketBufferAlloc(UINT32 Len) {
  ASSERT(Len > 0);
  NetBuffer *Nbuf = PacketBufferAllocHeaders(1, 1);
  if (Nbuf == nullptr) return nullptr;
  auto *Bulk = static_cast<UINT8 *>(PoolAlloc(Len));
  // Both records are freed directly: the block entry is still empty here, so NetVectorFree would
  // have no block to release.
  if (Bulk == nullptr) {
    PoolFree(Nbuf->Vector);
    PoolFree(Nbuf);
    return nullptr;
  }
  NetBufferVector *Vector = Nbuf->Vector;
  Vector->Len = Len;
  Vector->Block[0] = {Len, Bulk};
  // Head and Tail both start at the block's beginning, so the whole block is tail room.
  Nbuf->BlockOp[0] = {Bulk, Bulk + Len, Bulk, Bulk, 0};
  return Nbuf;
}

// Drops one reference and releases the blocks with the last one. Without a Free callback every
// block came from pool and is freed here. With one, the blocks belong to the callback, except a
// first block marked NET_VECTOR_OWN_FIRST, which this library allocated itself.
VOID EFIAPI NetVectorFree(NetBufferVector *Vector) {
  CheckVector(Vector);
  if (--Vector->RefCnt > 0) return;
  if (Vector->Free != nullptr) {
    if ((Vector->Flag & NET_VECTOR_OWN_FIRST) != 0) PoolFree(Vector->Block[0].Bulk);
    Vector->Free(Vector->Arg);
  } else {
    for (UINT32 Index = 0; Index < Vector->BlockNum; Index++) PoolFree(Vector->Block[Index].Bulk);
  }
  // The vector goes last because the steps above still read its flag, blocks, callback and
  // argument.
  PoolFree(Vector);
}

// Two counts are at work: the buffer's own, for holders of this record, and the vector's, for
// records sharing the blocks. Each buffer holds one vector reference however many holders it has,
// so that one is dropped only when the buffer's count reaches zero.
VOID EFIAPI PacketBufferFree(NetBuffer *Nbuf) {
  CheckBuffer(Nbuf);
  if (--Nbuf->RefCnt > 0) return;
  NetVectorFree(Nbuf->Vector);
  PoolFree(Nbuf);
}

// Free callback of a fragment with head space: Argument is the source's vector, whose reference
// PacketBufferGetFragment took.
VOID EFIAPI PacketBufferFragmentFree(VOID *Argument) {
  NetVectorFree(static_cast<NetBufferVector *>(Argument));
}

VOID EFIAPI PacketBufferFreeList(ListLink *Head) {
  ASSERT(Head != nullptr);
  while (!IsListEmpty(Head)) {
    NetBuffer *Nbuf = BASE_CR(GetFirstNode(Head), NetBuffer, List);
    CheckBuffer(Nbuf);
    // Unlinked before the release, since the release may free the record holding the link. A
    // buffer with further references survives, but off the list.
    ListUnlink(&Nbuf->List);
    PacketBufferFree(Nbuf);
  }
  ASSERT(IsListEmpty(Head));
}

// Unlike PacketBufferFree, this never runs the vector's Free callback. Only a first block marked
// NET_VECTOR_OWN_FIRST is released here.
VOID EFIAPI PacketBufferIpSecFree(NetBuffer *Nbuf) {
  CheckBuffer(Nbuf);
  if (--Nbuf->RefCnt > 0) return;
  NetBufferVector *Vector = Nbuf->Vector;
  CheckVector(Vector);
  if (--Vector->RefCnt == 0) {
    if ((Vector->Flag & NET_VECTOR_OWN_FIRST) != 0) PoolFree(Vector->Block[0].Bulk);
    PoolFree(Vector);
    PoolFree(Nbuf);
  }
}

// The window is set as completely filled, with no head or tail room. TotalSize is not touched, so
// the caller has to keep it equal to the sum of the window sizes.
VOID EFIAPI PacketBufferSetBlockOp(NetBuffer *Nbuf, UINT32 Index, UINT8 *Bulk, UINT32 Len) {
  CheckBuffer(Nbuf);
  ASSERT(Index < Nbuf->BlockOpNum);
  Nbuf->BlockOp[Index] = {Bulk, Bulk + Len, Bulk, Bulk + Len, Len};
}

// Sets a block and the window of the same index, so Index must be valid in both arrays. An earlier
// block in that slot is overwritten, not freed, and Vector->Len is left to the caller.
VOID EFIAPI PacketBufferSetBlock(NetBuffer *Nbuf, UINT32 Index, UINT8 *Bulk, UINT32 Len) {
  CheckBuffer(Nbuf);
  CheckVector(Nbuf->Vector);
  ASSERT(Index < Nbuf->Vector->BlockNum);
  Nbuf->Vector->Block[Index] = {Len, Bulk};
  PacketBufferSetBlockOp(Nbuf, Index, Bulk, Len);
}

// Moves an empty window forward so that headers can later be put in front. It works only on an
// empty, single-window buffer whose blocks are pool-owned; with data present, the move would skip
// over bytes.
VOID EFIAPI PacketBufferReserveHead(NetBuffer *Nbuf, UINT32 Len) {
  CheckBuffer(Nbuf);
  ASSERT(Nbuf->BlockOpNum == 1 && Nbuf->TotalSize == 0);
  ASSERT(Nbuf->Vector->Free == nullptr && Nbuf->Vector->Len >= Len);
  NetBufferBlockOp &Op = Nbuf->BlockOp[0];
  if (Len > (UINTN)(Op.BlockTail - Op.Head)) return;  // never past the block
  Op.Head += Len;
  Op.Tail += Len;
  ASSERT(Op.Tail <= Op.BlockTail);
}

// Grows the packet by Len bytes in one contiguous piece and returns where they start; the caller
// fills them. Space is never split over windows or newly allocated, so nullptr means that the
// chosen window has too little room, even if others together have enough.
UINT8 *EFIAPI PacketBufferReserveSpace(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  CheckBuffer(Nbuf);
  ASSERT(Len > 0);
  if (Len > MAX_UINT32 - Nbuf->TotalSize) return nullptr;  // the packet size would wrap
  UINT32 Index = 0;
  if (FromHead) {
    if (Nbuf->TotalSize != 0) {
      UINT32 Before = 0;
      Index = WindowAt(Nbuf, 0, &Before);
      // The windows before the first one with data are empty, so stepping back one keeps the byte
      // order. This is how the head room window of a fragment gets used.
      if ((UINTN)(Nbuf->BlockOp[Index].Head - Nbuf->BlockOp[Index].BlockHead) < Len && Index > 0) Index--;
    }
    NetBufferBlockOp &Op = Nbuf->BlockOp[Index];
    if ((UINTN)(Op.Head - Op.BlockHead) < Len) return nullptr;
    Op.Head -= Len;
    Op.Size += Len;
    Nbuf->TotalSize += Len;
    return Op.Head;
  }
  if (Nbuf->TotalSize != 0) {
    UINT32 Before = 0;
    Index = WindowAt(Nbuf, Nbuf->TotalSize - 1, &Before);
    // The windows after the last one with data are empty, so the next one may take the new bytes
    // without putting them out of order.
    if ((UINTN)(Nbuf->BlockOp[Index].BlockTail - Nbuf->BlockOp[Index].Tail) < Len &&
        Index + 1 < Nbuf->BlockOpNum)
      Index++;
  }
  NetBufferBlockOp &Op = Nbuf->BlockOp[Index];
  if ((UINTN)(Op.BlockTail - Op.Tail) < Len) return nullptr;
  UINT8 *Old = Op.Tail;
  Op.Tail += Len;
  Op.Size += Len;
  Nbuf->TotalSize += Len;
  return Old;
}

// Wraps caller-owned fragments without copying, apart from an optional first block that holds
// HeadSpace free bytes and the first HeadLen data bytes in one piece. With fragments of 10 and 30
// bytes, HeadSpace 8 and HeadLen 20, a 28-byte block takes 10 + 10 bytes and the second fragment
// gives its remaining 20: TotalSize is 40. On failure ExtFree is not called, so the fragments stay
// with the caller.
NetBuffer *EFIAPI PacketBufferFromFragments(NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                            UINT32 HeadLen, NET_VECTOR_EXT_FREE ExtFree, VOID *Arg) {
  ASSERT(ExtFragment != nullptr && ExtNum > 0 && ExtFree != nullptr);
  // Nothing needs gathering when the first fragment already has HeadLen contiguous bytes or is the
  // only one.
  if (ExtFragment[0].Len >= HeadLen || ExtNum == 1) HeadLen = 0;
  // Sizes are counted in 64 bits: fragments that add up past 4 GiB are no packet.
  UINT64 Data = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) Data += ExtFragment[Index].Len;
  if ((UINT64)HeadSpace + HeadLen > MAX_UINT32 || Data + HeadSpace > MAX_UINT32) return nullptr;
  UINT8 *First = nullptr;
  UINT32 Copied = 0, Index = 0;
  NetFragment Saved{};
  UINT32 ShortIndex = ExtNum;  // the entry shortened for the copy, restored at the end
  if (HeadSpace + HeadLen != 0) {
    First = static_cast<UINT8 *>(PoolAlloc(HeadSpace + HeadLen));
    if (First == nullptr) return nullptr;
    while (Copied < HeadLen && Index < ExtNum) {
      UINT32 Need = HeadLen - Copied;
      if (ExtFragment[Index].Len <= Need) {
        MemCopy(First + HeadSpace + Copied, ExtFragment[Index].Bulk, ExtFragment[Index].Len);
        Copied += ExtFragment[Index].Len;
        Index++;
      } else {
        MemCopy(First + HeadSpace + Copied, ExtFragment[Index].Bulk, Need);
        Copied += Need;
        // The caller's entry is shortened so that the loop below sees only the uncopied rest. It
        // is saved first and put back on success and on failure.
        Saved = ExtFragment[Index];
        ShortIndex = Index;
        ExtFragment[Index].Bulk += Need;
        ExtFragment[Index].Len -= Need;
      }
    }
  }
  // Index now counts the fragments copied whole; these need no block of their own.
  UINT32 Blocks = ExtNum - Index + (First != nullptr ? 1 : 0);
  NetBuffer *Nbuf = PacketBufferAllocHeaders(Blocks, Blocks);
  if (Nbuf == nullptr) {
    if (ShortIndex < ExtNum) ExtFragment[ShortIndex] = Saved;
    PoolFree(First);
    return nullptr;
  }
  NetBufferVector *Vector = Nbuf->Vector;
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  Vector->Flag = First != nullptr ? NET_VECTOR_OWN_FIRST : 0;
  UINT32 Current = 0, Total = Copied;
  if (First != nullptr) {
    PacketBufferSetBlock(Nbuf, 0, First, HeadSpace + HeadLen);
    // PacketBufferSetBlock marked the whole block as data. The window is narrowed to the copied
    // bytes, leaving HeadSpace in front. Copied may be less than HeadLen if the fragments ran out.
    Nbuf->BlockOp[0].Head += HeadSpace;
    Nbuf->BlockOp[0].Tail = Nbuf->BlockOp[0].Head + Copied;
    Nbuf->BlockOp[0].Size = Copied;
    Current = 1;
  }
  for (; Index < ExtNum; Index++, Current++) {
    PacketBufferSetBlock(Nbuf, Current, ExtFragment[Index].Bulk, ExtFragment[Index].Len);
    Total += ExtFragment[Index].Len;
  }
  if (ShortIndex < ExtNum) ExtFragment[ShortIndex] = Saved;
  Vector->Len = HeadSpace + Total;
  Nbuf->TotalSize = Total;
  return Nbuf;
}

// Joins the listed buffers into one packet without copying data. The result points into their
// blocks, so they must live until ExtFree runs. When the list holds no data, or memory runs out,
// nullptr comes back and ExtFree is not called.
NetBuffer *EFIAPI PacketBufferFromList(ListLink *BufList, NET_VECTOR_EXT_FREE ExtFree, VOID *Arg) {
  ASSERT(BufList != nullptr);
  UINT32 Count = 0;
  for (ListLink *L = BufList->ForwardLink; L != BufList; L = L->ForwardLink) {
    NetBuffer *Nbuf = BASE_CR(L, NetBuffer, List);
    CheckBuffer(Nbuf);
    Count += Nbuf->BlockOpNum;
  }
  if (Count == 0) return nullptr;
  auto *Fragments = static_cast<NetFragment *>(PoolAlloc(Count * sizeof(NetFragment)));
  if (Fragments == nullptr) return nullptr;
  UINT32 Used = 0;
  for (ListLink *L = BufList->ForwardLink; L != BufList; L = L->ForwardLink) {
    NetBuffer *Nbuf = BASE_CR(L, NetBuffer, List);
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      // Empty windows are left out, so Used may be smaller than Count, which only sizes the array.
      if (Nbuf->BlockOp[Index].Size != 0)
        Fragments[Used++] = {Nbuf->BlockOp[Index].Size, Nbuf->BlockOp[Index].Head};
    }
  }
  NetBuffer *Result = Used == 0 ? nullptr : PacketBufferFromFragments(Fragments, Used, 0, 0, ExtFree, Arg);
  PoolFree(Fragments);
  return Result;
}

// Copies the record and its windows but shares the blocks. Trimming one leaves the other's length
// alone, while a byte written through either is seen by both. The memory is not requested zeroed,
// so a field added to the record must be set here too.
NetBuffer *EFIAPI PacketBufferClone(NetBuffer *Nbuf) {
  CheckBuffer(Nbuf);
  auto *Clone = static_cast<NetBuffer *>(PoolAlloc(NET_BUF_SIZE(Nbuf->BlockOpNum)));
  if (Clone == nullptr) return nullptr;
  Clone->Signature = NET_BUF_SIGNATURE;
  Clone->RefCnt = 1;
  ListInit(&Clone->List);
  Clone->Ip = Nbuf->Ip;
  Clone->Tcp = Nbuf->Tcp;
  Clone->Eth = nullptr;
  MemCopy(Clone->ProtoData, Nbuf->ProtoData, NET_PROTO_DATA);
  Clone->Vector = Nbuf->Vector;
  Clone->Vector->RefCnt++;
  Clone->BlockOpNum = Nbuf->BlockOpNum;
  Clone->TotalSize = Nbuf->TotalSize;
  MemCopy(Clone->BlockOp, Nbuf->BlockOp, Nbuf->BlockOpNum * sizeof(NetBufferBlockOp));
  return Clone;
}

// Makes an independent copy with the data in one block. For 100 bytes and HeadSpace 20 it
// allocates 120 bytes, moves the window to 20 and fills the remaining 100, so the reservation
// below fits exactly. An empty packet without head space gives nullptr, as there is nothing to
// allocate.
NetBuffer *EFIAPI PacketBufferDuplicate(NetBuffer *Nbuf, UINT32 HeadSpace) {
  CheckBuffer(Nbuf);
  if (HeadSpace > MAX_UINT32 - Nbuf->TotalSize || Nbuf->TotalSize + HeadSpace == 0) return nullptr;
  NetBuffer *Copy = PacketBufferAlloc(Nbuf->TotalSize + HeadSpace);
  if (Copy == nullptr) return nullptr;
  MemCopy(Copy->ProtoData, Nbuf->ProtoData, NET_PROTO_DATA);
  PacketBufferReserveHead(Copy, HeadSpace);
  if (Nbuf->TotalSize != 0) {
    UINT8 *Dest = PacketBufferReserveSpace(Copy, Nbuf->TotalSize, FALSE);
    PacketBufferCopyOut(Nbuf, Nbuf->TotalSize, Dest);
  }
  return Copy;
}

// Gives a view of Len bytes from Offset, sharing the source's blocks. With windows of 10, 0 and 30
// bytes, Offset 5 and Len 20, First is 0 and Last is 2 with 10 bytes before it. The pieces are 5,
// 0 and 5 + 20 - 10 = 15 bytes.
NetBuffer *EFIAPI PacketBufferGetFragment(NetBuffer *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  CheckBuffer(Nbuf);
  // Compared without the sum, which could wrap.
  if (Len == 0 || Offset > Nbuf->TotalSize || Len > Nbuf->TotalSize - Offset) return nullptr;
  UINT32 FirstBefore = 0, LastBefore = 0;
  UINT32 First = WindowAt(Nbuf, Offset, &FirstBefore);
  UINT32 Last = WindowAt(Nbuf, Offset + Len - 1, &LastBefore);
  ASSERT(Last >= First && Last < Nbuf->BlockOpNum);
  UINT32 Skip = Offset - FirstBefore;
  UINT32 Windows = Last - First + 1 + (HeadSpace != 0 ? 1 : 0);
  // Only head space needs a vector of its own; otherwise the source's vector is attached below.
  NetBuffer *Fragment = PacketBufferAllocHeaders(HeadSpace != 0 ? 1 : 0, Windows);
  if (Fragment == nullptr) return nullptr;
  UINT32 Current = 0;
  if (HeadSpace != 0) {
    auto *Head = static_cast<UINT8 *>(PoolAlloc(HeadSpace));
    if (Head == nullptr) {
      PoolFree(Fragment->Vector);
      PoolFree(Fragment);
      return nullptr;
    }
    NetBufferVector *Vector = Fragment->Vector;
    Vector->Free = PacketBufferFragmentFree;
    // The new vector owns just the head block and keeps the source's vector alive through Arg
    // until PacketBufferFragmentFree drops it.
    Vector->Arg = Nbuf->Vector;
    Vector->Flag = NET_VECTOR_OWN_FIRST;
    Vector->Len = HeadSpace;
    PacketBufferSetBlock(Fragment, 0, Head, HeadSpace);
    // The empty window sits at the end of its block, so a reservation from the head grows
    // backwards, directly in front of the data.
    Fragment->BlockOp[0].Head = Fragment->BlockOp[0].Tail = Head + HeadSpace;
    Fragment->BlockOp[0].Size = 0;
    Current = 1;
  } else {
    // Without head space the fragment shares the source's vector itself.
    Fragment->Vector = Nbuf->Vector;
  }
  // Taken after the last allocation, so the failure paths have no reference to undo. It serves
  // both cases: the shared vector and the one kept in Arg.
  Nbuf->Vector->RefCnt++;
  Fragment->TotalSize = Len;
  for (UINT32 Index = First; Index <= Last; Index++) {
    NetBufferBlockOp Op = Nbuf->BlockOp[Index];
    if (Index == First) {
      Op.Head += Skip;
      Op.Size -= Skip;
    }
    // The last window gives only the bytes up to the fragment's end.
    if (Index == Last) Op.Size = Index == First ? Len : Offset + Len - LastBefore;
    Op.Tail = Op.Head + Op.Size;
    Fragment->BlockOp[Current++] = Op;
  }
  MemCopy(Fragment->ProtoData, Nbuf->ProtoData, NET_PROTO_DATA);
  return Fragment;
}

// The returned pointer is contiguous only to the end of the window it lies in; a caller that needs
// more must go on with the window reported in *Index. An offset equal to TotalSize is already out
// of range.
UINT8 *EFIAPI PacketBufferBytePointer(NetBuffer *Nbuf, UINT32 Offset, UINT32 *Index) {
  CheckBuffer(Nbuf);
  if (Offset >= Nbuf->TotalSize) return nullptr;
  UINT32 Before = 0;
  UINT32 Found = WindowAt(Nbuf, Offset, &Before);
  if (Found >= Nbuf->BlockOpNum) return nullptr;
  if (Index != nullptr) *Index = Found;
  return Nbuf->BlockOp[Found].Head + (Offset - Before);
}

// Copies from the start of the packet and returns the count, which is below Len when the packet is
// shorter. Dest needs room for the smaller of the two.
UINT32 EFIAPI PacketBufferCopyOut(NetBuffer *Nbuf, UINT32 Len, UINT8 *Dest) {
  CheckBuffer(Nbuf);
  ASSERT(Dest != nullptr);
  if (Len > Nbuf->TotalSize) Len = Nbuf->TotalSize;
  UINT32 Copied = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum && Copied < Len; Index++) {
    UINT32 Take = Nbuf->BlockOp[Index].Size < Len - Copied ? Nbuf->BlockOp[Index].Size : Len - Copied;
    if (Take == 0) continue;
    MemCopy(Dest + Copied, Nbuf->BlockOp[Index].Head, Take);
    Copied += Take;
  }
  return Copied;
}

// Changes one window only; the caller has to lower TotalSize by the same amount, as
// PacketBufferTrim does.
VOID EFIAPI PacketBufferTrimBlockOp(NetBufferBlockOp *BlockOp, UINT32 Len, BOOLEAN FromHead) {
  ASSERT(BlockOp != nullptr && BlockOp->Size >= Len);
  if (Len > BlockOp->Size) Len = BlockOp->Size;
  BlockOp->Size -= Len;
  if (FromHead) {
    BlockOp->Head += Len;
  } else {
    BlockOp->Tail -= Len;
  }
}

// Cuts up to Len bytes from one end, using up whole windows before it shortens the next. The
// return value is what was really cut. No memory is freed: the bytes become head or tail room, and
// emptied windows stay in place, which is why the other routines skip windows of size 0.
UINT32 EFIAPI PacketBufferTrim(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  CheckBuffer(Nbuf);
  if (Len == 0 || Nbuf->TotalSize == 0) return 0;
  if (Len > Nbuf->TotalSize) Len = Nbuf->TotalSize;
  Nbuf->TotalSize -= Len;
  UINT32 Left = Len;
  for (UINT32 Step = 0; Step < Nbuf->BlockOpNum && Left != 0; Step++) {
    NetBufferBlockOp &Op = Nbuf->BlockOp[FromHead ? Step : Nbuf->BlockOpNum - 1 - Step];
    if (Op.Size == 0) continue;
    UINT32 Cut = Op.Size < Left ? Op.Size : Left;
    PacketBufferTrimBlockOp(&Op, Cut, FromHead);
    Left -= Cut;
  }
  return Len;
}

// *ExtNum is the capacity on entry and the number used on success. If the table is too small,
// *ExtNum keeps the capacity although the first entries have already been written.
EFI_STATUS EFIAPI PacketBufferToFragments(NetBuffer *Nbuf, NetFragment *ExtFragment, UINT32 *ExtNum) {
  CheckBuffer(Nbuf);
  ASSERT(ExtNum != nullptr);
  UINT32 Used = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    if (Nbuf->BlockOp[Index].Size == 0) continue;
    if (Used >= *ExtNum) return EFI_BUFFER_TOO_SMALL;
    ExtFragment[Used++] = {Nbuf->BlockOp[Index].Size, Nbuf->BlockOp[Index].Head};
  }
  *ExtNum = Used;
  return EFI_SUCCESS;
}

// One's complement sum of little-endian words, returned without the final complement. An odd last
// byte counts as the low half of a word: bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204.
UINT16 EFIAPI NetBytesChecksum(CONST UINT8 *Bytes, UINT32 Len) {
  UINT32 Sum = 0;
  if ((Len & 1) != 0) Sum = Bytes[Len - 1];
  UINT32 Words = Len / 2;
  // Little-endian words built from their bytes: no unaligned loads, no calls.
  for (UINT32 Index = 0; Index < Words; Index++) {
    Sum += (UINT32)Bytes[Index * 2] | (UINT32)Bytes[Index * 2 + 1] << 8;
    if (Sum >= 0x80000000u) Sum = Fold(Sum);  // long packets never overflow the sum
  }
  return (UINT16)Fold(Sum);
}

UINT16 EFIAPI PacketBufferChecksum(NetBuffer *Nbuf) {
  CheckBuffer(Nbuf);
  UINT32 Total = 0, Counted = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    if (Nbuf->BlockOp[Index].Size == 0) continue;
    UINT32 Sum = NetBytesChecksum(Nbuf->BlockOp[Index].Head, Nbuf->BlockOp[Index].Size);
    // A window that starts at an odd packet offset has its bytes in the opposite halves of the
    // words, so its sum is swapped. Windows 01 and 02 03 give 0x0001 and 0x0302; swapped to
    // 0x0203, the total is 0x0204, as for the flat bytes.
    if ((Counted & 1) != 0) Sum = ((Sum & 0xFF) << 8) | (Sum >> 8);
    Total = Fold(Total + Sum);
    Counted += Nbuf->BlockOp[Index].Size;
  }
  return (UINT16)Total;
}

VOID EFIAPI PacketQueueInit(NetBufferQueue *Queue) {
  ASSERT(Queue != nullptr);
  Queue->Signature = NET_QUE_SIGNATURE;
  Queue->RefCnt = 1;
  ListInit(&Queue->List);
  ListInit(&Queue->BufList);
  Queue->BufSize = 0;
  Queue->BufNum = 0;
}

// The queue takes over the caller's reference, as no count is raised here and PacketQueueFlush
// releases one per buffer. A buffer has one List link, so it must not be on another list.
VOID EFIAPI PacketQueueAppend(NetBufferQueue *Queue, NetBuffer *Nbuf) {
  ASSERT(Queue != nullptr && Queue->Signature == NET_QUE_SIGNATURE);
  CheckBuffer(Nbuf);
  ListAppend(&Queue->BufList, &Nbuf->List);
  // Adds the size at this moment; trimming or growing a queued buffer later would leave BufSize
  // out of step.
  Queue->BufSize += Nbuf->TotalSize;
  Queue->BufNum++;
}

UINT32 EFIAPI PacketQueueCopyOut(NetBufferQueue *Queue, UINT32 Len, UINT8 *Dest) {
  ASSERT(Queue != nullptr && Queue->Signature == NET_QUE_SIGNATURE);
  ASSERT(Dest != nullptr);
  if (Len == 0 || Queue->BufSize == 0) return 0;
  if (Len > Queue->BufSize) Len = Queue->BufSize;
  UINT32 Copied = 0;
  for (ListLink *L = Queue->BufList.ForwardLink; L != &Queue->BufList && Copied < Len; L = L->ForwardLink) {
    NetBuffer *Nbuf = BASE_CR(L, NetBuffer, List);
    // The clamp to BufSize and the shrinking remainder let the last buffer be copied in part.
    Copied += PacketBufferCopyOut(Nbuf, Len - Copied, Dest + Copied);
  }
  return Copied;
}

// Releases the buffers but not the queue record, which is ready for new appends afterwards.
VOID EFIAPI PacketQueueFlush(NetBufferQueue *Queue) {
  ASSERT(Queue != nullptr && Queue->Signature == NET_QUE_SIGNATURE);
  PacketBufferFreeList(&Queue->BufList);
  Queue->BufSize = 0;
  Queue->BufNum = 0;
}
}
