// Host stand-ins of the mode changes: the stack switch is a plain call, and the vector
// entry is recorded through the hook the tests set (the host cannot leave long mode).
#include "Kesslow.h"

extern "C" {

// Called with the mode a vector was entered in (32: protected mode, paging off) and the
// vector; NULL records nothing.
VOID (*gKesslowHostVectorEntry)(UINT32 Mode, UINT64 Vector, UINT64 StackTop) = NULL;
UINTN gKesslowHostDescriptorLoads = 0;

VOID EFIAPI KesslowLoadDescriptors(CONST VOID *GdtDescriptor) {
  gKesslowHostDescriptorLoads++;
}

VOID EFIAPI KesslowSwitchStackCall(UINT64 Entry, UINT64 Context1, UINT64 Context2, UINT64 StackTop) {
  ((kesslow::S3_RESUME_ENTRY)(UINTN)Entry)((kesslow::ACPI_S3_CONTEXT *)(UINTN)Context1,
                                           (kesslow::PEI_S3_RESUME_STATE *)(UINTN)Context2);
}

VOID EFIAPI KesslowEnterVector32(UINT32 Vector, UINT32 StackTop) {
  if (gKesslowHostVectorEntry != NULL) gKesslowHostVectorEntry(32, Vector, StackTop);
}

}  // extern "C"
