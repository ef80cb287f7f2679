// The task-priority lock.
#include <Library/TplLock.h>
#include <Library/UefiBootServicesTableLib.h>

// Holding the lock means running at its Tpl: LockAcquire raises the priority and keeps the old
// level in OwnerTpl, and LockRelease restores it; misuse asserts and changes nothing.
extern "C" VOID EFIAPI LockAcquire(TplLock *Lock) {
  ASSERT(Lock != NULL);
  ASSERT(Lock != NULL && Lock->Lock == EfiLockReleased);
  if (Lock == NULL || Lock->Lock != EfiLockReleased) return;
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
}

extern "C" VOID EFIAPI LockRelease(TplLock *Lock) {
  ASSERT(Lock != NULL);
  ASSERT(Lock != NULL && Lock->Lock == EfiLockAcquired);
  if (Lock == NULL || Lock->Lock != EfiLockAcquired) return;
  // Marked free first, since events held back until RestoreTPL may take the lock.
  Lock->Lock = EfiLockReleased;
  gBS->RestoreTPL(Lock->OwnerTpl);
}
