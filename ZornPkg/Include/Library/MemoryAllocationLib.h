// Allocation from the boot-services pool (EfiBootServicesData). A routine that
// returns a new buffer gives it to the caller, who frees it with PoolFree.
#pragma once

#include <Base.h>

extern "C" {
VOID *EFIAPI PoolAlloc(UINTN AllocationSize);
VOID *EFIAPI PoolAllocZeroed(UINTN AllocationSize);
VOID *EFIAPI PoolAllocateCopy(UINTN AllocationSize, CONST VOID *Buffer);
VOID *EFIAPI PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID EFIAPI PoolFree(VOID *Buffer);

// The name the library itself uses for a plain boot-services allocation.
VOID *EFIAPI AllocateBootPool(UINTN AllocationSize);
}
