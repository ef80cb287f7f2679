// Host builds take no real exceptions: the common entry exists for its address only.
#include "ExceptionInternal.h"

extern "C" VOID ExceptionCommonEntry(VOID) {}

// The flat 64-bit code selector of the pre-memory GDT.
UINT16 ExceptionCodeSegment(VOID) {
  return 0x38;
}
