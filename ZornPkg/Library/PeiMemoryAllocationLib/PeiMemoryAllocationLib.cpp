// Pool routines over the core's AllocatePool.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiMemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>

extern "C" {

// Returns NULL when the pool gives nothing; the clearing is skipped then.
VOID *EFIAPI PeiPoolAllocZeroed(UINTN Size) {
  VOID *Buffer = PeiPoolAlloc(Size);
  if (Buffer != NULL) {
    MemClear(Buffer, Size);
  }
  return Buffer;
}

VOID *EFIAPI PoolCopy16(CONST VOID *Source) {
  ASSERT_TEXT(Source != NULL, "Buffer != ((void *) 0)");
  // Counts the bytes from Source to the top of the address space: MAX_ADDRESS - 15 leaves exactly
  // 16 and passes. NULL is let through because the assertion above already reports it.
  ASSERT_TEXT(Source == NULL || (MAX_ADDRESS - (UINTN)Source + 1) >= 16,
              "(MAX_ADDRESS - (UINTN) Buffer + 1) >= AllocationSize");
  if (Source == NULL) {
    return NULL;
  }
  VOID *Copy = PeiPoolAlloc(16);
  if (Copy != NULL) {
    MemCopyUnchecked(Copy, Source, 16);
  }
  return Copy;
}

}  // extern "C"
