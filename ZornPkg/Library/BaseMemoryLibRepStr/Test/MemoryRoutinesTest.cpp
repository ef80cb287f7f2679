/*
 * Runs the checked memory and GUID routines on small local buffers and compares the bytes left
 * behind with expected ones. Copies are judged against std::memmove over a table of offsets and
 * lengths. One case passes an odd address on purpose and reads the assertion text that FakeMachine
 * collected.
 */
#include <Library/BaseMemoryLib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>

#include "FakeMachine.h"

namespace {

// Offsets into one 64-byte buffer, so From + Length and To + Length must stay within 64.
struct OverlapCase {
  size_t From, To, Length;
};

class MemCopyOverlap : public ::testing::TestWithParam<OverlapCase> {};

// An overlapping copy moves the bytes as they were before the copy began.
TEST_P(MemCopyOverlap, MovesOriginalBytes) {
  const OverlapCase C = GetParam();
  std::array<UINT8, 64> Buffer;
  std::iota(Buffer.begin(), Buffer.end(), 1);
  std::array<UINT8, 64> Expected = Buffer;
  std::memmove(Expected.data() + C.To, Expected.data() + C.From, C.Length);
  EXPECT_EQ(MemCopy(Buffer.data() + C.To, Buffer.data() + C.From, C.Length), Buffer.data() + C.To);
  EXPECT_EQ(Buffer, Expected);
}

// {0, 3, 10} needs a descending copy and {3, 0, 10} an ascending one; {0, 20, 17} does not
// overlap, and {2, 7, 0} must change nothing.
INSTANTIATE_TEST_SUITE_P(Cases, MemCopyOverlap,
                         ::testing::Values(OverlapCase{0, 3, 10}, OverlapCase{3, 0, 10},
                                           OverlapCase{0, 1, 40}, OverlapCase{9, 0, 40},
                                           OverlapCase{5, 5, 10}, OverlapCase{0, 20, 17},
                                           OverlapCase{2, 7, 0}));

TEST(MemCompare, SignAndZeroCases) {
  const UINT8 Low[] = {0x01}, High[] = {0xFF};
  EXPECT_LT(MemCompare(Low, High, 1), 0);
  // 1 - 255 = -254 shows that bytes compare unsigned and the difference is not reduced to a sign.
  EXPECT_EQ(MemCompare(Low, High, 1), 0x01 - 0xFF);
  EXPECT_GT(MemCompare(High, Low, 1), 0);
  EXPECT_EQ(MemCompare(Low, High, 0), 0);
  EXPECT_EQ(MemCompare(Low, Low, 1), 0);
  const char A[] = "abcdef", B[] = "abcxef";
  EXPECT_EQ(MemCompare(A, A + 0, 6), 0);
  EXPECT_EQ(MemCompare(A, B, 3), 0);
  EXPECT_EQ(MemCompare(A, B, 6), 'd' - 'x');
}

TEST(MemFill, FillsClearsAndFills16) {
  alignas(8) UINT8 Buffer[19];
  MemFill(Buffer, sizeof(Buffer), 0xA5);
  for (UINT8 Byte : Buffer) EXPECT_EQ(Byte, 0xA5);
  MemClear(Buffer + 1, 17);
  EXPECT_EQ(Buffer[0], 0xA5);
  for (int Index = 1; Index < 18; Index++) EXPECT_EQ(Buffer[Index], 0);
  EXPECT_EQ(Buffer[18], 0xA5);
  MemFill16(Buffer, 6, 0x1234);
  EXPECT_EQ(Buffer[0], 0x34);
  EXPECT_EQ(Buffer[5], 0x12);
  EXPECT_EQ(Buffer[6], 0);
}

TEST(MemFill16, OddAddressIsAsserted) {
  zorn_test::FakeMachine Machine;
  alignas(2) UINT8 Buffer[8] = {};
  // The length is even, so alignment is the first check to fail; the test looks for that check's
  // source text, and the two must change together.
  MemFill16(Buffer + 1, 4, 0);
  ASSERT_FALSE(Machine.Assertions.empty());
  EXPECT_NE(Machine.Assertions[0].find("((UINTN)Buffer & 1) == 0"), std::string::npos);
}

TEST(Guid, CompareAndCopyAtAnyAlignment) {
  alignas(8) UINT8 Storage[40] = {};
  const EFI_GUID Guid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  EFI_GUID *Unaligned = reinterpret_cast<EFI_GUID *>(Storage + 3);
  EXPECT_EQ(GuidCopy(Unaligned, &Guid), Unaligned);
  EXPECT_EQ(std::memcmp(Storage + 3, &Guid, 16), 0);
  EXPECT_TRUE(CompareGuid(Unaligned, &Guid));
  // Flips the last byte and later the first, so each 64-bit half is shown to count.
  Storage[3 + 15] ^= 1;
  EXPECT_FALSE(CompareGuid(Unaligned, &Guid));
  Storage[3 + 15] ^= 1;
  Storage[3] ^= 1;
  EXPECT_FALSE(CompareGuid(Unaligned, &Guid));
}

}  // namespace
