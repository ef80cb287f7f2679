// Network buffers: the Part's edge cases, random operation sequences checked byte for
// byte against a flat model, checksums against RFC 1071, allocation failures, and
// offsets whose sums would wrap.
#include <Library/NetBuffer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "FakeBootServices.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Flattens a packet through the copy-out routine and checks that it reports the whole size. The
// spare byte is dropped again, so an empty packet gives an empty vector.
Bytes Contents(NetBuffer *Nbuf) {
  Bytes Out(Nbuf->TotalSize + 1);  // never an empty buffer's null data()
  EXPECT_EQ(PacketBufferCopyOut(Nbuf, Nbuf->TotalSize, Out.data()), Nbuf->TotalSize);
  Out.pop_back();
  return Out;
}

// Shared by the whole process, so a test that counts callbacks sets it to zero just before the
// release it measures.
int gCallbacks = 0;
VOID EFIAPI CountFree(VOID *) {
  gCallbacks++;
}

// TearDown runs after each test body and expects an empty pool, so a test has to release every
// packet it builds, and a block the library forgets fails the test even without an expectation of
// its own.
class NetBufferTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(Fake.LivePool.empty()) << Fake.LivePool.size() << " blocks left"; }
  // A packet of windows over caller blocks with the given contents (callback CountFree).
  NetBuffer *Windows(std::vector<Bytes> &Blocks) {
    // The table is gone once this returns, but the blocks must outlive the packet, because its
    // windows point straight into them.
    std::vector<NetFragment> Table;
    for (Bytes &B : Blocks) Table.push_back({(UINT32)B.size(), B.data()});
    return PacketBufferFromFragments(Table.data(), (UINT32)Table.size(), 0, 0, CountFree, nullptr);
  }
  zorn_test::FakeBootServices Fake;
};

TEST_F(NetBufferTest, RecordSizes) {
  EXPECT_EQ(NET_BUF_SIZE(1), 176u);
  EXPECT_EQ(NET_VECTOR_SIZE(2), 80u);
}

TEST_F(NetBufferTest, ReserveHeadAndSpace) {
  NetBuffer *Nbuf = PacketBufferAlloc(100);
  ASSERT_NE(Nbuf, nullptr);
  // Moves the empty window 20 bytes into the 100-byte block, leaving 20 bytes before it and 80
  // after. TotalSize stays 0, as no data has been added.
  PacketBufferReserveHead(Nbuf, 20);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(Nbuf->BlockOp[0].Head - Nbuf->BlockOp[0].BlockHead, 20);
  EXPECT_EQ(Nbuf->BlockOp[0].BlockTail - Nbuf->BlockOp[0].Tail, 80);
  // One byte more than the head room is refused outright; the next call shows that exactly 20
  // still fits and ends up at the block's start.
  EXPECT_EQ(PacketBufferReserveSpace(Nbuf, 21, TRUE), nullptr);
  UINT8 *Header = PacketBufferReserveSpace(Nbuf, 20, TRUE);
  EXPECT_EQ(Header, Nbuf->BlockOp[0].BlockHead);
  EXPECT_NE(PacketBufferReserveSpace(Nbuf, 80, FALSE), nullptr);
  EXPECT_EQ(PacketBufferReserveSpace(Nbuf, 1, FALSE), nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 100u);
  PacketBufferFree(Nbuf);
}

TEST_F(NetBufferTest, TrimSkipsEmptyWindows) {
  std::vector<Bytes> Blocks = {Bytes(4, 1), Bytes(), Bytes(20, 3)};
  NetBuffer *Nbuf = Windows(Blocks);
  ASSERT_NE(Nbuf, nullptr);
  // Takes 4 bytes from the first window, none from the empty one and 6 from the third, which
  // leaves 20 - 6 = 14.
  EXPECT_EQ(PacketBufferTrim(Nbuf, 10, TRUE), 10u);
  EXPECT_EQ(Nbuf->BlockOp[0].Size, 0u);
  EXPECT_EQ(Nbuf->BlockOp[2].Size, 14u);
  // A trim beyond the data returns what was really removed: the 14 bytes left, then 0 for the
  // empty packet.
  EXPECT_EQ(PacketBufferTrim(Nbuf, 100, FALSE), 14u);
  EXPECT_EQ(PacketBufferTrim(Nbuf, 5, FALSE), 0u);
  gCallbacks = 0;
  PacketBufferFree(Nbuf);
  // The callback belongs to the vector as a whole, so three windows still give one call.
  EXPECT_EQ(gCallbacks, 1);
}

TEST_F(NetBufferTest, FragmentWithHeadSpaceSharesTheData) {
  std::vector<Bytes> Blocks = {Bytes{1, 2, 3}, Bytes{4, 5}, Bytes{6, 7, 8, 9}};
  NetBuffer *Nbuf = Windows(Blocks);
  NetBuffer *Whole = PacketBufferGetFragment(Nbuf, 0, Nbuf->TotalSize, 60);
  ASSERT_NE(Whole, nullptr);
  // One block for the 60 bytes of head space plus the three source windows. The head space is
  // entry 0, so the source's first window moves to entry 1.
  EXPECT_EQ(Whole->BlockOpNum, 4u);
  EXPECT_EQ(Whole->BlockOp[1].Head, Blocks[0].data());
  EXPECT_EQ(Contents(Whole), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_NE(PacketBufferReserveSpace(Whole, 60, TRUE), nullptr);  // the head space
  // Offset 2 and length 5 start at the last byte of the first block, take all of the second and
  // end two bytes into the third.
  NetBuffer *Middle = PacketBufferGetFragment(Nbuf, 2, 5, 0);
  ASSERT_NE(Middle, nullptr);
  EXPECT_EQ(Contents(Middle), (Bytes{3, 4, 5, 6, 7}));
  gCallbacks = 0;
  PacketBufferFree(Nbuf);
  PacketBufferFree(Middle);
  EXPECT_EQ(gCallbacks, 0);  // the fragment with head space still holds the source
  PacketBufferFree(Whole);
  EXPECT_EQ(gCallbacks, 1);
}

TEST_F(NetBufferTest, ChecksumsAndOwnership) {
  const UINT8 Three[3] = {1, 2, 3};
  // Little-endian words with the odd byte padded by zero: 0x0201 + 0x0003 = 0x0204.
  EXPECT_EQ(NetBytesChecksum(Three, 3), 0x0204);
  std::vector<Bytes> Blocks = {Bytes{1}, Bytes{2, 3}};
  NetBuffer *Split = Windows(Blocks);
  // The second block starts at an odd offset, so its sum 0x0302 has to be byte-swapped to 0x0203
  // before 0x0001 is added; otherwise the split would change the result.
  EXPECT_EQ(PacketBufferChecksum(Split), 0x0204);
  PacketBufferFree(Split);
  // A vector with a callback that owns its first block frees it and calls back once.
  Bytes Tail(30, 7);
  Bytes Head(10, 5);
  NetFragment Table[2] = {{10, Head.data()}, {30, Tail.data()}};
  gCallbacks = 0;
  NetBuffer *Built = PacketBufferFromFragments(Table, 2, 0, 20, CountFree, nullptr);
  ASSERT_NE(Built, nullptr);
  EXPECT_EQ(Built->Vector->Flag, (UINT32)NET_VECTOR_OWN_FIRST);
  EXPECT_EQ(Built->BlockOp[0].Size, 20u);  // 10 + 10 copied into the first block
  EXPECT_EQ(Built->BlockOp[1].Head, Tail.data() + 10);
  EXPECT_EQ(Table[1].Len, 30u);  // the caller's entry is as it was
  EXPECT_EQ(Table[1].Bulk, Tail.data());
  Bytes Expected(Head);
  Expected.insert(Expected.end(), Tail.begin(), Tail.end());
  EXPECT_EQ(Contents(Built), Expected);
  PacketBufferFree(Built);
  EXPECT_EQ(gCallbacks, 1);
  // The IPsec release never calls back.
  gCallbacks = 0;
  NetBuffer *Ipsec = PacketBufferFromFragments(Table, 2, 8, 20, CountFree, nullptr);
  // The caller's blocks stay with the caller here, while TearDown still checks that the library's
  // own allocations are gone.
  PacketBufferIpSecFree(Ipsec);
  EXPECT_EQ(gCallbacks, 0);
}

// RFC 1071: the one's-complement sum of 16-bit words in network order.
uint16_t Reference(const Bytes &Data) {
  // 32 bits are enough to delay folding: at most 1500 words of 0xFFFF are added for the sizes used
  // here.
  uint32_t Sum = 0;
  // An odd last byte becomes the high half of a word padded with zero: {1, 2, 3} gives 0x0102 +
  // 0x0300 = 0x0402.
  for (size_t I = 0; I < Data.size(); I += 2)
    Sum += (uint32_t)(Data[I] << 8 | (I + 1 < Data.size() ? Data[I + 1] : 0));
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (uint16_t)Sum;
}

TEST_F(NetBufferTest, ChecksumMatchesRfc1071OverOddSplits) {
  // The fixed seed makes a failing round repeatable from its printed number.
  std::mt19937 Random(3);
  for (int Round = 0; Round < 200; Round++) {
    size_t Size = Random() % 3000;
    Bytes Data(Size);
    for (uint8_t &B : Data) B = (uint8_t)Random();
    std::vector<Bytes> Blocks;
    for (size_t At = 0; At < Size;) {
      // Pieces of 1 to 97 bytes make many windows start at an odd offset, the case where a partial
      // sum must be swapped.
      size_t Take = 1 + Random() % 97;
      if (Take > Size - At) Take = Size - At;
      Blocks.emplace_back(Data.begin() + (long)At, Data.begin() + (long)(At + Take));
      if (Random() % 4 == 0) Blocks.emplace_back();  // empty windows count for nothing
      At += Take;
    }
    // A size of 0 yields no windows at all, so that round is skipped.
    if (Blocks.empty()) continue;
    NetBuffer *Nbuf = Windows(Blocks);
    ASSERT_NE(Nbuf, nullptr);
    uint16_t Sum = PacketBufferChecksum(Nbuf);
    uint16_t Expected = Reference(Data);
    // The sum is taken in memory order: byte-swapped against network order.
    EXPECT_EQ((uint16_t)(Sum << 8 | Sum >> 8), Expected) << Round;
    PacketBufferFree(Nbuf);
  }
}

// Random reserve, trim, fragment, clone, duplicate, from-list and free against a flat
// copy of each packet's bytes.
TEST_F(NetBufferTest, OperationsMatchAFlatModel) {
  std::mt19937 Random(11);
  // Model holds the bytes Nbuf should contain; each operation is applied to both.
  struct Packet {
    NetBuffer *Nbuf;
    Bytes Model;
  };
  std::vector<Packet> Live;
  auto Fresh = [&] {
    UINT32 Size = 1 + Random() % 400;
    NetBuffer *Nbuf = PacketBufferAlloc(Size);
    // Starting in the middle leaves room at both ends, so head and tail reservations can each
    // succeed until their side is full.
    PacketBufferReserveHead(Nbuf, Size / 2);
    Live.push_back({Nbuf, {}});
  };
  for (int Step = 0; Step < 4000; Step++) {
    if (Live.empty() || Random() % 10 == 0) Fresh();
    // P refers into Live, so a case must be finished with it once it pushes a packet: push_back
    // may move the elements. The check after the switch picks its own reference.
    Packet &P = Live[Random() % Live.size()];
    UINT32 Len = 1 + Random() % 64;
    switch (Random() % 8) {
      case 0: {  // reserve at the head
        // Writing is limited to a single block that is unshared and has no free callback. With a
        // shared vector, the reserved bytes could be ones that a clone or fragment still shows.
        if (P.Nbuf->BlockOpNum != 1 || P.Nbuf->Vector->Free != nullptr || P.Nbuf->Vector->RefCnt != 1) break;
        if (UINT8 *At = PacketBufferReserveSpace(P.Nbuf, Len, TRUE)) {
          for (UINT32 I = 0; I < Len; I++) At[I] = (uint8_t)Random();
          P.Model.insert(P.Model.begin(), At, At + Len);
        }
        break;
      }
      case 1: {  // reserve at the tail
        if (P.Nbuf->BlockOpNum != 1 || P.Nbuf->Vector->Free != nullptr || P.Nbuf->Vector->RefCnt != 1) break;
        if (UINT8 *At = PacketBufferReserveSpace(P.Nbuf, Len, FALSE)) {
          for (UINT32 I = 0; I < Len; I++) At[I] = (uint8_t)Random();
          P.Model.insert(P.Model.end(), At, At + Len);
        }
        break;
      }
      case 2: {
        // The model follows the returned count, not Len, because a packet shorter than Len gives
        // up only what it has.
        UINT32 Cut = PacketBufferTrim(P.Nbuf, Len, TRUE);
        P.Model.erase(P.Model.begin(), P.Model.begin() + Cut);
        break;
      }
      case 3: {
        UINT32 Cut = PacketBufferTrim(P.Nbuf, Len, FALSE);
        P.Model.resize(P.Model.size() - Cut);
        break;
      }
      case 4: {
        if (P.Model.empty()) break;
        UINT32 Offset = Random() % (UINT32)P.Model.size();
        // Take lies between 1 and the bytes left after Offset, so the fragment is in range and
        // must succeed when allocation does.
        UINT32 Take = 1 + Random() % ((UINT32)P.Model.size() - Offset);
        NetBuffer *F = PacketBufferGetFragment(P.Nbuf, Offset, Take, Random() % 2 ? 60 : 0);
        ASSERT_NE(F, nullptr);
        Live.push_back({F, Bytes(P.Model.begin() + Offset, P.Model.begin() + Offset + Take)});
        break;
      }
      // The clone shares its data with the source but trims its own windows, so the two models may
      // drift apart from here on.
      case 5:
        Live.push_back({PacketBufferClone(P.Nbuf), P.Model});
        break;
      case 6:
        if (!P.Model.empty()) Live.push_back({PacketBufferDuplicate(P.Nbuf, Random() % 32), P.Model});
        break;
      case 7: {  // two packets joined without copying; freed through the callback
        if (Live.size() < 2) break;
        size_t A = Random() % Live.size(), B = Random() % Live.size();
        if (A == B || Live[A].Model.empty() || Live[B].Model.empty()) break;
        ListLink Head;
        ListInit(&Head);
        // Clones are joined rather than the live packets, so both originals can still be trimmed
        // or freed on their own.
        NetBuffer *CA = PacketBufferClone(Live[A].Nbuf), *CB = PacketBufferClone(Live[B].Nbuf);
        ListAppend(&Head, &CA->List);
        ListAppend(&Head, &CB->List);
        // On the heap, because the callback needs this list when the joined data is finally
        // released, long after this step and its local Head are gone.
        auto *Held = new ListLink;
        ListInit(Held);
        NetBuffer *Joined = PacketBufferFromList(
            &Head,
            [](VOID *Argument) EFIAPI {
              auto *List = static_cast<ListLink *>(Argument);
              PacketBufferFreeList(List);
              delete List;
            },
            Held);
        ASSERT_NE(Joined, nullptr);
        // The clones now belong to the joined packet's callback.
        ListUnlink(&CA->List);
        ListUnlink(&CB->List);
        ListAppend(Held, &CA->List);
        ListAppend(Held, &CB->List);
        Bytes Model = Live[A].Model;
        Model.insert(Model.end(), Live[B].Model.begin(), Live[B].Model.end());
        Live.push_back({Joined, Model});
        break;
      }
    }
    // Picks any live packet, not just the one changed, so that an operation which damages a packet
    // sharing the same data is noticed as well.
    Packet &Check = Live[Random() % Live.size()];
    ASSERT_EQ(Check.Nbuf->TotalSize, Check.Model.size()) << Step;
    ASSERT_EQ(Contents(Check.Nbuf), Check.Model) << Step;
    if (!Check.Model.empty()) {
      UINT32 Offset = Random() % (UINT32)Check.Model.size();
      UINT8 *Byte = PacketBufferBytePointer(Check.Nbuf, Offset, nullptr);
      ASSERT_NE(Byte, nullptr);
      ASSERT_EQ(*Byte, Check.Model[Offset]);
    }
    // Keeps the set at about 40 packets. The victim is random, so sources are released before
    // their clones and fragments as well as after them.
    if (Live.size() > 40) {
      size_t Victim = Random() % Live.size();
      PacketBufferFree(Live[Victim].Nbuf);
      Live.erase(Live.begin() + (long)Victim);
    }
  }
  for (Packet &P : Live) PacketBufferFree(P.Nbuf);
}

TEST_F(NetBufferTest, OffsetsThatWouldWrapAreRefused) {
  std::vector<Bytes> Blocks = {Bytes(16, 1)};
  NetBuffer *Nbuf = Windows(Blocks);
  EXPECT_EQ(PacketBufferGetFragment(Nbuf, 8, 0xFFFFFFFC, 0), nullptr);  // 8 + L wraps to 4
  // 0xFFFFFFF8 + 16 wraps to 8, which a check of the 32-bit sum against the 16 bytes present would
  // let through.
  EXPECT_EQ(PacketBufferGetFragment(Nbuf, 0xFFFFFFF8, 16, 0), nullptr);
  EXPECT_EQ(PacketBufferBytePointer(Nbuf, 0xFFFFFFFF, nullptr), nullptr);
  // The count is capped at the data present, so this empties the packet and returns 16.
  EXPECT_EQ(PacketBufferTrim(Nbuf, 0xFFFFFFFF, TRUE), 16u);
  // The lengths add up to 0x10 in 32 bits. Only 16 bytes really lie behind each pointer, so the
  // refusal has to come before any data is read.
  NetFragment Table[2] = {{0xFFFFFFF0, Blocks[0].data()}, {0x20, Blocks[0].data()}};
  EXPECT_EQ(PacketBufferFromFragments(Table, 2, 0, 0, CountFree, nullptr), nullptr);  // 4 GiB of data
  PacketBufferFree(Nbuf);
}

TEST_F(NetBufferTest, AllocationFailuresLeaveNothingHalfBuilt) {
  std::vector<Bytes> Blocks = {Bytes(10, 1), Bytes(30, 2)};
  NetFragment Table[2] = {{10, Blocks[0].data()}, {30, Blocks[1].data()}};
  for (long Fail = 0; Fail < 4; Fail++) {
    // The value is the number of allocations that still succeed, and -1 turns failures off. Rising
    // from 0, it makes the build break one allocation later each round.
    Fake.FailAllocationsAfter = Fail;
    NetBuffer *Built = PacketBufferFromFragments(Table, 2, 8, 20, CountFree, nullptr);
    NetBuffer *Fragment = nullptr;
    Fake.FailAllocationsAfter = -1;
    if (Built != nullptr) {
      Fake.FailAllocationsAfter = 1;  // the fragment's headers, then its head space fails
      Fragment = PacketBufferGetFragment(Built, 5, 20, 60);
      Fake.FailAllocationsAfter = -1;
      EXPECT_EQ(Fragment, nullptr);
      PacketBufferFree(Built);
    }
    // The 20-byte head takes 10 bytes from the second entry, so that entry must read as before
    // whether the build succeeded or stopped halfway.
    EXPECT_EQ(Table[1].Len, 30u) << Fail;
    EXPECT_EQ(Table[1].Bulk, Blocks[1].data()) << Fail;
    // Checked in every round, so a leak is tied to the allocation count that caused it and not
    // just seen at TearDown.
    EXPECT_TRUE(Fake.LivePool.empty()) << Fail;
  }
}

TEST_F(NetBufferTest, QueueCopiesAcrossBuffers) {
  NetBufferQueue Queue;
  PacketQueueInit(&Queue);
  std::vector<Bytes> A = {Bytes{1, 2}}, B = {Bytes()}, C = {Bytes{3, 4, 5}};
  PacketQueueAppend(&Queue, Windows(A));
  PacketQueueAppend(&Queue, Windows(C));
  EXPECT_EQ(Queue.BufNum, 2u);
  EXPECT_EQ(Queue.BufSize, 5u);
  UINT8 Out[8] = {};
  // Crosses from the 2-byte packet into the 3-byte one and stops after its second byte.
  EXPECT_EQ(PacketQueueCopyOut(&Queue, 4, Out), 4u);
  EXPECT_EQ(Bytes(Out, Out + 4), (Bytes{1, 2, 3, 4}));
  // The request is capped at the 5 bytes queued, which fit in Out. Getting all 5 also shows that
  // the earlier copy removed nothing.
  EXPECT_EQ(PacketQueueCopyOut(&Queue, 100, Out), 5u);
  EXPECT_EQ(PacketQueueCopyOut(&Queue, 0, Out), 0u);
  // Releases the queued packets too; TearDown would report them otherwise.
  PacketQueueFlush(&Queue);
  EXPECT_EQ(Queue.BufNum, 0u);
  EXPECT_TRUE(IsListEmpty(&Queue.BufList));
}

}  // namespace
