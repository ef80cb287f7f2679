/*
 * Forwards deferred calls to the service that the constructor locates and keeps in mDeferredCall.
 * While that pointer is null, queueing and dispatching return EFI_NOT_READY, so the constructor
 * has to run before either can do any work.
 */
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>

namespace {

DEFERRED_CALL_PROTOCOL *mDeferredCall = nullptr;

}  // namespace

extern "C" {

EFI_STATUS EFIAPI DpcLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&gDeferredCallProtocolGuid, nullptr, (VOID **)&mDeferredCall);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

EFI_STATUS EFIAPI DeferredCallQueue(DEFERRED_PROCEDURE Procedure, VOID *Context) {
  if (mDeferredCall == nullptr) return EFI_NOT_READY;
  return mDeferredCall->Queue(mDeferredCall, TPL_CALLBACK, Procedure, Context);
}

EFI_STATUS EFIAPI DeferredCallDispatch() {
  if (mDeferredCall == nullptr) return EFI_NOT_READY;
  return mDeferredCall->Dispatch(mDeferredCall);
}
}
