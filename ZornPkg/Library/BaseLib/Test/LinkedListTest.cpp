/*
 * Checks the circular doubly linked list routines by building small lists and reading the order
 * back as a string of names. Walking both ways matters because a broken back link does not show in
 * a forward walk. The exchange cases share one parameterized test, and the validity tests wire
 * links by hand to get rings that appending would not produce or would build slowly. The last test
 * expects a recorded assertion when a link that is alone is unlinked.
 */
#include <Library/BaseLib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeMachine.h"

namespace {

struct Item {
  char Name;
  ListLink Link;
};

std::string Walk(ListLink *Head) {
  std::string Names;
  for (ListLink *Link = GetFirstNode(Head); !ListIsHead(Head, Link); Link = ListNext(Head, Link)) {
    Names += BASE_CR(Link, Item, Link)->Name;
  }
  return Names;
}

// Starts from the head's back link, the last entry, and inserts each name at the front. An intact
// list therefore gives the same string as Walk, and a difference means the two link directions
// disagree.
std::string WalkBackwards(ListLink *Head) {
  std::string Names;
  for (ListLink *Link = ListPrevious(Head, Head); !ListIsHead(Head, Link); Link = ListPrevious(Head, Link)) {
    Names.insert(Names.begin(), BASE_CR(Link, Item, Link)->Name);
  }
  return Names;
}

class ListFixture : public ::testing::Test {
 protected:
  void SetUp() override { ListInit(&Head); }
  // Builds A, B, C, D by appending.
  void AppendAll() {
    for (Item &Entry : Items) ListAppend(&Head, &Entry.Link);
  }
  Item *Find(char Name) {
    for (Item &Entry : Items) {
      if (Entry.Name == Name) return &Entry;
    }
    return nullptr;
  }
  ListLink Head;
  // The links are embedded in these elements and the list stores their addresses, so the vector
  // must not grow or be reassigned while entries are linked.
  std::vector<Item> Items{{'A', {}}, {'B', {}}, {'C', {}}, {'D', {}}};
};

TEST_F(ListFixture, EmptyListWalksNothing) {
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(GetFirstNode(&Head), &Head);
  EXPECT_TRUE(ListIsHead(&Head, GetFirstNode(&Head)));
  EXPECT_EQ(Walk(&Head), "");
  EXPECT_TRUE(InternalBaseLibIsListValid(&Head));
}

TEST_F(ListFixture, AppendPrependUnlink) {
  ListAppend(&Head, &Find('A')->Link);
  ListAppend(&Head, &Find('B')->Link);
  ListAppend(&Head, &Find('C')->Link);
  EXPECT_EQ(Walk(&Head), "ABC");
  ListPrepend(&Head, &Find('D')->Link);
  EXPECT_EQ(Walk(&Head), "DABC");
  // ListUnlink hands back the link that followed the removed one: in D, A, B, C that is C after B.
  EXPECT_EQ(ListUnlink(&Find('B')->Link), &Find('C')->Link);
  EXPECT_EQ(Walk(&Head), "DAC");
  EXPECT_EQ(WalkBackwards(&Head), "DAC");
  EXPECT_FALSE(IsListEmpty(&Head));
}

struct ExchangeCase {
  char First, Second;
  const char *Result;
  char Returned;
};

class ListExchange : public ListFixture, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ListExchange, SwapsPlaces) {
  AppendAll();
  const ExchangeCase C = GetParam();
  ListLink *Returned = ListExchangeNodes(&Find(C.First)->Link, &Find(C.Second)->Link);
  EXPECT_EQ(Returned, &Find(C.Returned)->Link);
  EXPECT_EQ(Walk(&Head), C.Result);
  EXPECT_EQ(WalkBackwards(&Head), C.Result);
}

// Each row starts from ABCD, and the returned link is the one passed second. The last row swaps
// the two ends, which are neighbours through the head: D and A trade places and give DBCA.
INSTANTIATE_TEST_SUITE_P(Cases, ListExchange,
                         ::testing::Values(ExchangeCase{'A', 'C', "CBAD", 'C'},  // apart
                                           ExchangeCase{'A', 'B', "BACD", 'B'},  // second follows first
                                           ExchangeCase{'B', 'A', "BACD", 'A'},  // first follows second
                                           ExchangeCase{'B', 'B', "ABCD", 'B'},  // the same link
                                           ExchangeCase{'D', 'A', "DBCA", 'A'}));

TEST(ListValidity, RingThatMissesTheHeadIsInvalid) {
  // The head points into a two-link ring that never comes back to it.
  ListLink Head, First, Second;
  Head.ForwardLink = &First;
  Head.BackLink = &Second;
  First.ForwardLink = &Second;
  Second.ForwardLink = &First;
  First.BackLink = &Second;
  Second.BackLink = &First;
  EXPECT_FALSE(InternalBaseLibIsListValid(&Head));
}

// Links Count entries into a ring through Head directly; appending one by one would
// check the whole list each time.
void BuildRing(ListLink &Head, std::vector<ListLink> &Links, size_t Count) {
  ListLink *Previous = &Head;
  for (size_t Index = 0; Index < Count; Index++) {
    Previous->ForwardLink = &Links[Index];
    Links[Index].BackLink = Previous;
    Previous = &Links[Index];
  }
  Previous->ForwardLink = &Head;
  Head.BackLink = Previous;
}

TEST(ListValidity, LengthLimit) {
  // With 999,998 entries the walk is back at the head on step 999,999; with one more
  // it would need step 1,000,000, past the limit.
  std::vector<ListLink> Links(999999);
  ListLink Head;
  // The vector is sized for the longer ring. The second build rewires the same links from the head
  // on, so nothing of the first ring is left.
  BuildRing(Head, Links, 999998);
  EXPECT_TRUE(InternalBaseLibIsListValid(&Head));
  BuildRing(Head, Links, 999999);
  EXPECT_FALSE(InternalBaseLibIsListValid(&Head));
}

TEST(ListUnlinkCheck, AloneLinkIsAsserted) {
  zorn_test::FakeMachine Machine;
  ListLink Head;
  ListInit(&Head);
  // An initialized head points to itself, so it counts as a link with no neighbours to join.
  ListUnlink(&Head);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("!IsListEmpty(Link)"), std::string::npos);
}

}  // namespace
