// The pool table against a reference map: inserts, look-ups and erases in an order that
// makes long probe runs (addresses crowded into few home slots) and wraps around the
// table's end, across growth.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../PoolTable.h"

namespace {

void *At(uintptr_t Address) {
  return reinterpret_cast<void *>(Address);
}

void ExpectSame(const host::PoolTable &Table, const std::map<uintptr_t, size_t> &Reference,
                const std::vector<uintptr_t> &Addresses) {
  ASSERT_EQ(Table.Size(), Reference.size());
  for (uintptr_t A : Addresses) {
    const host::PoolTable::Entry *E = Table.Find(At(A));
    auto It = Reference.find(A);
    if (It == Reference.end()) {
      EXPECT_EQ(E, nullptr) << A;
    } else {
      ASSERT_NE(E, nullptr) << A;
      EXPECT_EQ(E->Size, It->second) << A;
    }
  }
}

TEST(PoolTable, MatchesAReferenceMapThroughGrowthAndErases) {
  struct Case {
    const char *Name;
    uintptr_t Stride;  // between addresses: 16 spreads them, a large power of two crowds them
  };
  const Case Cases[] = {{"dense", 16}, {"crowded", 1u << 20}, {"odd", 48}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    host::PoolTable Table;
    std::map<uintptr_t, size_t> Reference;
    std::vector<uintptr_t> Addresses;
    for (uintptr_t I = 1; I <= 5000; I++) Addresses.push_back(0x10000 + I * C.Stride);
    std::mt19937 Random(7);
    for (int Step = 0; Step < 40000; Step++) {
      uintptr_t A = Addresses[Random() % Addresses.size()];
      if (Reference.count(A) != 0) {
        EXPECT_TRUE(Table.Erase(At(A)));
        Reference.erase(A);
      } else {
        size_t Size = Random() % 1000;
        Table.Insert(At(A), Size, EfiBootServicesData);
        Reference[A] = Size;
      }
      if (Step % 5000 == 0) ExpectSame(Table, Reference, Addresses);
    }
    ExpectSame(Table, Reference, Addresses);
    // Everything erased: nothing is found, and a second erase is refused.
    for (auto &[A, Size] : std::map<uintptr_t, size_t>(Reference)) {
      EXPECT_TRUE(Table.Erase(At(A)));
      EXPECT_FALSE(Table.Erase(At(A)));
      Reference.erase(A);
    }
    ExpectSame(Table, Reference, Addresses);
    size_t Visited = 0;
    Table.ForEach([&](const host::PoolTable::Entry &) { Visited++; });
    EXPECT_EQ(Visited, 0u);
  }
  host::PoolTable Empty;
  EXPECT_EQ(Empty.Find(At(0x1000)), nullptr);
  EXPECT_EQ(Empty.Find(nullptr), nullptr);
  EXPECT_FALSE(Empty.Erase(At(0x1000)));
}

}  // namespace
