// Bit, shift, division and checksum routines at their edges.
#include <Library/BaseLib/Arithmetic.h>
#include <gtest/gtest.h>

#include "FakeMachine.h"

namespace {

TEST(Arithmetic, HighestBitsAndPowersOfTwo) {
  // Zero has no bit set, so -1 keeps it apart from the value 1, whose highest bit is number 0.
  EXPECT_EQ(HighestBit32(0), -1);
  EXPECT_EQ(HighestBit32(1), 0);
  EXPECT_EQ(HighestBit32(0x80000000u), 31);
  EXPECT_EQ(HighestBit64(0), -1);
  EXPECT_EQ(HighestBit64(0x100000000ull), 32);
  EXPECT_EQ(HighestBit64(~0ull), 63);
  EXPECT_EQ(GetPowerOfTwo32(0), 0u);
  EXPECT_EQ(GetPowerOfTwo32(0x7FFFFFFF), 0x40000000u);
  EXPECT_EQ(GetPowerOfTwo64(3ull << 30), 2ull << 30);
  EXPECT_EQ(GetPowerOfTwo64(0), 0u);
  EXPECT_EQ(GetPowerOfTwo64(1ull << 40), 1ull << 40);
}

TEST(Arithmetic, FaultsAssertAndGiveZero) {
  zorn_test::FakeMachine Machine;
  // A count of 63 is the largest allowed and must stay silent; 64 is the first that asserts.
  EXPECT_EQ(RShiftU64(0x8000000000000000ull, 63), 1u);
  EXPECT_TRUE(Machine.Assertions.empty());
  EXPECT_EQ(RShiftU64(~0ull, 64), 0u);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions.back().find("Count < 64"), std::string::npos);

  // The nonzero start value and the 2 left by the first division show that each call really stores
  // a remainder, the division by zero included.
  UINT64 Remainder = 7;
  EXPECT_EQ(DivU64x64Remainder(100, 7, &Remainder), 14u);
  EXPECT_EQ(Remainder, 2u);
  EXPECT_EQ(DivU64x64Remainder(100, 0, &Remainder), 0u);
  EXPECT_EQ(Remainder, 0u);
  EXPECT_NE(Machine.Assertions.back().find("Divisor != 0"), std::string::npos);

  alignas(4) UINT32 Words[3] = {1, 0xFFFFFFFFu, 5};
  // 1 + 0xFFFFFFFF wraps to 0, and adding 5 leaves 5.
  EXPECT_EQ(Sum32(Words, 12), 5u) << "wraps modulo 2^32";
  size_t Before = Machine.Assertions.size();
  EXPECT_EQ(Sum32(Words, 6), 0u) << "length not a multiple of 4";
  // Words is aligned to 4, so two bytes further on is misaligned while the length of 4 is valid:
  // only the alignment can cause this assertion.
  EXPECT_EQ(Sum32((const UINT32 *)((const UINT8 *)Words + 2), 4), 0u) << "misaligned buffer";
  EXPECT_EQ(Machine.Assertions.size(), Before + 2);
}

}  // namespace
