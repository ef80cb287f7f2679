// A module that installs the processor exception handlers in the security phase's IDT and
// then faults, so the handlers' assembly entry runs on a real processor: by default an
// undefined instruction (vector 6, no error code); with EXCEPTION_TEST_PAGE_FAULT a write
// above the mapped 4 GiB (vector 14, with the error code the processor pushes); with
// EXCEPTION_TEST_HOOK_BEFORE the hand-off table keeps the previous handlers of vectors 6
// and 14 as hook-before chains, so after the dump the security phase's own stub runs (with
// the error code on the stack for 14) and ends the run.
#include <PiPei.h>

#include <Library/CpuExceptionHandlerLib.h>
#include <Library/DebugLib.h>

namespace {

#if defined(EXCEPTION_TEST_HOOK_BEFORE)
CONST EFI_VECTOR_HANDOFF_INFO mHandoff[] = {
    {6, EFI_VECTOR_HANDOFF_HOOK_BEFORE, {}},
    {14, EFI_VECTOR_HANDOFF_HOOK_BEFORE, {}},
    {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}},
};
CONST EFI_VECTOR_HANDOFF_INFO *Handoff() {
  return mHandoff;
}
#else
CONST EFI_VECTOR_HANDOFF_INFO *Handoff() {
  return NULL;
}
#endif

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_STATUS Status = ExceptionHandlersInstall(Handoff());
  DEBUG((DEBUG_ERROR, "exception test module: handlers installed: %r\n", Status));
  if (EFI_ERROR(Status)) return Status;
#if defined(EXCEPTION_TEST_PAGE_FAULT)
  DEBUG((DEBUG_ERROR, "exception test module: writing at 0x100000000\n"));
  *(volatile UINT32 *)(UINTN)0x100000000ull = 0;
  return EFI_DEVICE_ERROR;
#else
  DEBUG((DEBUG_ERROR, "exception test module: executing ud2\n"));
  __builtin_trap();
#endif
}
