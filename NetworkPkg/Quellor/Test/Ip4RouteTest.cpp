// IPv4 routing tables: longest prefix over the chain, the cache (most recent first, 63
// per bucket), the /32 rule, removal purging what a route produced, and no leak.
#include <Ip4Route.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "FakeBootServices.h"

namespace {

constexpr IP4_ADDR Ip(unsigned A, unsigned B, unsigned C, unsigned D) {
  return A << 24 | B << 16 | C << 8 | D;
}

class Ip4RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { Table = Ip4RoutingTableNew(); }
  void TearDown() override {
    if (Table != nullptr) Ip4RoutingTableRelease(Table);
    EXPECT_TRUE(Fake.LivePool.empty()) << Fake.LivePool.size() << " pool blocks left";
  }
  // The next hop a lookup gives (0 for none), the entry released again.
  IP4_ADDR Hop(Ip4RoutingTable *T, IP4_ADDR Dest, IP4_ADDR Mask = Ip(255, 255, 255, 0), BOOLEAN Try = FALSE) {
    Ip4CachedRoute *R = Ip4RouteLookup(T, Dest, Ip(10, 9, 9, 9), Mask, Try);
    if (R == nullptr) return 0;
    IP4_ADDR NextHop = R->NextHop;
    Ip4CachedRouteRelease(R);
    return NextHop;
  }
  zorn_test::FakeBootServices Fake;
  Ip4RoutingTable *Table = nullptr;
};

TEST_F(Ip4RouteTest, EdgeCasesOfThePart) {
  ASSERT_EQ(Ip4RoutingTableInsert(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RoutingTableInsert(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), Ip(10, 1, 0, 1)), EFI_SUCCESS);
  EXPECT_EQ(Hop(Table, Ip(10, 1, 2, 3)), Ip(10, 1, 0, 1));
  EXPECT_EQ(Hop(Table, Ip(10, 2, 0, 1)), Ip(10, 0, 0, 1));
  EXPECT_EQ(Hop(Table, Ip(11, 0, 0, 1)), 0u);
  // The same network and gateway twice is refused (Dest compared under the mask); another
  // gateway is a second route.
  EXPECT_EQ(Ip4RoutingTableInsert(Table, Ip(10, 9, 9, 9), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Ip4RoutingTableInsert(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 2)), EFI_SUCCESS);
  EXPECT_EQ(Table->RouteCount, 3u);
  EXPECT_EQ(Ip4RoutingTableInsert(Table, Ip(10, 0, 0, 0), Ip(255, 0, 255, 0), Ip(10, 0, 0, 2)),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4RoutingTableRemove(Table, Ip(12, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_NOT_FOUND);
}

TEST_F(Ip4RouteTest, CacheKeepsItsAnswerUntilTheRouteGoes) {
  Ip4RoutingTableInsert(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1));
  EXPECT_EQ(Hop(Table, Ip(10, 1, 2, 3)), Ip(10, 0, 0, 1));
  // A more specific route does not change the cached answer...
  Ip4RoutingTableInsert(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), Ip(10, 1, 0, 1));
  EXPECT_EQ(Hop(Table, Ip(10, 1, 2, 3)), Ip(10, 0, 0, 1));
  // ...removing the route that produced it does.
  EXPECT_EQ(Ip4RoutingTableRemove(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  EXPECT_EQ(Hop(Table, Ip(10, 1, 2, 3)), Ip(10, 1, 0, 1));
  Ip4CachedRoute *Found = Ip4CachedRouteFind(Table, Ip(10, 1, 2, 3), Ip(10, 9, 9, 9));
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->NextHop, Ip(10, 1, 0, 1));
  Ip4CachedRouteRelease(Found);
  // A caller's reference outlives the removal of its route.
  Ip4CachedRoute *Held = Ip4RouteLookup(Table, Ip(10, 1, 7, 7), 0, Ip(255, 255, 255, 0), FALSE);
  ASSERT_NE(Held, nullptr);
  EXPECT_EQ(Ip4RoutingTableRemove(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), Ip(10, 1, 0, 1)), EFI_SUCCESS);
  EXPECT_EQ(Held->NextHop, Ip(10, 1, 0, 1));
  Ip4CachedRouteRelease(Held);
}

TEST_F(Ip4RouteTest, ChainedTableServesAsFallback) {
  Ip4RoutingTable *Child = Ip4RoutingTableNew();
  Child->Next = Table;
  Ip4RoutingTableInsert(Child, Ip(192, 168, 5, 0), Ip(255, 255, 255, 0), Ip(192, 168, 5, 1));
  Ip4RoutingTableInsert(Table, Ip(192, 168, 5, 0), Ip(255, 255, 255, 0), Ip(192, 168, 5, 2));
  Ip4RoutingTableInsert(Table, 0, 0, Ip(10, 0, 0, 254));
  EXPECT_EQ(Hop(Child, Ip(192, 168, 5, 9)), Ip(192, 168, 5, 1));
  EXPECT_EQ(Hop(Child, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 254));
  // The default route leaves the chained table: the child's cached answer from it is
  // stale and not used again (and does not keep a dangling origin).
  EXPECT_EQ(Ip4RoutingTableRemove(Table, 0, 0, Ip(10, 0, 0, 254)), EFI_SUCCESS);
  EXPECT_EQ(Hop(Child, Ip(8, 8, 8, 8)), 0u);
  Ip4RoutingTableRelease(Child);
}

TEST_F(Ip4RouteTest, HostLinkTriesTheDestinationFirst) {
  Ip4RoutingTableInsert(Table, 0, 0, Ip(10, 0, 0, 1));
  Ip4CachedRoute *R = Ip4RouteLookup(Table, Ip(172, 16, 0, 9), Ip(10, 0, 0, 5), 0xFFFFFFFF, TRUE);
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->NextHop, Ip(172, 16, 0, 9));
  ASSERT_NE(R->Origin, 0u);
  EXPECT_EQ(reinterpret_cast<Ip4RouteRecord *>(R->Origin)->NextHop, Ip(10, 0, 0, 1));
  Ip4CachedRouteRelease(R);
  // Without any route: the destination only with TryDestination.
  Ip4RoutingTable *Empty = Ip4RoutingTableNew();
  EXPECT_EQ(Hop(Empty, Ip(172, 16, 0, 9), 0xFFFFFFFF, TRUE), Ip(172, 16, 0, 9));
  EXPECT_EQ(Hop(Empty, Ip(172, 16, 0, 8), 0xFFFFFFFF, FALSE), 0u);
  EXPECT_EQ(Hop(Empty, Ip(172, 16, 0, 7), Ip(255, 255, 255, 0), TRUE), 0u);
  Ip4RoutingTableRelease(Empty);
}

TEST_F(Ip4RouteTest, BucketKeepsTheMostRecent63) {
  Ip4RoutingTableInsert(Table, 0, 0, Ip(10, 0, 0, 1));
  // Dest XOR Src = 31 * k lands every pair in bucket 0.
  for (IP4_ADDR K = 0; K < 64; K++) {
    Ip4CachedRoute *R = Ip4RouteLookup(Table, 31 * K, 0, Ip(255, 255, 255, 0), FALSE);
    ASSERT_NE(R, nullptr);
    Ip4CachedRouteRelease(R);
  }
  UINTN Count = 0;
  for (ListLink *L = Table->Cache[0].ForwardLink; L != &Table->Cache[0]; L = L->ForwardLink) Count++;
  EXPECT_EQ(Count, 63u);
  Ip4CachedRoute *Oldest = Ip4CachedRouteFind(Table, 0, 0);
  EXPECT_EQ(Oldest, nullptr);
  Ip4CachedRoute *Newest = Ip4CachedRouteFind(Table, 31 * 63, 0);
  ASSERT_NE(Newest, nullptr);
  EXPECT_EQ(Table->Cache[0].ForwardLink, &Newest->Link);
  Ip4CachedRouteRelease(Newest);
}

// Random tables against a brute-force longest-prefix model, through the cache.
TEST_F(Ip4RouteTest, LookupsMatchALongestPrefixModel) {
  struct Route {
    IP4_ADDR Dest, Mask, Gateway;
  };
  std::mt19937 Random(7);
  std::vector<Route> Model;
  for (int I = 0; I < 200; I++) {
    INTN Length = (INTN)(Random() % 33);
    IP4_ADDR Dest = (IP4_ADDR)Random() & 0x0F0F0F0F;  // few distinct networks, so prefixes overlap
    IP4_ADDR Gateway = (IP4_ADDR)Random() | 1;
    if (Ip4RoutingTableInsert(Table, Dest, gNetPrefixMask[Length], Gateway) == EFI_SUCCESS)
      Model.push_back({Dest, gNetPrefixMask[Length], Gateway});
  }
  for (int I = 0; I < 2000; I++) {
    IP4_ADDR Dest = (IP4_ADDR)Random() & 0x0F0F0F0F;
    const Route *Best = nullptr;
    INTN BestLength = -1;
    // Within one length the newest route (inserted at the head) wins.
    for (const Route &R : Model) {
      INTN Length = NetMaskPrefixLength(R.Mask);
      if (((R.Dest ^ Dest) & R.Mask) == 0 && Length >= BestLength) {
        Best = &R;
        BestLength = Length;
      }
    }
    EXPECT_EQ(Hop(Table, Dest), Best == nullptr ? 0u : Best->Gateway) << std::hex << Dest;
  }
}

TEST_F(Ip4RouteTest, AllocationFailuresLeaveNothingHalfBuilt) {
  Fake.FailAllocationsAfter = 0;
  EXPECT_EQ(Ip4RoutingTableNew(), nullptr);
  EXPECT_EQ(Ip4RoutingTableInsert(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Table->RouteCount, 0u);
  Fake.FailAllocationsAfter = 1;
  EXPECT_EQ(Ip4RoutingTableInsert(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
  EXPECT_EQ(Ip4RouteLookup(Table, Ip(10, 1, 1, 1), 0, Ip(255, 0, 0, 0), FALSE), nullptr);
  Fake.FailAllocationsAfter = -1;
  EXPECT_EQ(Hop(Table, Ip(10, 1, 1, 1)), Ip(10, 1, 1, 1));  // direct route: the destination itself
}

}  // namespace
