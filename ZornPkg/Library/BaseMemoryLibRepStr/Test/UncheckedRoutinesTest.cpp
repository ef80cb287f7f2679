// The unchecked copy and fill: overlap in both directions, and no assertion where the
// checked routines would report one.
#include <Library/BaseMemoryLib.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "FakeMachine.h"

namespace {

struct OverlapCase {
  // Used as the generated test's suffix, so it must be unique in the list and made of letters,
  // digits or underscores.
  const char *Name;
  // To comes before From here, matching the argument order of the copy.
  size_t To;
  size_t From;
  size_t Length;
};

class MemCopyUncheckedOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(MemCopyUncheckedOverlap, MatchesMemmove) {
  const OverlapCase &C = GetParam();
  std::vector<uint8_t> Buffer(64), Expected(64);
  std::iota(Buffer.begin(), Buffer.end(), 1);
  Expected = Buffer;
  // memmove defines the expected result for overlap, on a second buffer that starts out equal.
  memmove(Expected.data() + C.To, Expected.data() + C.From, C.Length);
  EXPECT_EQ(MemCopyUnchecked(Buffer.data() + C.To, Buffer.data() + C.From, C.Length), Buffer.data() + C.To);
  EXPECT_EQ(Buffer, Expected);
}

// The two Up cases start inside the source and run the descending loop. DownByOne takes the
// ascending path, where 30 bytes are three words and six single bytes. Same and Empty return at
// once. No range may pass 64; Disjoint ends at 60.
INSTANTIATE_TEST_SUITE_P(Cases, MemCopyUncheckedOverlap,
                         ::testing::Values(OverlapCase{"Disjoint", 40, 0, 20},
                                           OverlapCase{"UpByOne", 1, 0, 30},
                                           OverlapCase{"UpBySeven", 7, 0, 40},
                                           OverlapCase{"DownByOne", 0, 1, 30},
                                           OverlapCase{"DownByNine", 3, 12, 40},
                                           OverlapCase{"Same", 5, 5, 20}, OverlapCase{"Empty", 0, 10, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(MemCopyUnchecked, NoAssertionForARangeThatWraps) {
  zorn_test::FakeMachine Machine;
  uint8_t Byte = 1;
  // Length 0 returns before touching either pointer, whatever they are.
  EXPECT_EQ(MemCopyUnchecked((VOID *)~(UINTN)0, &Byte, 0), (VOID *)~(UINTN)0);
  EXPECT_TRUE(Machine.Assertions.empty());
}

TEST(MemFill16Unchecked, StoresCountWordsAndNoMore) {
  uint16_t Words[6] = {1, 1, 1, 1, 1, 1};
  // Count is in words, not bytes: four stores fill Words[1] to Words[4], and both neighbours must
  // keep their 1.
  EXPECT_EQ(MemFill16Unchecked(Words + 1, 4, 0xA55A), Words + 1);
  EXPECT_EQ(Words[0], 1);
  for (int Index = 1; Index <= 4; Index++) EXPECT_EQ(Words[Index], 0xA55A);
  EXPECT_EQ(Words[5], 1);
  EXPECT_EQ(MemFill16Unchecked(Words, 0, 7), Words);
  EXPECT_EQ(Words[0], 1);
}

}  // namespace
