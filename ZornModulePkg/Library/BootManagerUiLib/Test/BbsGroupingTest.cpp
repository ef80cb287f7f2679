#include <Library/BootManagerUiLib.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr UINT8 N = BBS_KIND_NONE;

// Each later BBS entry of a kind moves to just after the earlier ones of its kind; the
// others keep their order; kinds 7 and above share one group.
TEST(BbsGroupOrder, GroupsLaterEntriesAfterTheFirstOfTheirKind) {
  struct Case {
    const char *Name;
    std::vector<UINT16> Order;
    std::vector<UINT8> Kinds;
    std::vector<UINT16> Expected;
    bool Moved;
  } Cases[] = {
      {"A floppy, B, C floppy", {0xA, 0xB, 0xC}, {1, N, 1}, {0xA, 0xC, 0xB}, true},
      {"already grouped", {0xA, 0xC, 0xB}, {1, 1, N}, {0xA, 0xC, 0xB}, false},
      {"no BBS entry", {1, 2, 3}, {N, N, N}, {1, 2, 3}, false},
      {"two kinds interleaved", {1, 2, 3, 4, 5}, {1, 2, 1, 2, 1}, {1, 3, 5, 2, 4}, true},
      {"unknown kinds share a group", {1, 2, 3}, {7, N, 7}, {1, 3, 2}, true},
      {"a group behind moves on", {1, 2, 3, 4}, {2, 1, N, 2}, {1, 4, 2, 3}, true},
  };
  for (const Case &C : Cases) {
    std::vector<UINT16> Order = C.Order;
    std::vector<UINT8> Kinds = C.Kinds;
    EXPECT_EQ(BbsGroupOrder(Order.data(), Kinds.data(), Order.size()), C.Moved) << C.Name;
    EXPECT_EQ(Order, C.Expected) << C.Name;
  }
}

}  // namespace
