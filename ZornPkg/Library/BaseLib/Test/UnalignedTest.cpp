/*
 * Writes through misaligned pointers into one byte array, checking single bytes in little-endian
 * order and the values loaded back, then compares the byte swaps with constants.
 */
#include <Library/BaseLib.h>
#include <gtest/gtest.h>

namespace {

TEST(Unaligned, LoadsAndStoresAtOddAddresses) {
  alignas(8) UINT8 Bytes[24] = {};
  UINT64 *At64 = reinterpret_cast<UINT64 *>(Bytes + 1);
  EXPECT_EQ(StoreU64Unaligned(At64, 0x0102030405060708ULL), 0x0102030405060708ULL);
  EXPECT_EQ(Bytes[1], 0x08);
  EXPECT_EQ(Bytes[8], 0x01);
  EXPECT_EQ(LoadU64Unaligned(At64), 0x0102030405060708ULL);
  UINT16 *At16 = reinterpret_cast<UINT16 *>(Bytes + 13);
  StoreU16Unaligned(At16, 0xBEEF);
  EXPECT_EQ(LoadU16Unaligned(At16), 0xBEEF);
  // Bytes 5 to 8 hold 04 03 02 01, the upper half of the 64-bit value stored at offset 1.
  EXPECT_EQ(LoadU32Unaligned(reinterpret_cast<UINT32 *>(Bytes + 5)), 0x01020304u);
}

TEST(ByteOrder, Swaps) {
  EXPECT_EQ(Endian32Swap(0x11223344u), 0x44332211u);
  EXPECT_EQ(Endian16Swap(0x1122), 0x2211);
  EXPECT_EQ(Endian64Swap(0x1122334455667788ULL), 0x8877665544332211ULL);
}

}  // namespace
