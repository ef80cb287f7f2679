// Pool routines of the pre-memory images (pool is never freed in this phase).
#pragma once

#include <PiPei.h>

extern "C" {
// Size bytes of pool, cleared; NULL on error.
VOID *EFIAPI PeiPoolAllocZeroed(UINTN Size);
// A 16-byte pool block holding a copy of the 16 bytes at Source; NULL on error.
VOID *EFIAPI PoolCopy16(CONST VOID *Source);
}
