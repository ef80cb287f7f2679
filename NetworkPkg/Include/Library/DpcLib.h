// The deferred-call client of the network drivers: work queued from notify functions
// runs at TPL_CALLBACK when the queue is dispatched.
#pragma once

#include <Protocol/DeferredCall.h>
#include <Uefi.h>

extern "C" {
// Locates the deferred-call service; an image without it is a platform fault (assertion).
EFI_STATUS EFIAPI DpcLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Queues Procedure at TPL_CALLBACK; the service's status.
EFI_STATUS EFIAPI DeferredCallQueue(DEFERRED_PROCEDURE Procedure, VOID *Context);
// Runs the queued procedures; the service's status.
EFI_STATUS EFIAPI DeferredCallDispatch();
}
