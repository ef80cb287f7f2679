// Spin locks hold 1 when released and 2 when taken, so a zeroed or overwritten lock is
// told apart from a valid one.
#include <Library/AcpiTimerLib.h>
#include <Library/IoLib.h>
#include <Library/SynchronizationLib.h>

namespace {

// Implements spin locks and two 32-bit atomic operations on the compiler's atomic built-ins. A
// lock is initialised once, taken by a compare-exchange from released to acquired and given back
// by a store; taking and releasing both check first that it holds one of the two states. The
// acquire order of the exchange pairs with the release order of the store, so each owner sees what
// the previous one wrote.
VOID CheckLock(SPIN_LOCK *SpinLock) {
  UINTN LockValue = __atomic_load_n(SpinLock, __ATOMIC_RELAXED);  // other processors change it
  (void)LockValue;
  ASSERT(LockValue == ((UINTN)2) || LockValue == ((UINTN)1));
}

}  // namespace

extern "C" {

SPIN_LOCK *EFIAPI SpinLockInit(SPIN_LOCK *SpinLock) {
  ASSERT(SpinLock != ((void *)0));
  if (SpinLock != NULL) *SpinLock = SPIN_LOCK_RELEASED;
  return SpinLock;
}

BOOLEAN EFIAPI SpinLockTryAcquire(SPIN_LOCK *SpinLock) {
  CheckLock(SpinLock);
  UINTN Expected = SPIN_LOCK_RELEASED;
  return __atomic_compare_exchange_n(SpinLock, &Expected, SPIN_LOCK_ACQUIRED, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)
             ? TRUE
             : FALSE;
}

SPIN_LOCK *EFIAPI SpinLockAcquire(SPIN_LOCK *SpinLock) {
  if (SpinLockTryAcquire(SpinLock)) return SpinLock;
  const UINT32 Timeout = ACPI_TIMER_SPIN_LOCK_TIMEOUT;
  UINT64 Total = 0;
  UINT32 Previous = AcpiTimerRead();
  while (!SpinLockTryAcquire(SpinLock)) {
    CpuPause();
    UINT32 Now = AcpiTimerRead();
    // Adding up the ticks between neighbouring reads lets the wait outlast the counter's range; a
    // single difference from the start would lose every full wrap.
    Total += AcpiTimerElapsed(Previous, Now);
    Previous = Now;
    if (Total >= Timeout) {
      ASSERT(Total < Timeout);
      break;
    }
  }
  return SpinLock;
}

SPIN_LOCK *EFIAPI SpinLockRelease(SPIN_LOCK *SpinLock) {
  CheckLock(SpinLock);
  __atomic_store_n(SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_RELEASE);
  return SpinLock;
}

UINT32 EFIAPI AtomicIncrement32(volatile UINT32 *Value) {
  return __atomic_add_fetch(Value, 1u, __ATOMIC_SEQ_CST);
}

UINT32 EFIAPI AtomicCompareExchange32(volatile UINT32 *Value, UINT32 Compare, UINT32 Exchange) {
  ASSERT(Value != ((void *)0));
  if (Value == NULL) return 0;
  UINT32 Expected = Compare;
  __atomic_compare_exchange_n(Value, &Expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  // A failed exchange puts the value found into Expected, and a successful one leaves it equal to
  // Compare, so both return the value from before the call.
  return Expected;
}

}  // extern "C"
