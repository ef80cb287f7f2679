// Spin locks and interlocked operations; waits are timed on the hosted PM timer.
#include <Library/AcpiTimerLib.h>
#include <Library/SynchronizationLib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PeiMachine.h"

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::PeiMachine;

// Tests the spin locks and atomic operations. Two tests install a PeiMachine for their scope, then
// search its recorded assertions for the text of a failed check; the timeout test also measures
// the wait on its clock. The contention test uses real threads and plain totals instead.
bool Asserted(const PeiMachine &Machine, const char *Text) {
  for (const std::string &Line : Machine.Assertions) {
    if (Line.find(Text) != std::string::npos) return true;
  }
  return false;
}

TEST(SpinLock, StatesAndCorruptedValues) {
  PeiMachine Machine{MachineOptions{}};
  zorn_pei::ScopedMachineModel Scope(Machine);
  SPIN_LOCK Lock = 0;
  SpinLockInit(&Lock);
  EXPECT_EQ(Lock, SPIN_LOCK_RELEASED);
  EXPECT_TRUE(SpinLockTryAcquire(&Lock));
  EXPECT_EQ(Lock, SPIN_LOCK_ACQUIRED);
  EXPECT_FALSE(SpinLockTryAcquire(&Lock));
  SpinLockRelease(&Lock);
  EXPECT_EQ(Lock, SPIN_LOCK_RELEASED);
  EXPECT_EQ(SpinLockAcquire(&Lock), &Lock);
  EXPECT_EQ(Lock, SPIN_LOCK_ACQUIRED);
  EXPECT_TRUE(Machine.Assertions.empty());

  // Both values are outside the two lock states. The list is cleared on each pass so that a report
  // from the previous value cannot satisfy the check.
  for (UINTN Bad : {(UINTN)0, (UINTN)3}) {
    Machine.Assertions.clear();
    SPIN_LOCK Corrupt = Bad;
    EXPECT_FALSE(SpinLockTryAcquire(&Corrupt)) << Bad;
    SpinLockRelease(&Corrupt);
    // The reported expression may or may not have a space after the cast, so both spellings are
    // accepted.
    EXPECT_TRUE(Asserted(Machine, "LockValue == ((UINTN) 2) || LockValue == ((UINTN) 1)") ||
                Asserted(Machine, "LockValue == ((UINTN)2) || LockValue == ((UINTN)1)"))
        << Bad;
  }
  Machine.Assertions.clear();
  SpinLockInit(NULL);
  EXPECT_TRUE(Asserted(Machine, "SpinLock != ((void *)0)"));
}

TEST(SpinLock, NeverReleasedLockAssertsAfterTenSecondsOfTicks) {
  MachineOptions Options;
  Options.Machine = zorn_pei::MachineType::Q35;
  Options.TimerTicksPerRead = 997;
  PeiMachine Machine(Options);
  zorn_pei::ScopedMachineModel Scope(Machine);
  // The timer library is set up before the wait, which reads the timer on every pass.
  ASSERT_EQ(AcpiTimerLibConstructor(), EFI_SUCCESS);
  SPIN_LOCK Lock = SPIN_LOCK_ACQUIRED;
  Machine.Clock = 0xFFF000;  // the wait crosses the counter's wrap several times
  uint64_t Start = Machine.Clock;
  SpinLockAcquire(&Lock);
  EXPECT_TRUE(Asserted(Machine, "Total < Timeout"));
  uint64_t Waited = Machine.Clock - Start;
  EXPECT_GE(Waited, (uint64_t)ACPI_TIMER_SPIN_LOCK_TIMEOUT);
  // The timeout is noticed only after a read, so the wait may overshoot; three reads of 997 ticks
  // are allowed for that.
  EXPECT_LE(Waited, (uint64_t)ACPI_TIMER_SPIN_LOCK_TIMEOUT + 3 * 997);
  EXPECT_EQ(Lock, SPIN_LOCK_ACQUIRED) << "still the other owner's";
}

TEST(Interlocked, IncrementAndCompareExchangeUnderContention) {
  volatile UINT32 Counter = 0;
  SPIN_LOCK Lock = SPIN_LOCK_RELEASED;
  // An ordinary variable, so increments could be lost if the lock let two threads in together.
  // Four threads of 20000 steps must give 80000.
  UINT64 Guarded = 0;
  std::vector<std::thread> Threads;
  for (int Index = 0; Index < 4; Index++) {
    Threads.emplace_back([&] {
      for (int Step = 0; Step < 20000; Step++) {
        AtomicIncrement32(&Counter);
        while (!SpinLockTryAcquire(&Lock)) {
        }
        Guarded++;
        SpinLockRelease(&Lock);
      }
    });
  }
  for (std::thread &Thread : Threads) Thread.join();
  EXPECT_EQ(Counter, 80000u);
  EXPECT_EQ(Guarded, 80000u);

  volatile UINT32 Value = 5;
  EXPECT_EQ(AtomicCompareExchange32(&Value, 4, 9), 5u);
  EXPECT_EQ(Value, 5u);
  // The failed and the successful exchange both return 5; success is recognised by the result
  // being equal to the compare value.
  EXPECT_EQ(AtomicCompareExchange32(&Value, 5, 9), 5u);
  EXPECT_EQ(Value, 9u);
  EXPECT_EQ(AtomicIncrement32(&Value), 10u);
}

}  // namespace
