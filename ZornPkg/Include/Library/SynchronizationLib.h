// Spin locks and interlocked operations: what the boot processor and the application
// processors meet through before memory is up.
#pragma once

#include <Base.h>

typedef volatile UINTN SPIN_LOCK;

#define SPIN_LOCK_RELEASED ((UINTN)1)
#define SPIN_LOCK_ACQUIRED ((UINTN)2)

extern "C" {
SPIN_LOCK *EFIAPI SpinLockInit(SPIN_LOCK *SpinLock);
// TRUE when this call took the lock.
BOOLEAN EFIAPI SpinLockTryAcquire(SPIN_LOCK *SpinLock);
// Waits for the lock; after ten seconds of ACPI timer ticks the wait fails an
// assertion and the lock is left untaken.
SPIN_LOCK *EFIAPI SpinLockAcquire(SPIN_LOCK *SpinLock);
SPIN_LOCK *EFIAPI SpinLockRelease(SPIN_LOCK *SpinLock);
UINT32 EFIAPI AtomicIncrement32(volatile UINT32 *Value);
// Returns the value found; Exchange was stored when that equals Compare.
UINT32 EFIAPI AtomicCompareExchange32(volatile UINT32 *Value, UINT32 Compare, UINT32 Exchange);
}
