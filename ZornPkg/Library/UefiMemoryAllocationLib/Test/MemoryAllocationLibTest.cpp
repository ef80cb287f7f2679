/*
 * Checks the pool functions for contents, failure results and ownership. Each test first creates a
 * FakeBootServices, which takes over the global boot services and records live buffers and frees.
 * Failures are forced by setting the fake's fields between calls, so a test can allocate normally
 * and then make the next step fail.
 */
#include <Library/MemoryAllocationLib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeBootServices.h"
#include "FakeMachine.h"

namespace {

TEST(Pool, ZeroedAndCopy) {
  zorn_test::FakeBootServices Services;
  auto *Zeroed = static_cast<UINT8 *>(PoolAllocZeroed(33));
  ASSERT_NE(Zeroed, nullptr);
  for (int Index = 0; Index < 33; Index++) EXPECT_EQ(Zeroed[Index], 0);
  const char Text[] = "firmware";
  // sizeof counts the terminator too, which is why the copy can be compared as a string.
  auto *Copy = static_cast<char *>(PoolAllocateCopy(sizeof(Text), Text));
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Text);
  PoolFree(Zeroed);
  PoolFree(Copy);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(Pool, FailuresAreNullResults) {
  zorn_test::FakeBootServices Services;
  // With 0 allocations left, the next request fails at once. The zeroing and copying variants must
  // then skip their memory writes and return null.
  Services.FailAllocationsAfter = 0;
  EXPECT_EQ(PoolAlloc(8), nullptr);
  EXPECT_EQ(PoolAllocZeroed(8), nullptr);
  EXPECT_EQ(PoolAllocateCopy(4, "abc"), nullptr);
}

TEST(PoolRealloc, NullOldBufferIsZeroedAllocation) {
  zorn_test::FakeBootServices Services;
  auto *Buffer = static_cast<UINT8 *>(PoolRealloc(0, 16, nullptr));
  ASSERT_NE(Buffer, nullptr);
  for (int Index = 0; Index < 16; Index++) EXPECT_EQ(Buffer[Index], 0);
  // With no old buffer there is nothing to copy, and no free may be attempted.
  EXPECT_EQ(Services.Frees, 0u);
  PoolFree(Buffer);
}

TEST(PoolRealloc, GrowsZeroFilledAndShrinksCopyingOnlyNewSize) {
  zorn_test::FakeBootServices Services;
  auto *Old = static_cast<UINT8 *>(PoolAlloc(8));
  std::memset(Old, 0x77, 8);
  auto *Grown = static_cast<UINT8 *>(PoolRealloc(8, 12, Old));
  ASSERT_NE(Grown, nullptr);
  EXPECT_EQ(Services.LivePool.count(Old), 0u);  // the old buffer was freed
  for (int Index = 0; Index < 8; Index++) EXPECT_EQ(Grown[Index], 0x77);
  // The four bytes beyond the old size must come from the zeroed allocation.
  for (int Index = 8; Index < 12; Index++) EXPECT_EQ(Grown[Index], 0);
  // Only 3 of the 12 bytes fit, so the copy has to stop at the new size.
  auto *Shrunk = static_cast<UINT8 *>(PoolRealloc(12, 3, Grown));
  ASSERT_NE(Shrunk, nullptr);
  EXPECT_EQ(Shrunk[0], 0x77);
  EXPECT_EQ(Shrunk[2], 0x77);
  PoolFree(Shrunk);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(PoolRealloc, FailureKeepsOldBuffer) {
  zorn_test::FakeBootServices Services;
  auto *Old = static_cast<UINT8 *>(PoolAlloc(4));
  // Set after the first allocation, so that only the reallocation fails.
  Services.FailAllocationsAfter = 0;
  EXPECT_EQ(PoolRealloc(4, 64, Old), nullptr);
  // The old buffer must still be live, otherwise a caller would lose its data when growing fails.
  EXPECT_EQ(Services.LivePool.count(Old), 1u);
  PoolFree(Old);
}

TEST(PoolFree, RefusalIsAStatusAssertion) {
  zorn_test::FakeMachine Machine;
  Machine.AttachDebugPort();
  zorn_test::FakeBootServices Services;
  void *Buffer = PoolAlloc(4);
  // The fake now refuses the free and keeps the buffer live; its destructor releases the memory at
  // the end of the test.
  Services.FreePoolStatus = EFI_INVALID_PARAMETER;
  PoolFree(Buffer);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("): !EFI_ERROR (Status)\r\n"), std::string::npos);
  // A reverse search limited to position 0 finds the text only at the very start, so this requires
  // the status line to come first in the output.
  EXPECT_EQ(Machine.PortOutput[0x402].rfind("\r\nASSERT_EFI_ERROR (Status = Invalid Parameter)\r\n", 0), 0u);
}

}  // namespace
