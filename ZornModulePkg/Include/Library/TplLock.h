// A lock that serialises work by raising the task priority level: everything between
// LockAcquire and LockRelease runs at the lock's level.
#pragma once

#include <Uefi.h>

enum TplLockState : UINT32 {
  EfiLockUninitialized = 0,
  EfiLockReleased = 1,
  EfiLockAcquired = 2,
};

struct TplLock {
  EFI_TPL Tpl;       // the level taken while the lock is held
  EFI_TPL OwnerTpl;  // the level saved by LockAcquire, restored by LockRelease
  UINT32 Lock;       // a TplLockState
};

// A released lock at Level: `TplLock Lock = TplLockInit(TPL_NOTIFY);`
constexpr TplLock TplLockInit(EFI_TPL Level) {
  return TplLock{Level, TPL_APPLICATION, EfiLockReleased};
}

extern "C" {
// Raises to the lock's level and marks the lock held. Taking a lock that is not
// released is an internal error (assertion) and leaves the lock as it was.
VOID EFIAPI LockAcquire(TplLock *Lock);
// Marks the lock released and restores the level saved by LockAcquire. Releasing a lock
// that is not held is an internal error (assertion) and changes nothing.
VOID EFIAPI LockRelease(TplLock *Lock);
}
