// Pool allocation through the boot services.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

VOID *EFIAPI AllocateBootPool(UINTN AllocationSize) {
  VOID *Memory = NULL;
  // Boot services data is usable only until the boot services end, so these buffers must not be
  // relied on after that.
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Memory);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return Memory;
}

VOID *EFIAPI PoolAlloc(UINTN AllocationSize) { return AllocateBootPool(AllocationSize); }

VOID *EFIAPI PoolAllocZeroed(UINTN AllocationSize) {
  VOID *Memory = AllocateBootPool(AllocationSize);
  if (Memory != NULL) {
    MemClear(Memory, AllocationSize);
  }
  return Memory;
}

VOID *EFIAPI PoolAllocateCopy(UINTN AllocationSize, CONST VOID *Buffer) {
  ASSERT(Buffer != NULL);
  // The last byte of the source must not lie beyond the highest address, which would make the
  // range wrap round.
  ASSERT(AllocationSize <= (MAX_ADDRESS - (UINTN)Buffer + 1));
  VOID *Memory = AllocateBootPool(AllocationSize);
  if (Memory != NULL) {
    MemCopy(Memory, Buffer, AllocationSize);
  }
  return Memory;
}

VOID *EFIAPI PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  // Zeroing first is what clears the added tail: growing from 8 to 12 leaves bytes 8 to 11 at
  // zero. If this fails, OldBuffer stays valid and still belongs to the caller.
  VOID *NewBuffer = PoolAllocZeroed(NewSize);
  if (NewBuffer != NULL && OldBuffer != NULL) {
    // The smaller size keeps the copy inside both buffers when shrinking as well as growing.
    MemCopy(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    PoolFree(OldBuffer);
  }
  return NewBuffer;
}

VOID EFIAPI PoolFree(VOID *Buffer) {
  EFI_STATUS Status = gBS->FreePool(Buffer);
  // The function returns nothing, so a refused free is reported only through this assertion.
  ASSERT_EFI_ERROR(Status);
}

}  // extern "C"
