/*
 * Checks that the owning pointers and the scope guard clean up at the right moment. The fake boot
 * services count allocations and frees and hold the live buffers, so ownership is judged from
 * those records after scopes end or owners change. Two small helper routines imitate firmware code
 * that returns buffers through pointer arguments and leaves early on errors. In each pool test the
 * fake is declared before the owners, so it is still in place when they free their buffers.
 */
#include <Library/PoolOwner.h>
#include <gtest/gtest.h>

#include "FakeBootServices.h"

namespace {

using zorn::PoolPtr;

struct Record {
  UINT32 Value;
};

// A routine in the shape of the foundation's: returns a new allocation through a pointer
// argument, or fails and stores nothing.
EFI_STATUS NewText(BOOLEAN Fail, CHAR16 **Text) {
  if (Fail) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Text = static_cast<CHAR16 *>(PoolAllocateCopy(sizeof(u"ok"), u"ok"));
  return EFI_SUCCESS;
}

// Every exit of a routine that holds two buffers frees both exactly once.
EFI_STATUS TwoBuffers(int ExitAt) {
  PoolPtr<UINT8[]> First(PoolAlloc(8));
  if (ExitAt == 0) {
    return EFI_ABORTED;
  }
  zorn::PoolString Second;
  // At exit 1 NewText stores nothing, so Second stays empty and only First has a buffer to free.
  EFI_STATUS Status = NewText(ExitAt == 1, Second.out());
  if (EFI_ERROR(Status)) {
    return Status;
  }
  First[0] = static_cast<UINT8>(Second[0]);
  return EFI_SUCCESS;
}

TEST(PoolPtr, FreesExactlyOnceOnEveryExit) {
  for (int ExitAt = 0; ExitAt < 3; ExitAt++) {
    zorn_test::FakeBootServices Services;
    // The status is ignored because only the cleanup matters. Exits 0 and 1 allocate one buffer,
    // and running to the end at 2 allocates two.
    TwoBuffers(ExitAt);
    EXPECT_TRUE(Services.LivePool.empty()) << "exit " << ExitAt;
    EXPECT_EQ(Services.Frees, Services.Allocations) << "exit " << ExitAt;
  }
}

TEST(PoolPtr, ReleaseHandsOwnershipOn) {
  zorn_test::FakeBootServices Services;
  Record *Kept = nullptr;
  {
    auto Owned = zorn::PoolAllocRecord<Record>();
    ASSERT_TRUE(Owned);
    Owned->Value = 7;
    // After release the owner is empty, and freeing the record becomes the job of whoever holds
    // Kept.
    Kept = Owned.release();
    EXPECT_FALSE(Owned);
  }
  // The owner's scope has ended by now, so a count of 0 shows that its destructor left the
  // released record alone.
  EXPECT_EQ(Services.Frees, 0u);
  EXPECT_EQ(Kept->Value, 7u);
  PoolFree(Kept);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(PoolPtr, MoveLeavesSourceEmptyAndAssignmentFreesTheOld) {
  zorn_test::FakeBootServices Services;
  auto Source = zorn::PoolAllocArray<UINT32>(4);
  UINT32 *Buffer = Source.get();
  PoolPtr<UINT32[]> Target(zorn::Move(Source));
  EXPECT_FALSE(Source);
  EXPECT_EQ(Target.get(), Buffer);

  auto Other = zorn::PoolAllocArray<UINT32>(2);
  // The target's 4-element buffer is freed and replaced by the 2-element one, which leaves a
  // single live buffer.
  Target = zorn::Move(Other);
  EXPECT_EQ(Services.LivePool.count(Buffer), 0u);
  EXPECT_EQ(Services.LivePool.size(), 1u);
  Target = zorn::Move(Target);  // self-move keeps the buffer
  EXPECT_EQ(Services.LivePool.size(), 1u);
}

TEST(PoolPtr, ResetAndOutFreeTheOldAllocation) {
  zorn_test::FakeBootServices Services;
  zorn::PoolString Text;
  ASSERT_EQ(NewText(FALSE, Text.out()), EFI_SUCCESS);
  ASSERT_EQ(NewText(FALSE, Text.out()), EFI_SUCCESS);
  EXPECT_EQ(Services.Frees, 1u);  // the first text went when out() was asked again
  EXPECT_EQ(Services.LivePool.size(), 1u);
  // Asking for out() frees the held text before the routine runs, so a failing routine leaves the
  // owner empty instead of holding the old text.
  EXPECT_EQ(NewText(TRUE, Text.out()), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Text);
  EXPECT_TRUE(Services.LivePool.empty());

  Text.reset(static_cast<CHAR16 *>(PoolAlloc(4)));
  Text.reset(Text.get());  // resetting to the held buffer keeps it
  EXPECT_EQ(Services.LivePool.size(), 1u);
  Text.reset();
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(PoolPtr, ArrayOfAnOverflowingCountIsEmpty) {
  zorn_test::FakeBootServices Services;
  // A quarter of the largest size times 8 bytes does not fit in UINTN. The array must come back
  // empty without asking the pool for a wrapped, smaller size.
  EXPECT_FALSE(zorn::PoolAllocArray<UINT64>(MAX_UINTN / 4));
  EXPECT_EQ(Services.Allocations, 0u);
}

TEST(ScopeExit, RunsUnlessDismissed) {
  int Runs = 0;
  {
    zorn::ScopeExit Guard([&] { Runs++; });
  }
  {
    zorn::ScopeExit Guard([&] { Runs += 10; });
    Guard.dismiss();
  }
  // Only the first guard ran; had the dismissed one run too, the sum would be 11.
  EXPECT_EQ(Runs, 1);
}

}  // namespace
